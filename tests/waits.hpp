#pragma once

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/retry.hpp"

// The seam's retries in the tests: the program's policy, its waits never slept. A fault that
// lasts through every retry of an operation then costs no time.
namespace testing_support {

/// An OS error code of a failure that passes by itself, which the seam retries, and one of a
/// failure that doesn't.
#ifdef _WIN32
inline constexpr int passingCode = 32;  // ERROR_SHARING_VIOLATION
inline constexpr int failingCode = 3;   // ERROR_PATH_NOT_FOUND
#else
inline constexpr int passingCode = EBUSY;
inline constexpr int failingCode = ENOENT;
#endif

/// While it lives, the waits of the seam's retries are recorded instead of slept; `onWait` runs
/// at each, as whatever the wait lets pass (a file released, say).
class RecordedWaits {
  public:
    explicit RecordedWaits(std::function<void()> onWait = {});
    ~RecordedWaits();
    RecordedWaits(const RecordedWaits&) = delete;
    RecordedWaits& operator=(const RecordedWaits&) = delete;

    /// Each wait in milliseconds, in order.
    const std::vector<long long>& waits() const { return waits_; }

  private:
    platform::retry::Policy previous_;
    std::vector<long long> waits_;
};

}  // namespace testing_support
