#include "platform/fault.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace platform::fault {
namespace {

struct Armed {
    std::atomic<std::uint64_t> target{0};
    std::atomic<std::uint64_t> counted{0};
    std::atomic<int> code{0};
    std::atomic<Effect> effect{Effect::Fail};
    std::atomic<unsigned> kinds{allKinds};
    std::function<void()> observer;
    std::function<void(int)> tearer;
};

Armed& armed() {
    static Armed state;
    return state;
}

/// Calls the observer, then counts the operation when its kind is armed: the code to fail it with,
/// or nothing.
std::optional<int> hitCounted(Kind kind, bool retried) {
    Armed& state = armed();
    if (state.observer) state.observer();
    const unsigned kinds = state.kinds;
    if ((kinds & static_cast<unsigned>(kind)) == 0) return std::nullopt;
    if ((kinds & onlyRetried) != 0 && !retried) return std::nullopt;
    const std::uint64_t number = ++state.counted;
    if (state.target == 0 || number != state.target) return std::nullopt;
    if (state.effect == Effect::PowerLoss && state.tearer) state.tearer(state.code);
    if (state.effect == Effect::EndProcess || state.effect == Effect::PowerLoss) std::_Exit(3);
    return state.code.load();
}

}  // namespace

void arm(std::uint64_t k, int code, Effect effect, unsigned kinds) {
    Armed& state = armed();
    state.target = 0;
    state.counted = 0;
    state.code = code;
    state.effect = effect;
    state.kinds = kinds;
    state.target = k;
}

void disarm() { arm(0, 0); }

std::uint64_t count() { return armed().counted; }

void observe(std::function<void()> observer) { armed().observer = std::move(observer); }

void onPowerLoss(std::function<void(int)> tearer) { armed().tearer = std::move(tearer); }

std::optional<int> hit(Kind kind) { return hitCounted(kind, false); }

std::optional<int> hitRetried(Kind kind) { return hitCounted(kind, true); }

std::optional<int> again(std::optional<int> injected) {
    if (armed().effect == Effect::FailOnce) return std::nullopt;
    return injected;
}

}  // namespace platform::fault
