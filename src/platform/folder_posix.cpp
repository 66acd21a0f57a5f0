#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/fs.hpp"
#include "platform/fs_os.hpp"
#include "platform/fs_posix.hpp"
#include "platform/path.hpp"

namespace platform::fs {
namespace {

using fault::Kind;

/// Lets the process hold as many open files as the system lets it, once.
void raiseOpenFileLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

}  // namespace

int openFolderIn(int at, const std::string& name, int& fd, Kind kind) {
    raiseOpenFileLimit();
    return attempt(kind, [&] { return fd = ::openat(at, name.c_str(), folderFlags); });
}

Result<Folder> Folder::open(const std::string& path) {
    int fd = -1;
    if (const int error = openFolderIn(AT_FDCWD, path, fd))
        return refusedOpen(error, AT_FDCWD, path, "open folder " + quoted(path));
    return Folder(path, fd);
}

Result<Folder> Folder::openThroughLink(const std::string& path) {
    raiseOpenFileLimit();
    int fd = -1;
    if (const int error = attempt(Kind::Inspect, [&] {
            return fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }))
        return errnoFailure(error, "open folder " + quoted(path));
    return Folder(path, fd);
}

Result<Folder> Folder::makeFolder(const std::string& name) const {
    const std::string path = path::join(path_, name);
    const std::string action = "make folder " + quoted(path);
    const int at = static_cast<int>(handle_.get());
    const int error = attempt(Kind::Change, [&] { return ::mkdirat(at, name.c_str(), 0777); });
    if (error != 0 && error != EEXIST) return errnoFailure(error, action);
    int fd = -1;
    if (const int refused = openFolderIn(at, name, fd))
        // ENOTDIR: a file stands there, where the folder was to be made.
        return refusedOpen(refused == ENOTDIR ? EEXIST : refused, at, name, action);
    return Folder(path, fd);
}

Result<OutputFile> Folder::createFile(const std::string& name) const {
    const std::string path = path::join(path_, name);
    const int at = static_cast<int>(handle_.get());
    int fd = -1;
    // O_EXCL: a link there fails the open, which doesn't follow it.
    if (const int error = attempt(Kind::Change, [&] {
            return fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        }))
        return refusedOpen(error, at, name, "open " + quoted(path));
    return OutputFile(path, fd, Kind::Change);
}

Result<InputFile> Folder::openFile(const std::string& name, Kind kind, Sharing sharing,
                                   Links links) const {
    // O_NONBLOCK: a FIFO with no writer reads as empty instead of holding up the reader.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refused ? O_NOFOLLOW : 0);
    const std::string path = path::join(path_, name);
    const std::string action = "open " + quoted(path);
    const int at = static_cast<int>(handle_.get());
    int fd = -1;
    if (const int error = attempt(kind, [&] { return fd = ::openat(at, name.c_str(), flags); })) {
        if (links == Links::refused) return refusedOpen(error, at, name, action);
        return errnoFailure(error, action);
    }
    return InputFile(path, fd, kind, sharing);
}

Result<std::vector<std::string>> Folder::list() const {
    // "." opened anew reads from the start, whoever else reads the folder's handle.
    DIR* listing = nullptr;
    if (const int error = attempt(Kind::Inspect, [&] {
            const int fd =
                ::openat(static_cast<int>(handle_.get()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd == -1) return -1;
            listing = ::fdopendir(fd);
            if (listing == nullptr) ::close(fd);
            return listing == nullptr ? -1 : 0;
        }))
        return errnoFailure(error, "list " + quoted(path_));
    return namesIn(listing, path_);
}

Result<FileIdentity> Folder::identity() const {
    return identityOf(static_cast<int>(handle_.get()), Kind::Inspect, path_);
}

Result<VolumeRoom> Folder::room() const {
    struct statvfs volume {};
    if (const int error = attempt(
            Kind::Room, [&] { return ::fstatvfs(static_cast<int>(handle_.get()), &volume); }))
        return errnoFailure(error, "measure the room on the volume of " + quoted(path_));
    // f_bavail counts units of f_frsize.
    const std::uint64_t unit = std::max<std::uint64_t>(volume.f_frsize, 1);
    return VolumeRoom{static_cast<std::uint64_t>(volume.f_bavail) * unit, unit, {}};
}

Status Folder::moveEntry(const std::string& name, const Folder& destination,
                         const PartNames& parts) const {
    const int from = static_cast<int>(handle_.get());
    const int into = static_cast<int>(destination.handle_.get());
    // RENAME_NOREPLACE: a namesake makes the rename fail instead of being replaced, with no moment
    // between a test and the rename. A file system without it fails the move with EINVAL. The
    // kernel refuses a folder moved into itself or below itself (EINVAL) too.
    const int error = attemptThroughLocks(Kind::Change, [&] {
        return ::renameat2(from, name.c_str(), into, name.c_str(), RENAME_NOREPLACE);
    });
    if (error == EXDEV) return moveAcrossVolumes(*this, name, destination, parts);
    if (error != 0) return moveFailure(error, path::join(path_, name), destination.path_);
    return {};
}

}  // namespace platform::fs
