#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/fs.hpp"
#include "platform/fs_os.hpp"
#include "platform/fs_posix.hpp"
#include "platform/path.hpp"

namespace platform::fs {
namespace {

using fault::Kind;

/// `what` names the operation and its paths: `remove "/x/y"`.
Failure failure(int error, const std::string& what) { return errnoFailure(error, what); }

/// Closes `fd`. The descriptor is released even when close() reports a failure (a delayed write
/// error), so an injected failure closes it too.
int closeReporting(int fd, Kind kind) {
    const std::optional<int> injected = fault::hit(kind);
    const int error = ::close(fd) == -1 ? errno : 0;
    return injected ? *injected : error;
}

/// A file descriptor that is closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd != -1) ::close(fd);
    }
};

int writeAll(int fd, std::string_view data, Kind kind) {
    while (!data.empty()) {
        ssize_t written = 0;
        const int error =
            attempt(kind, [&] { return written = ::write(fd, data.data(), data.size()); });
        if (error == EINTR) continue;
        if (error != 0) return error;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

/// The entry itself, links not followed.
Result<struct stat> examine(const std::string& path) {
    struct stat info {};
    if (const int error = attempt(Kind::Inspect, [&] { return ::lstat(path.c_str(), &info); }))
        return failure(error, "examine " + quoted(path));
    return info;
}

bool namesFolderOrLinkToOne(const std::string& path) {
    struct stat info {};
    return attempt(Kind::Inspect, [&] { return ::stat(path.c_str(), &info); }) == 0 &&
           S_ISDIR(info.st_mode);
}

/// The names that the listing `folder` gives, "." and ".." left out; closes the listing. 0 or the
/// error number of a failed read.
int readNames(DIR* folder, std::vector<std::string>& names) {
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(folder);
    return error;
}

/// One folder of a removal: its descriptor, the names it held when it was listed, the next of them
/// to remove, and where its own path ends in the path text of the entry being removed.
struct RemovalLevel {
    OsHandle folder;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t pathLength = 0;
};

/// Lists the folder open at `fd`, `path`, into `names`, the listing's start counted as `kind`.
Status listNames(int fd, Kind kind, const std::string& path, std::vector<std::string>& names) {
    DIR* listing = nullptr;
    int error = attempt(kind, [&] {
        // The listing takes a descriptor of its own, which closedir() closes.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy != -1 && (listing = ::fdopendir(copy)) == nullptr) ::close(copy);
        return listing == nullptr ? -1 : 0;
    });
    if (error == 0) error = readNames(listing, names);
    if (error != 0) return failure(error, "list " + quoted(path));
    return {};
}

/// Opens and lists the folder `name` of the folder open at `at`, which examining it relative to
/// `at` found to be `examined`; `path` names it in failure texts. Fails when something else took
/// its place in between: a link (linkFailure()), a file, or another folder.
Result<RemovalLevel> openForRemoval(int at, const std::string& name, const struct stat& examined,
                                    const std::string& path) {
    const std::string action = "remove " + quoted(path);
    int fd = -1;
    if (const int error = openFolderIn(at, name, fd)) return refusedOpen(error, at, name, action);
    RemovalLevel level{OsHandle(fd), {}, 0, path.size()};
    struct stat opened {};
    if (const int error = attempt(Kind::Inspect, [&] { return ::fstat(fd, &opened); }))
        return failure(error, "examine " + quoted(path));
    if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino)
        return replacedFailure(action);
    if (Status listed = listNames(fd, Kind::Inspect, path, level.names); !listed.ok())
        return listed.failure();
    return level;
}

/// Removes the folder `name` of the folder open at `at` (AT_FDCWD: `name` is a path), examined
/// there as `examined`, with all it holds, depth first in listing order. Every entry is examined,
/// opened and removed by its name relative to its folder's descriptor, never through a link, so
/// that no path is resolved again and a link put in place of a folder meanwhile is never entered;
/// `path` names the folder in failure texts only, which is why the depth has no limit but the
/// number of open files.
Status removeFolderIn(int at, const std::string& name, const struct stat& examined,
                      std::string path) {
    std::vector<RemovalLevel> levels;
    Result<RemovalLevel> first = openForRemoval(at, name, examined, path);
    if (!first.ok()) return first.failure();
    levels.push_back(std::move(first.value()));
    while (!levels.empty()) {
        RemovalLevel& level = levels.back();
        path.resize(level.pathLength);
        const int fd = static_cast<int>(level.folder.get());
        if (level.next < level.names.size()) {
            const std::string& entry = level.names[level.next++];
            path.append(1, path::separator()).append(entry);
            struct stat info {};
            if (const int error = attempt(Kind::Inspect, [&] {
                    return ::fstatat(fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW);
                }))
                return failure(error, "examine " + quoted(path));
            if (S_ISDIR(info.st_mode)) {
                Result<RemovalLevel> inner = openForRemoval(fd, entry, info, path);
                if (!inner.ok()) return inner.failure();
                levels.push_back(std::move(inner.value()));
                continue;
            }
            if (const int error = attemptThroughLocks(
                    Kind::Change, [&] { return ::unlinkat(fd, entry.c_str(), 0); }))
                return failure(error, "remove " + quoted(path));
            continue;
        }
        levels.pop_back();
        const int parent = levels.empty() ? at : static_cast<int>(levels.back().folder.get());
        const std::string& own =
            levels.empty() ? name : levels.back().names[levels.back().next - 1];
        if (const int error = attemptThroughLocks(
                Kind::Change, [&] { return ::unlinkat(parent, own.c_str(), AT_REMOVEDIR); }))
            return failure(error, "remove " + quoted(path));
    }
    return {};
}

Status removeEntry(const std::string& path) {
    const auto info = examine(path);
    if (!info.ok()) return info.failure();
    if (!S_ISDIR(info.value().st_mode)) return removeFile(path);
    return removeFolderIn(AT_FDCWD, path, info.value(), path);
}

Result<std::string> realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (const int error = attempt(
            Kind::Inspect, [&] { return ::realpath(path.c_str(), resolved) == nullptr ? -1 : 0; }))
        return failure(error, "resolve " + quoted(path));
    return std::string(resolved);
}

/// Refuses to move the folder `source` into itself or into a folder below it.
Status refuseMoveBelowItself(const std::string& source, const std::string& destination) {
    if (!isFolder(source)) return {};
    const auto from = realPath(source);
    if (!from.ok()) return from.failure();
    const auto into = realPath(destination);
    if (!into.ok()) return into.failure();
    if (path::isBelowOrSame(into.value(), from.value()))
        return moveFailure(EINVAL, source, destination);
    return {};
}

Status setTimes(const std::string& path, const struct stat& like, int flags) {
    const timespec times[2] = {like.st_atim, like.st_mtim};
    if (const int error = attemptThroughLocks(
            Kind::Change, [&] { return ::utimensat(AT_FDCWD, path.c_str(), times, flags); }))
        return failure(error, "set times of " + quoted(path));
    return {};
}

Status setModeAndTimes(const std::string& path, const struct stat& like) {
    if (const int error = attemptThroughLocks(
            Kind::Change, [&] { return ::chmod(path.c_str(), like.st_mode & 07777); }))
        return failure(error, "set mode of " + quoted(path));
    return setTimes(path, like, 0);
}

Status copyEntry(const std::string& from, const std::string& to, bool& made);

Status copyFolder(const std::string& from, const struct stat& info, const std::string& to,
                  bool& made) {
    // Owner-writable until filled: a read-only folder gets its mode last.
    if (const int error =
            attemptThroughLocks(Kind::Change, [&] { return ::mkdir(to.c_str(), 0700); }))
        return failure(error, "make folder " + quoted(to));
    made = true;
    auto names = listFolder(from);
    if (!names.ok()) return names.status();
    for (const std::string& name : names.value()) {
        bool madeEntry = false;  // what an entry leaves goes with its folder
        if (Status copied = copyEntry(path::join(from, name), path::join(to, name), madeEntry);
            !copied.ok())
            return copied;
    }
    // Adding the entries changed the folder's times; they are set after them.
    return setModeAndTimes(to, info);
}

Status copyContents(const std::string& from, int input, const std::string& to, int output) {
    char buffer[65536];
    for (;;) {
        ssize_t got = 0;
        const int error =
            attempt(Kind::Inspect, [&] { return got = ::read(input, buffer, sizeof buffer); });
        if (error == EINTR) continue;
        if (error != 0) return failure(error, "read " + quoted(from));
        if (got == 0) return {};
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        if (const int failed = writeAll(output, chunk, Kind::Change))
            return failure(failed, "write " + quoted(to));
    }
}

Status copyFile(const std::string& from, const struct stat& info, const std::string& to,
                bool& made) {
    Descriptor input;
    if (const int error = attempt(
            Kind::Inspect, [&] { return input.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC); }))
        return failure(error, "open " + quoted(from));
    Descriptor output;
    if (const int error = attemptThroughLocks(Kind::Change, [&] {
            return output.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }))
        return failure(error, "make file " + quoted(to));
    made = true;
    if (Status copied = copyContents(from, input.fd, to, output.fd); !copied.ok()) return copied;
    if (const int error = closeReporting(std::exchange(output.fd, -1), Kind::Change))
        return failure(error, "close " + quoted(to));
    return setModeAndTimes(to, info);
}

Status copyLink(const std::string& from, const struct stat& info, const std::string& to,
                bool& made) {
    char target[PATH_MAX];
    ssize_t length = 0;
    if (const int error = attempt(Kind::Inspect, [&] {
            return length = ::readlink(from.c_str(), target, sizeof target);
        }))
        return failure(error, "read link " + quoted(from));
    if (static_cast<std::size_t>(length) == sizeof target)
        return failure(ENAMETOOLONG, "read link " + quoted(from));
    const std::string linkTarget(target, static_cast<std::size_t>(length));
    if (const int error = attemptThroughLocks(
            Kind::Change, [&] { return ::symlink(linkTarget.c_str(), to.c_str()); }))
        return failure(error, "make link " + quoted(to));
    made = true;
    return setTimes(to, info, AT_SYMLINK_NOFOLLOW);
}

/// Copies the entry at `from` to `to`, where nothing may stand yet: a folder with all it holds,
/// links as links, files with their contents, each with its mode and times. `made` turns true
/// once something stands at `to`.
Status copyEntry(const std::string& from, const std::string& to, bool& made) {
    const auto info = examine(from);
    if (!info.ok()) return info.failure();
    const mode_t mode = info.value().st_mode;
    if (S_ISDIR(mode)) return copyFolder(from, info.value(), to, made);
    if (S_ISLNK(mode)) return copyLink(from, info.value(), to, made);
    if (S_ISREG(mode)) return copyFile(from, info.value(), to, made);
    return failure(ENOTSUP, "copy " + quoted(from));
}

/// A move by copy between two paths, whose entries each step examines anew, links not followed.
class PathCopyingMove final : public CopyingMove {
  public:
    PathCopyingMove(const std::string& source, const std::string& copy)
        : source_(source), copy_(copy) {}

    Status copy(bool& made) const override { return copyEntry(source_, copy_, made); }

  private:
    const std::string& source_;
    const std::string& copy_;
};

/// A move for a rename that can't cross volumes: by copy (moveByCopy()), once the target's name is
/// known to be free. A rename across volumes may fail so before it has looked for a namesake.
Status moveByCopyInto(const std::string& folder, const std::string& name,
                      const std::string& destination, const PartNames& parts) {
    const std::string source = path::join(folder, name);
    const std::string target = path::join(destination, name);
    const auto namesake = examine(target);
    if (namesake.ok()) return failure(EEXIST, "copy " + quoted(source) + " to " + quoted(target));
    if (namesake.failure().code != std::errc::no_such_file_or_directory) return namesake.failure();
    const std::string copy = path::join(destination, parts.copying(name));
    return moveByCopy(PathCopyingMove(source, copy), folder, name, destination, parts);
}

/// Reads until `count` bytes or the end of the file: `call(done)` reads the next piece after the
/// `done` bytes already read, returning what read() returns.
template <class Call>
Result<std::size_t> readFully(Kind kind, const std::string& path, std::size_t count, Call call) {
    std::size_t total = 0;
    while (total < count) {
        ssize_t got = 0;
        const int error = attempt(kind, [&] { return got = call(total); });
        if (error == EINTR) continue;
        // A folder opens, but reading it fails with EISDIR.
        if (error != 0) return failure(error, "read " + quoted(path));
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

}  // namespace

Failure refusedOpen(int error, int at, const std::string& name, const std::string& action) {
    struct stat info {};
    const bool link =
        attempt(Kind::Inspect,
                [&] { return ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); }) == 0 &&
        S_ISLNK(info.st_mode);
    return link ? linkFailure(action) : failure(error, action);
}

Status removeEmptyFolder(const std::string& path, Waits waits) {
    const auto remove = [&] { return ::rmdir(path.c_str()); };
    const int error = waits == Waits::throughLocks ? attemptThroughLocks(Kind::Change, remove)
                                                   : attempt(Kind::Change, remove);
    if (error != 0) return failure(error, "remove " + quoted(path));
    return {};
}

Status removePartOfMove(const std::string& path) { return removeEntry(path); }

bool exists(const std::string& path) { return examine(path).ok(); }

bool isFolder(const std::string& path) {
    const auto info = examine(path);
    return info.ok() && S_ISDIR(info.value().st_mode);
}

Result<std::vector<std::string>> namesIn(DIR* folder, const std::string& path) {
    std::vector<std::string> names;
    const int error = readNames(folder, names);
    if (error != 0) return failure(error, "list " + quoted(path));
    return names;
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
    DIR* folder = nullptr;
    if (const int error = attempt(Kind::Inspect, [&] {
            folder = ::opendir(path.c_str());
            return folder == nullptr ? -1 : 0;
        }))
        return failure(error, "list " + quoted(path));
    return namesIn(folder, path);
}

Status makeFolder(const std::string& path) {
    if (const int error = attempt(Kind::Change, [&] { return ::mkdir(path.c_str(), 0777); }))
        return failure(error, "make folder " + quoted(path));
    return {};
}

Status makeFolders(const std::string& path) {
    const int error = attempt(Kind::Change, [&] { return ::mkdir(path.c_str(), 0777); });
    if (error == 0 || (error == EEXIST && namesFolderOrLinkToOne(path))) return {};
    const std::optional<std::string> parent = path::enclosingFolder(path);
    if (error != ENOENT || !parent) return failure(error, "make folder " + quoted(path));
    if (Status madeParent = makeFolders(*parent); !madeParent.ok()) return madeParent;
    return makeFolder(path);
}

Result<Folder> makeFolderLike(const std::string& path, const std::string& model) {
    struct stat like {};
    if (const int error = attempt(Kind::Inspect, [&] { return ::stat(model.c_str(), &like); }))
        return failure(error, "examine " + quoted(model));
    // The umask can only take bits away from the mode; the exact bits are set through a handle
    // of the folder made, never through a link that may have taken its place.
    const bool likeModel = S_ISDIR(like.st_mode);
    const mode_t mode = likeModel ? like.st_mode & 07777 : 0777;
    const std::string action = "make folder " + quoted(path);
    if (const int error = attempt(Kind::Change, [&] { return ::mkdir(path.c_str(), mode); }))
        return failure(error, action);
    Descriptor made;
    int error = attempt(Kind::Inspect, [&] {
        return made.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (error == 0 && likeModel)
        error = attempt(Kind::Change, [&] { return ::fchmod(made.fd, mode); });
    if (error == 0) return Folder(path, std::exchange(made.fd, -1));
    const Failure failed = made.fd == -1 ? refusedOpen(error, AT_FDCWD, path, action)
                                         : failure(error, "set mode of " + quoted(path));
    // Only an empty folder goes: the one just made, unless something took its place.
    ::rmdir(path.c_str());
    return failed;
}

Result<SizedFolder> openSized(std::intptr_t at, const std::string& name, const std::string& path) {
    int fd = -1;
    const std::string opened = name.empty() ? "." : name;
    if (const int error = openFolderIn(static_cast<int>(at), opened, fd, Kind::Room))
        return refusedOpen(error, static_cast<int>(at), opened, "open folder " + quoted(path));
    SizedFolder folder{OsHandle(fd), {}};
    std::vector<std::string> names;
    if (Status listed = listNames(fd, Kind::Room, path, names); !listed.ok())
        return listed.failure();
    for (std::string& entry : names) {
        struct stat info {};
        if (const int error = attempt(Kind::Room, [&] {
                return ::fstatat(fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW);
            }))
            return failure(error, "examine " + quoted(path::join(path, entry)));
        const auto size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
        folder.entries.push_back({std::move(entry), size, S_ISDIR(info.st_mode)});
    }
    return folder;
}

Status removeTree(const std::string& path) {
    const auto info = examine(path);
    if (!info.ok()) return info.failure();
    if (!S_ISDIR(info.value().st_mode)) return failure(ENOTDIR, "remove " + quoted(path));
    return removeFolderIn(AT_FDCWD, path, info.value(), path);
}

Status moveInto(const std::string& folder, const std::string& name, const std::string& destination,
                const PartNames& parts) {
    const std::string source = path::join(folder, name);
    const std::string target = path::join(destination, name);
    if (Status allowed = refuseMoveBelowItself(source, destination); !allowed.ok()) return allowed;
    // RENAME_NOREPLACE: a namesake makes the rename fail instead of being replaced.
    const int error = attemptThroughLocks(Kind::Change, [&] {
        return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    });
    if (error == EXDEV) return moveByCopyInto(folder, name, destination, parts);
    if (error != 0) return moveFailure(error, source, destination);
    return {};
}

Status moveAcrossVolumes(const std::string& folder, const std::string& name,
                         const std::string& destination, const PartNames& parts) {
    const std::string source = path::join(folder, name);
    if (Status allowed = refuseMoveBelowItself(source, destination); !allowed.ok()) return allowed;
    return moveByCopyInto(folder, name, destination, parts);
}

Status removeFile(const std::string& path, Kind kind) {
    if (const int error = attemptThroughLocks(kind, [&] { return ::unlink(path.c_str()); }))
        return failure(error, "remove " + quoted(path));
    return {};
}

bool isPassing(const Failure& failure) {
    return failure.code == std::errc::device_or_resource_busy;
}

Status renameFile(const std::string& from, const std::string& to, Kind kind) {
    if (const int error = attemptThroughLocks(kind, [&] {
            return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        }))
        return failure(error, "rename " + quoted(from) + " to " + quoted(to));
    return {};
}

Result<std::uint64_t> fileSize(const std::string& path, Kind kind) {
    struct stat info {};
    if (const int error = attempt(kind, [&] { return ::stat(path.c_str(), &info); }))
        return failure(error, "size of " + quoted(path));
    return static_cast<std::uint64_t>(info.st_size);
}

void OsHandle::close() {
    if (value_ != -1) ::close(static_cast<int>(value_));
    value_ = -1;
}

std::string nameKey(std::string_view name) { return std::string(name); }

Result<InputFile> InputFile::open(const std::string& path, Kind kind, Sharing sharing,
                                  Links links) {
    // O_NONBLOCK: a FIFO with no writer reads as empty instead of holding up the reader.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refused ? O_NOFOLLOW : 0);
    const std::string action = "open " + quoted(path);
    int fd = -1;
    if (const int error = attempt(kind, [&] { return fd = ::open(path.c_str(), flags); })) {
        if (links == Links::refused) return refusedOpen(error, AT_FDCWD, path, action);
        return failure(error, action);
    }
    return InputFile(path, fd, kind, sharing);
}

Result<InputFile> InputFile::reopen() const {
    const int fd = static_cast<int>(handle_.get());
    int duplicate = -1;
    if (const int error =
            attempt(kind_, [&] { return duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }))
        return failure(error, "reopen " + quoted(path_));
    return InputFile(path_, duplicate, kind_, sharing_);
}

Result<FileIdentity> InputFile::identity() const {
    return identityOf(static_cast<int>(handle_.get()), kind_, path_);
}

Result<std::uint64_t> randomNumber() {
    std::uint64_t number = 0;
    if (const int error = attempt(Kind::Inspect, [&] {
            return ::getrandom(&number, sizeof number, 0) == sizeof number ? 0 : -1;
        }))
        return failure(error, "draw a random number");
    return number;
}

Result<std::uint64_t> InputFile::size() const {
    struct stat info {};
    if (const int error =
            attempt(kind_, [&] { return ::fstat(static_cast<int>(handle_.get()), &info); }))
        return failure(error, "examine " + quoted(path_));
    return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t> InputFile::read(char* buffer, std::size_t count) {
    const int fd = static_cast<int>(handle_.get());
    return readFully(kind_, path_, count,
                     [&](std::size_t done) { return ::read(fd, buffer + done, count - done); });
}

Result<std::size_t> InputFile::readAt(std::uint64_t offset, char* buffer, std::size_t count) const {
    const int fd = static_cast<int>(handle_.get());
    return readFully(kind_, path_, count, [&](std::size_t done) {
        return ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    });
}

Result<OutputFile> OutputFile::open(const std::string& path, Kind kind) {
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    if (const int error = attempt(kind, [&] { return fd = ::open(path.c_str(), flags, 0666); }))
        return refusedOpen(error, AT_FDCWD, path, "open " + quoted(path));
    return OutputFile(path, fd, kind);
}

Status OutputFile::write(std::string_view data) {
    if (const int error = writeAll(static_cast<int>(handle_.get()), data, kind_))
        return failure(error, "write " + quoted(path_));
    return {};
}

Status OutputFile::rewind() {
    const int fd = static_cast<int>(handle_.get());
    int error = attempt(kind_, [&] { return ::ftruncate(fd, 0); });
    if (error == 0) error = attempt(kind_, [&] { return ::lseek(fd, 0, SEEK_SET) == -1 ? -1 : 0; });
    if (error != 0) return failure(error, "empty " + quoted(path_));
    return {};
}

Status OutputFile::sync() {
    if (const int error = attempt(kind_, [&] { return ::fsync(static_cast<int>(handle_.get())); }))
        return failure(error, "flush " + quoted(path_));
    return {};
}

Status OutputFile::close() {
    if (!handle_.isOpen()) return {};
    if (const int error = closeReporting(static_cast<int>(handle_.release()), kind_))
        return failure(error, "close " + quoted(path_));
    return {};
}

}  // namespace platform::fs
