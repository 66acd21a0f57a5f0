#include "platform/retry.hpp"

#include <thread>
#include <utility>

namespace platform::retry {
namespace {

Policy& current() {
    static Policy followed = standardPolicy();
    return followed;
}

Allowance& placingLeft() {
    static Allowance left(current().placingBudget);
    return left;
}

}  // namespace

Policy standardPolicy() {
    return Policy{Milliseconds{50}, Milliseconds{5000},
                  [](Milliseconds duration) { std::this_thread::sleep_for(duration); }};
}

const Policy& policy() { return current(); }

void setPolicy(Policy policy) {
    current() = std::move(policy);
    placingLeft() = Allowance(current().placingBudget);
}

Allowance& placing() { return placingLeft(); }

}  // namespace platform::retry
