#pragma once

#include <cstddef>

namespace testing_support {

/// While it lives, allocations through operator new of at least `bytes` throw std::bad_alloc on
/// every thread, from the `fromCount`-th such allocation on (counted from 1, across threads):
/// memory that runs out, for the code under test, at a chosen point of its work.
class AllocationLimit {
  public:
    explicit AllocationLimit(std::size_t bytes, std::size_t fromCount = 1);
    ~AllocationLimit();
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;

    /// How many allocations of at least `bytes` were asked for so far, refused ones included.
    static std::size_t counted();
};

}  // namespace testing_support
