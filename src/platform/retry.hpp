#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/fault.hpp"

// Retries of the seam's moves and removals that fail for a cause that passes by itself: a
// scanner, an indexer or a backup agent that holds a fresh file open for a moment.
namespace platform::retry {

using Milliseconds = std::chrono::milliseconds;

/// Waits that start at `firstWait` (more than zero) and double, for as long as they add up to
/// no more than `budget`; the last is cut to what the budget leaves.
struct Policy {
    Milliseconds firstWait;
    Milliseconds budget;
    /// Waits this long: a real sleep, or what a test puts in its place.
    std::function<void(Milliseconds)> wait;
};

/// 50 ms doubling, 5 s in all per operation, with real sleeps: what the program follows.
Policy standardPolicy();

/// The policy that the seam follows: standardPolicy() unless a test has set another.
const Policy& policy();
void setPolicy(Policy policy);

/// Runs one operation of `kind`: `attempt()` gives 0 or the error code of its failure, unless
/// the fault hook fails the attempt first. A failure whose code `passes` accepts is tried again
/// after each wait of the policy. Gives the last attempt's code.
template <class Code, class Attempt, class Passes>
Code untilDone(fault::Kind kind, Attempt attempt, Passes passes) {
    const Policy& rules = policy();
    std::optional<int> injected = fault::hitRetried(kind);
    Milliseconds waited{0};
    for (Milliseconds next = rules.firstWait;; next *= 2) {
        const Code code = injected ? static_cast<Code>(*injected) : attempt();
        const Milliseconds left = rules.budget - waited;
        if (code == 0 || !passes(code) || left <= Milliseconds{0}) return code;
        const Milliseconds wait = std::min(next, left);
        rules.wait(wait);
        waited += wait;
        injected = fault::again(injected);
    }
}

}  // namespace platform::retry
