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

class NoRealWaits : public testing::Environment {
  public:
    void SetUp() override {
        retry::Policy policy = retry::standardPolicy();
        policy.wait = [](retry::Milliseconds) {};
        retry::setPolicy(std::move(policy));
    }
};

[[maybe_unused]] testing::Environment* const noRealWaits =
    testing::AddGlobalTestEnvironment(new NoRealWaits);

}  // namespace
}  // namespace testing_support
