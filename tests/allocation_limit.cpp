#include "allocation_limit.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> smallestLimited{SIZE_MAX};
std::atomic<std::size_t> limitedSoFar{0};
std::atomic<std::size_t> firstRefused{1};

void* allocate(std::size_t bytes) {
    if (bytes >= smallestLimited && ++limitedSoFar >= firstRefused) throw std::bad_alloc();
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace testing_support {

AllocationLimit::AllocationLimit(std::size_t bytes, std::size_t fromCount) {
    limitedSoFar = 0;
    firstRefused = fromCount;
    smallestLimited = bytes;
}

AllocationLimit::~AllocationLimit() { smallestLimited = SIZE_MAX; }

std::size_t AllocationLimit::counted() { return limitedSoFar; }

}  // namespace testing_support
