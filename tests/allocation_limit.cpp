#include "allocation_limit.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> smallestRefused{SIZE_MAX};

void* allocate(std::size_t bytes) {
    if (bytes >= smallestRefused) throw std::bad_alloc();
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

AllocationLimit::AllocationLimit(std::size_t bytes) { smallestRefused = bytes; }
AllocationLimit::~AllocationLimit() { smallestRefused = SIZE_MAX; }

}  // namespace testing_support
