#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run_guard.hpp"

namespace platform {

Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder) {
    const std::string path = runGuardPath(packageFolder);
    const std::string action = "open the lock file " + quoted(path);
    // 0600: nobody else may open it, and so lock it. O_CLOEXEC: a command the run starts, and
    // whatever it leaves running, must not hold the lock. O_NONBLOCK: a FIFO there can't hold the
    // run up.
    fs::OsHandle lock(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                             S_IRUSR | S_IWUSR));
    if (!lock.isOpen())
        return errno == ELOOP ? fs::linkFailure(action) : errnoFailure(errno, action);
    const int fd = static_cast<int>(lock.get());
    struct stat info {};
    if (::fstat(fd, &info) == -1) return errnoFailure(errno, "examine " + quoted(path));
    if (!S_ISREG(info.st_mode)) return Failure{std::errc::invalid_argument, action + ": no file"};
    if (info.st_uid != ::geteuid())
        return Failure{std::errc::permission_denied, action + ": it belongs to another account"};
    if (::flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) return std::optional<RunGuard>();
        return errnoFailure(errno, "lock " + quoted(path));
    }
    return std::optional<RunGuard>(RunGuard(std::move(lock)));
}

}  // namespace platform
