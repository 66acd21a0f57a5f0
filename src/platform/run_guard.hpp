#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace platform {

/// Held by the one run on the machine that may change anything while it takes its package from a
/// package folder. Released when it is destroyed, and by the OS however the process ends.
///
/// The lock file holds the runs' own record, read and written through the guard's handle, which
/// no other process can open while the guard is held. Its operations pass the fault hook as
/// fault::Kind::Record; under fault::Effect::PowerLoss what was written since the last sync() is
/// torn as a power cut may leave it.
class RunGuard {
  public:
    RunGuard(RunGuard&& other) noexcept;
    RunGuard& operator=(RunGuard&& other) noexcept;
    ~RunGuard();

    /// The lock file's whole contents, as the last sync left them when nothing was written since.
    Result<std::string> read();
    /// Writes `bytes` at `offset`, the file growing as needed.
    Status write(std::uint64_t offset, std::string_view bytes);
    /// Makes what was written durable (fsync; FlushFileBuffers).
    Status sync();
    /// Cuts the file to `size` bytes.
    Status truncate(std::uint64_t size);

  private:
    friend Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder);
    RunGuard(fs::OsHandle lock, std::string path);

    // Each OS file's calls on the lock file's handle.
    Result<std::string> readAll() const;
    Status writeAt(std::uint64_t offset, std::string_view bytes) const;
    Status syncFile() const;
    Status truncateFile(std::uint64_t size) const;
    /// Tears what was written since the last sync, as fault::Effect::PowerLoss says.
    void losePower(int tear);

    fs::OsHandle lock_;  // the lock file, open
    std::string path_;
    // What fault::Effect::PowerLoss takes away: the size that the last sync() made durable, and
    // the writes since.
    std::uint64_t syncedSize_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unsynced_;  // offset, size
};

/// The lock file of the runs on `packageFolder`, beside it: the folder's path with ".lock"
/// appended.
inline std::string runGuardPath(const std::string& packageFolder) {
    return packageFolder + ".lock";
}

/// Takes the guard of the runs that take their package from `packageFolder`, whatever session
/// they run in: holds its lock file (runGuardPath) open exclusively, making it when missing. The
/// file stays from run to run, so that nobody can make it first or keep its name from being used
/// again. Windows: opened without sharing and never inherited; made owned by Administrators with a
/// protected DACL that admits only SYSTEM and Administrators, so that no other account can open it
/// for anything that sharing governs, and hold it. POSIX: mode 0600 and an exclusive flock, not
/// inherited by the commands the run starts. Nothing when another run holds it. A failure when it
/// can't be taken, so that nobody can tell whether another run holds it: the folder that holds it
/// is missing, this account may not make or open it, a link or anything but a file stands there,
/// or it belongs to another account (Windows: to one that is neither SYSTEM, Administrators nor
/// this run's; POSIX: not to this run's).
Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder);

}  // namespace platform
