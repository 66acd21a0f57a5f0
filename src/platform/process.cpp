#include "platform/process.hpp"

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

}  // namespace platform
