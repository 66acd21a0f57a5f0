#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/failure.hpp"

namespace platform {

/// Held by the one run that may change anything while it takes its package from a package folder.
/// Released when it is destroyed, and by the OS however the process ends.
class RunGuard {
  public:
    RunGuard(RunGuard&& other) noexcept;
    RunGuard& operator=(RunGuard&& other) noexcept;
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    ~RunGuard();

  private:
    friend Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder);
    RunGuard(std::intptr_t handle, std::string lockPath)
        : handle_(handle), lockPath_(std::move(lockPath)) {}
    void release();

    std::intptr_t handle_;  // the mutex's HANDLE on Windows, the lock file's descriptor on POSIX;
                            // -1 once released
    std::string lockPath_;  // POSIX: the lock file, removed on release
};

/// Takes the guard of the runs that take their package from `packageFolder`, named from the
/// folder's absolute path as the file system compares names. Windows: a named mutex in the
/// machine-wide Global\ namespace, or in Local\ where Global\ can't be created. POSIX: an
/// advisory lock (flock) on a file in /tmp, which creates nothing in or beside the folder and is
/// not inherited by the commands the run starts. Nothing when another run holds it; a failure
/// when it can't be taken at all, so that nobody can tell whether another run holds it.
/// On Windows one thread can take it more than once; runs are processes.
Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder);

/// The name under which runs on one package folder meet: "update.exe-" and the 64-bit FNV-1a hash
/// of `folderKey`, the folder's absolute path as the file system compares names, in hex.
std::string runGuardName(std::string_view folderKey);

}  // namespace platform
