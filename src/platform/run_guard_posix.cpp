#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/run_guard.hpp"

namespace platform {
namespace {

Result<std::string> absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr)
        return errnoFailure(errno, "find the current folder for " + quoted(path));
    return std::string(folder) + "/" + path;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The lock file lies in /tmp, not beside the package folder: that folder's parent may be missing
// (the run must be guarded before it finds out), and a file there would stop the clean-up from
// pruning folders that are left empty. It is removed on release; a run that ended without
// releasing leaves it, and the next run takes it over.
Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder) {
    const Result<std::string> folder = absolutePath(packageFolder);
    if (!folder.ok()) return folder.failure();
    const std::string lockPath = "/tmp/" + runGuardName(folder.value()) + ".lock";
    for (;;) {
        // O_CLOEXEC: a command the run starts, and whatever it leaves running, must not hold the
        // lock.
        const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd == -1) return errnoFailure(errno, "open the lock file " + quoted(lockPath));
        if (::flock(fd, LOCK_EX | LOCK_NB) == -1) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return std::optional<RunGuard>();
            return errnoFailure(error, "lock " + quoted(lockPath));
        }
        // The holder removes the file before it lets go: a lock on a removed file guards nothing.
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd, &locked) == -1 ||
            (::lstat(lockPath.c_str(), &named) == -1 && errno != ENOENT)) {
            const int error = errno;
            ::close(fd);
            return errnoFailure(error, "examine " + quoted(lockPath));
        }
        if (sameFile(locked, named)) return std::optional<RunGuard>(RunGuard(fd, lockPath));
        ::close(fd);
    }
}

void RunGuard::release() {
    if (handle_ == -1) return;
    ::unlink(lockPath_.c_str());
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace platform
