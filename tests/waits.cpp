#include "waits.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace testing_support {
namespace retry = platform::retry;

RecordedWaits::RecordedWaits(std::function<void()> onWait) : previous_(retry::policy()) {
    retry::Policy recording = retry::standardPolicy();
    recording.wait = [this, onWait = std::move(onWait)](retry::Milliseconds wait) {
        waits_.push_back(wait.count());
        if (onWait) onWait();
    };
    retry::setPolicy(std::move(recording));
}

RecordedWaits::~RecordedWaits() { retry::setPolicy(previous_); }

namespace {

// Set anew before each test, so that each starts with the whole allowance of the renames into
// place, as each run of the program does.
class NoRealWaits : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo&) override {
        retry::Policy policy = retry::standardPolicy();
        policy.wait = [](retry::Milliseconds) {};
        retry::setPolicy(std::move(policy));
    }
};

[[maybe_unused]] const bool noRealWaits = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new NoRealWaits);
    return true;
}();

}  // namespace
}  // namespace testing_support
