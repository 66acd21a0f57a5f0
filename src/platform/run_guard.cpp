#include "platform/run_guard.hpp"

#include <algorithm>

namespace platform {

RunGuard::RunGuard(fs::OsHandle lock, std::string path)
    : lock_(std::move(lock)), path_(std::move(path)) {
    fault::onPowerLoss([this](int tear) { losePower(tear); });
}

RunGuard::RunGuard(RunGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      path_(std::move(other.path_)),
      syncedSize_(other.syncedSize_),
      unsynced_(std::move(other.unsynced_)) {
    fault::onPowerLoss([this](int tear) { losePower(tear); });
}

RunGuard& RunGuard::operator=(RunGuard&& other) noexcept {
    lock_ = std::move(other.lock_);
    path_ = std::move(other.path_);
    syncedSize_ = other.syncedSize_;
    unsynced_ = std::move(other.unsynced_);
    fault::onPowerLoss([this](int tear) { losePower(tear); });
    return *this;
}

RunGuard::~RunGuard() {
    if (lock_.isOpen()) fault::onPowerLoss({});
}

Result<std::string> RunGuard::read() {
    auto contents = readAll();
    if (contents.ok() && unsynced_.empty()) syncedSize_ = contents.value().size();
    return contents;
}

Status RunGuard::write(std::uint64_t offset, std::string_view bytes) {
    if (Status written = writeAt(offset, bytes); !written.ok()) return written;
    unsynced_.emplace_back(offset, bytes.size());
    return {};
}

Status RunGuard::sync() {
    if (Status synced = syncFile(); !synced.ok()) return synced;
    for (const auto& [offset, size] : unsynced_) syncedSize_ = std::max(syncedSize_, offset + size);
    unsynced_.clear();
    return {};
}

Status RunGuard::truncate(std::uint64_t size) {
    if (Status cut = truncateFile(size); !cut.ok()) return cut;
    // A cut counts as written: a power cut may leave the file as long as before.
    unsynced_.emplace_back(size, 0);
    syncedSize_ = std::min(syncedSize_, size);
    return {};
}

void RunGuard::losePower(int tear) {
    // The process ends right after: what fails here is what the test meets.
    // What the file grew by since the last sync, and the bytes overwritten below that size.
    std::uint64_t end = syncedSize_;
    for (const auto& [offset, size] : unsynced_) end = std::max(end, offset + size);
    for (const auto& [offset, size] : unsynced_) {
        const std::uint64_t below = std::min(offset + size, syncedSize_);
        if (offset < below)
            [[maybe_unused]] const Status zeroed = writeAt(offset, std::string(below - offset, '\0'));
    }
    std::uint64_t kept = syncedSize_;
    if (tear == fault::PowerLossTear::halfKept) kept += (end - syncedSize_) / 2;
    if (tear == fault::PowerLossTear::zeros) {
        if (end > syncedSize_)
            [[maybe_unused]] const Status zeroed =
                writeAt(syncedSize_, std::string(end - syncedSize_, '\0'));
        return;
    }
    [[maybe_unused]] const Status cut = truncateFile(kept);
}

}  // namespace platform
