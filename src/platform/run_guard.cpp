#include "platform/run_guard.hpp"

#include <cstdio>
#include <utility>

namespace platform {

RunGuard::RunGuard(RunGuard&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), lockPath_(std::move(other.lockPath_)) {}

RunGuard& RunGuard::operator=(RunGuard&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
        lockPath_ = std::move(other.lockPath_);
    }
    return *this;
}

RunGuard::~RunGuard() { release(); }

std::string runGuardName(std::string_view folderKey) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char byte : folderKey) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("update.exe-") + hex;
}

}  // namespace platform
