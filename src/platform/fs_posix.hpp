#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/retry.hpp"

// The helpers that the POSIX files of the seam (fs_posix.cpp, folder_posix.cpp) share.
namespace platform::fs {

/// Runs `call`, a POSIX call that returns -1 on failure, unless the fault hook fails it first.
/// Gives the error number of the failure, or 0.
template <class Call>
int attempt(fault::Kind kind, Call call) {
    if (const std::optional<int> injected = fault::hit(kind)) return *injected;
    return call() == -1 ? errno : 0;
}

/// The one failure here that can pass by itself: on a Windows server's share, a file that
/// another program holds for a moment fails a change with EBUSY.
inline bool passesByItself(int error) { return error == EBUSY; }

/// attempt() for a step of a move or a removal: tried again after waits while it fails for a
/// cause that passes by itself, for the policy's budget or what is left of `waits`.
template <class Call>
int attemptThroughLocks(fault::Kind kind, Call call, retry::Allowance* waits = nullptr) {
    return retry::untilDone<int>(
        kind, [&] { return call() == -1 ? errno : 0; }, passesByItself, waits);
}

/// The identity of the file open at `fd`, for failure texts at `path`.
inline Result<FileIdentity> identityOf(int fd, fault::Kind kind, const std::string& path) {
    struct stat info {};
    if (const int error = attempt(kind, [&] { return ::fstat(fd, &info); }))
        return errnoFailure(error, "examine " + quoted(path));
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

/// The flags with which a folder is opened as itself, never through a link.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Opens the folder `name` of the folder open at `at` (AT_FDCWD: the current folder) as itself
/// into `folder`, unless the fault hook fails it first, counted as `kind`: 0 or the error number.
/// The first open raises the process's soft limit of open files to the hard limit: an extraction
/// holds a descriptor for each of its folders, a removal one for each level of its depth.
int openFolderIn(int at, const std::string& name, OsHandle& folder,
                 fault::Kind kind = fault::Kind::Inspect);

/// The failure of `action`, an open of `name` in the folder `at` (AT_FDCWD: the current folder)
/// that failed with `error`: linkFailure() when a link stands there.
Failure refusedOpen(int error, int at, const std::string& name, const std::string& action);

/// The names in the open listing `folder` of the folder at `path`, "." and ".." left out; closes
/// the listing.
Result<std::vector<std::string>> namesIn(DIR* folder, const std::string& path);

/// The calls of the POSIX files of the seam that pass no fault hook, on purpose; every other
/// file-system call there goes through attempt() or attemptThroughLocks().
namespace uncounted {

/// The next entry of a listing, after its start that was counted.
inline dirent* nextEntry(DIR* listing) { return ::readdir(listing); }

/// Closing a listing or a descriptor reports nothing (OutputFile::close() counts its own).
inline void closeListing(DIR* listing) { ::closedir(listing); }
inline void close(int fd) { ::close(fd); }

/// The clean-up after a failure already counted: the empty folder just made, whose removal
/// changes nothing that is reported.
inline void removeFolderJustMade(const std::string& path) { ::rmdir(path.c_str()); }

/// Lets the process hold as many open files as the system lets it, once: a limit of the process,
/// no file-system operation.
void raiseOpenFileLimit();

}  // namespace uncounted

/// The failure of moving `source` into the folder `destination`.
inline Failure moveFailure(int error, const std::string& source, const std::string& destination) {
    return errnoFailure(error, "move " + quoted(source) + " into " + quoted(destination));
}

}  // namespace platform::fs
