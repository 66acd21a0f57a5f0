#include "platform/retry.hpp"

#include <thread>
#include <utility>

namespace platform::retry {
namespace {

Policy& current() {
    static Policy followed = standardPolicy();
    return followed;
}

}  // namespace

Policy standardPolicy() {
    return Policy{Milliseconds{50}, Milliseconds{5000},
                  [](Milliseconds duration) { std::this_thread::sleep_for(duration); }};
}

const Policy& policy() { return current(); }

void setPolicy(Policy policy) { current() = std::move(policy); }

}  // namespace platform::retry
