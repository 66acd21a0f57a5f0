#include "platform/process.hpp"

#include <algorithm>
#include <array>

namespace platform {

Result<bool> waitUntilNoProcess(const std::string& imageName, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const Result<bool> found = awaitProcessesOnce(imageName, deadline);
        if (!found.ok()) return found.failure();
        if (!found.value()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

std::string serviceStateName(std::uint32_t state) {
    static const std::array<const char*, 7> names = {
        "STOPPED",          "START_PENDING", "STOP_PENDING", "RUNNING",
        "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    if (state >= 1 && state <= names.size()) return names[state - 1];
    return "state " + std::to_string(state);
}

Result<ServiceWait> waitWhileStartPending(
    const ServiceQuery& query, std::chrono::milliseconds limit,
    const std::function<void(std::chrono::milliseconds)>& pause) {
    using std::chrono::milliseconds;
    Result<ServiceStatus> status = query();
    if (!status.ok()) return status.failure();
    ServiceWait wait{status.value()};
    milliseconds sinceProgress{0};
    while (wait.status.state == serviceState::startPending && wait.waited < limit) {
        const milliseconds step =
            std::clamp(milliseconds(wait.status.waitHintMs / 10), milliseconds(1000),
                       milliseconds(10000));
        const milliseconds paused = std::min(step, limit - wait.waited);
        pause(paused);
        wait.waited += paused;
        sinceProgress += paused;
        const std::uint32_t checkPoint = wait.status.checkPoint;
        status = query();
        if (!status.ok()) return status.failure();
        wait.status = status.value();
        if (wait.status.checkPoint > checkPoint) {
            sinceProgress = milliseconds(0);
        } else if (sinceProgress > milliseconds(wait.status.waitHintMs)) {
            break;
        }
    }
    return wait;
}

}  // namespace platform
