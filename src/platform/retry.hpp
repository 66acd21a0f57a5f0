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
    /// What the renames that put a whole copy in place may wait in all (placing()).
    Milliseconds placingBudget{60000};
};

/// 50 ms doubling, 5 s in all per operation, with real sleeps: what the program follows.
Policy standardPolicy();

/// The policy that the seam follows: standardPolicy() unless a test has set another.
const Policy& policy();
/// Follows `policy` from now on, placing() renewed with its placingBudget.
void setPolicy(Policy policy);

/// Time that several operations share for their waits, in place of a budget of their own: each
/// spends from what the others left, until nothing is left and they are tried once.
class Allowance {
  public:
    explicit Allowance(Milliseconds total) : left_(total) {}
    Milliseconds left() const { return left_; }
    void spend(Milliseconds spent) { left_ -= std::min(spent, left_); }

  private:
    Milliseconds left_;
};

/// The allowance of the process's renames that put a whole copy in place, of the policy's
/// placingBudget: one run waits that long for them in all.
Allowance& placing();

/// Runs one operation of `kind`: `attempt()` gives 0 or the error code of its failure, unless
/// the fault hook fails the attempt first. A failure whose code `passes` accepts is tried again
/// after each wait of the policy, for the policy's budget or, given `shared`, for what is left of
/// that allowance, which the waits spend. Gives the last attempt's code.
template <class Code, class Attempt, class Passes>
Code untilDone(fault::Kind kind, Attempt attempt, Passes passes, Allowance* shared = nullptr) {
    const Policy& rules = policy();
    const Milliseconds budget = shared ? shared->left() : rules.budget;
    std::optional<int> injected = fault::hitRetried(kind);
    Milliseconds waited{0};
    for (Milliseconds next = rules.firstWait;; next *= 2) {
        const Code code = injected ? static_cast<Code>(*injected) : attempt();
        const Milliseconds left = budget - waited;
        if (code == 0 || !passes(code) || left <= Milliseconds{0}) {
            if (shared) shared->spend(waited);
            return code;
        }
        const Milliseconds wait = std::min(next, left);
        rules.wait(wait);
        waited += wait;
        injected = fault::again(injected);
    }
}

}  // namespace platform::retry
