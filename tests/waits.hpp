#pragma once

#include <functional>
#include <vector>

#include "platform/retry.hpp"

// The seam's retries in the tests: the program's policy, its waits never slept. A fault that
// lasts through every retry of an operation then costs no time.
namespace testing_support {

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
