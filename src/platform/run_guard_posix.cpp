#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs_posix.hpp"
#include "platform/run_guard.hpp"

namespace platform {

Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder) {
    const std::string path = runGuardPath(packageFolder);
    const std::string action = "open the lock file " + quoted(path);
    // 0600: nobody else may open it, and so lock it. O_CLOEXEC: a command the run starts, and
    // whatever it leaves running, must not hold the lock. O_NONBLOCK: a FIFO there can't hold the
    // run up.
    fs::OsHandle lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                             S_IRUSR | S_IWUSR));
    if (!lock.isOpen())
        return errno == ELOOP ? fs::linkFailure(action) : errnoFailure(errno, action);
    const int fd = lock.get();
    struct stat info {};
    if (::fstat(fd, &info) == -1) return errnoFailure(errno, "examine " + quoted(path));
    if (!S_ISREG(info.st_mode)) return Failure{std::errc::invalid_argument, action + ": no file"};
    if (info.st_uid != ::geteuid())
        return Failure{std::errc::permission_denied, action + ": it belongs to another account"};
    if (::flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) return std::optional<RunGuard>();
        return errnoFailure(errno, "lock " + quoted(path));
    }
    return std::optional<RunGuard>(RunGuard(std::move(lock), path));
}

Result<std::string> RunGuard::readAll() const {
    const int fd = lock_.get();
    std::string contents;
    char buffer[65536];
    for (;;) {
        ssize_t got = 0;
        const int error = fs::attempt(fault::Kind::Record, [&] {
            return got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(contents.size()));
        });
        if (error == EINTR) continue;
        if (error != 0) return errnoFailure(error, "read " + quoted(path_));
        if (got == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

Status RunGuard::writeAt(std::uint64_t offset, std::string_view bytes) const {
    const int fd = lock_.get();
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = 0;
        const int error = fs::attempt(fault::Kind::Record, [&] {
            return wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + done));
        });
        if (error == EINTR) continue;
        if (error != 0) return errnoFailure(error, "write " + quoted(path_));
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

Status RunGuard::syncFile() const {
    if (const int error = fs::attempt(fault::Kind::Record, [&] { return ::fsync(lock_.get()); }))
        return errnoFailure(error, "flush " + quoted(path_));
    return {};
}

Status RunGuard::truncateFile(std::uint64_t size) const {
    if (const int error = fs::attempt(fault::Kind::Record, [&] {
            return ::ftruncate(lock_.get(), static_cast<off_t>(size));
        }))
        return errnoFailure(error, "cut " + quoted(path_));
    return {};
}

}  // namespace platform
