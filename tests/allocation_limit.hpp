#pragma once

#include <cstddef>

namespace testing_support {

/// While it lives, every allocation through operator new of at least `bytes` throws
/// std::bad_alloc, on every thread: memory that runs out, for the code under test.
class AllocationLimit {
  public:
    explicit AllocationLimit(std::size_t bytes);
    ~AllocationLimit();
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace testing_support
