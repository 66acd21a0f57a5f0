#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace platform {

/// Held by the one run on the machine that may change anything while it takes its package from a
/// package folder. Released when it is destroyed, and by the OS however the process ends.
class RunGuard {
  private:
    friend Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder);
    explicit RunGuard(fs::OsHandle lock) : lock_(std::move(lock)) {}

    fs::OsHandle lock_;  // the lock file, open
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
