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
        const dirent* entry = uncounted::nextEntry(folder);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    uncounted::closeListing(folder);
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

/// The entry `name` of the folder open at `at`, links not followed; `path` names it in failure
/// texts.
Result<struct stat> examineIn(int at, const std::string& name, const std::string& path) {
    struct stat info {};
    if (const int error = attempt(
            Kind::Inspect, [&] { return ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); }))
        return failure(error, "examine " + quoted(path));
    return info;
}

/// Whether two examinations show the same entry.
bool sameEntry(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

/// Opens and lists the folder `name` of the folder open at `at`, which examining it relative to
/// `at` found to be `examined`; `path` names it in failure texts. Fails when something else took
/// its place in between: a link (linkFailure()), a file, or another folder.
Result<RemovalLevel> openForRemoval(int at, const std::string& name, const struct stat& examined,
                                    const std::string& path) {
    const std::string action = "remove " + quoted(path);
    RemovalLevel level{OsHandle(), {}, 0, path.size()};
    if (const int error = openFolderIn(at, name, level.folder))
        return refusedOpen(error, at, name, action);
    const int fd = level.folder.get();
    struct stat opened {};
    if (const int error = attempt(Kind::Inspect, [&] { return ::fstat(fd, &opened); }))
        return failure(error, "examine " + quoted(path));
    if (!sameEntry(opened, examined)) return replacedFailure(action);
    if (Status listed = listNames(fd, Kind::Inspect, path, level.names); !listed.ok())
        return listed.failure();
    return level;
}

/// Removes the folder `name` of the folder open at `at` (AT_FDCWD: `name` is a path), examined
/// there as `examined`, with all it holds, depth first in listing order, the folder itself last
/// unless `itself` is false. Every entry is examined,
/// opened and removed by its name relative to its folder's descriptor, never through a link, so
/// that no path is resolved again and a link put in place of a folder meanwhile is never entered;
/// `path` names the folder in failure texts only, which is why the depth has no limit but the
/// number of open files.
Status removeFolderIn(int at, const std::string& name, const struct stat& examined,
                      std::string path, bool itself = true) {
    std::vector<RemovalLevel> levels;
    Result<RemovalLevel> first = openForRemoval(at, name, examined, path);
    if (!first.ok()) return first.failure();
    levels.push_back(std::move(first.value()));
    while (!levels.empty()) {
        RemovalLevel& level = levels.back();
        path.resize(level.pathLength);
        const int fd = level.folder.get();
        if (level.next < level.names.size()) {
            const std::string& entry = level.names[level.next++];
            path.append(1, path::separator()).append(entry);
            const auto info = examineIn(fd, entry, path);
            if (!info.ok()) return info.failure();
            if (S_ISDIR(info.value().st_mode)) {
                Result<RemovalLevel> inner = openForRemoval(fd, entry, info.value(), path);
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
        if (levels.empty() && !itself) return {};
        const int parent = levels.empty() ? at : levels.back().folder.get();
        const std::string& own =
            levels.empty() ? name : levels.back().names[levels.back().next - 1];
        if (const int error = attemptThroughLocks(
                Kind::Change, [&] { return ::unlinkat(parent, own.c_str(), AT_REMOVEDIR); }))
            return failure(error, "remove " + quoted(path));
    }
    return {};
}

/// Removes the entry `name` of the folder open at `at`: a file or a link by unlinkat(), a folder
/// as removeFolderIn() removes it.
Status removeEntryIn(int at, const std::string& name, const std::string& path) {
    const auto info = examineIn(at, name, path);
    if (!info.ok()) return info.failure();
    if (S_ISDIR(info.value().st_mode)) return removeFolderIn(at, name, info.value(), path);
    if (const int error =
            attemptThroughLocks(Kind::Change, [&] { return ::unlinkat(at, name.c_str(), 0); }))
        return failure(error, "remove " + quoted(path));
    return {};
}

/// Whether the folder open at `fd` is the folder `entry` or lies below it: its enclosing folders
/// are opened one above the other ("..") up to the root, each compared with `entry`.
Result<bool> isWithin(int fd, const struct stat& entry, const std::string& path) {
    struct stat info {};
    if (const int error = attempt(Kind::Inspect, [&] { return ::fstat(fd, &info); }))
        return failure(error, "examine " + quoted(path));
    OsHandle level;
    for (;;) {
        if (sameEntry(info, entry)) return true;
        OsHandle above;
        if (const int error = openFolderIn(level.isOpen() ? level.get() : fd, "..", above))
            return failure(error, "examine " + quoted(path));
        struct stat aboveInfo {};
        if (const int error =
                attempt(Kind::Inspect, [&] { return ::fstat(above.get(), &aboveInfo); }))
            return failure(error, "examine " + quoted(path));
        // The root is its own enclosing folder.
        if (sameEntry(aboveInfo, info)) return false;
        level = std::move(above);
        info = aboveInfo;
    }
}

/// Gives the entry open at `fd`, `path`, the mode and times of `like`.
Status setModeAndTimes(int fd, const std::string& path, const struct stat& like) {
    if (const int error =
            attemptThroughLocks(Kind::Change, [&] { return ::fchmod(fd, like.st_mode & 07777); }))
        return failure(error, "set mode of " + quoted(path));
    const timespec times[2] = {like.st_atim, like.st_mtim};
    if (const int error = attemptThroughLocks(Kind::Change, [&] { return ::futimens(fd, times); }))
        return failure(error, "set times of " + quoted(path));
    return {};
}

/// Where an entry of a copy comes from and goes to: its name in the folders open at `from` and
/// `into`, and the paths that name the two in failure texts.
struct CopyPlace {
    int from;
    const std::string& name;
    std::string source;
    int into;
    const std::string& copyName;
    std::string copy;
};

Status copyEntry(const CopyPlace& place, bool& made);

Status copyFolder(const CopyPlace& place, const struct stat& info, bool& made) {
    // Owner-writable until filled: a read-only folder gets its mode last.
    if (const int error = attemptThroughLocks(
            Kind::Change, [&] { return ::mkdirat(place.into, place.copyName.c_str(), 0700); }))
        return failure(error, "make folder " + quoted(place.copy));
    made = true;
    OsHandle source;
    if (const int error = openFolderIn(place.from, place.name, source))
        return refusedOpen(error, place.from, place.name, "open folder " + quoted(place.source));
    OsHandle copy;
    if (const int error = openFolderIn(place.into, place.copyName, copy, Kind::Change))
        return refusedOpen(error, place.into, place.copyName, "open folder " + quoted(place.copy));
    std::vector<std::string> names;
    if (Status listed = listNames(source.get(), Kind::Inspect, place.source, names); !listed.ok())
        return listed;
    for (const std::string& name : names) {
        bool madeEntry = false;  // what an entry leaves goes with its folder
        const CopyPlace inner{source.get(), name, path::join(place.source, name),
                              copy.get(),   name, path::join(place.copy, name)};
        if (Status copied = copyEntry(inner, madeEntry); !copied.ok()) return copied;
    }
    // Adding the entries changed the folder's times; they are set after them.
    return setModeAndTimes(copy.get(), place.copy, info);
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

Status copyFile(const CopyPlace& place, const struct stat& info, bool& made) {
    OsHandle input;
    if (const int error = attempt(Kind::Inspect, [&] {
            input.reset(
                ::openat(place.from, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            return input.get();
        }))
        return refusedOpen(error, place.from, place.name, "open " + quoted(place.source));
    OsHandle output;
    if (const int error = attemptThroughLocks(Kind::Change, [&] {
            output.reset(::openat(place.into, place.copyName.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            return output.get();
        }))
        return failure(error, "make file " + quoted(place.copy));
    made = true;
    if (Status copied = copyContents(place.source, input.get(), place.copy, output.get());
        !copied.ok())
        return copied;
    if (Status set = setModeAndTimes(output.get(), place.copy, info); !set.ok()) return set;
    if (const int error = closeReporting(output.release(), Kind::Change))
        return failure(error, "close " + quoted(place.copy));
    return {};
}

Status copyLink(const CopyPlace& place, const struct stat& info, bool& made) {
    char target[PATH_MAX];
    ssize_t length = 0;
    if (const int error = attempt(Kind::Inspect, [&] {
            return length = ::readlinkat(place.from, place.name.c_str(), target, sizeof target);
        }))
        return failure(error, "read link " + quoted(place.source));
    if (static_cast<std::size_t>(length) == sizeof target)
        return failure(ENAMETOOLONG, "read link " + quoted(place.source));
    const std::string linkTarget(target, static_cast<std::size_t>(length));
    if (const int error = attemptThroughLocks(Kind::Change, [&] {
            return ::symlinkat(linkTarget.c_str(), place.into, place.copyName.c_str());
        }))
        return failure(error, "make link " + quoted(place.copy));
    made = true;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (const int error = attemptThroughLocks(Kind::Change, [&] {
            return ::utimensat(place.into, place.copyName.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }))
        return failure(error, "set times of " + quoted(place.copy));
    return {};
}

/// Copies the entry `place.name` of its folder to `place.copyName` in the other, where nothing may
/// stand yet: a folder with all it holds, links as links, files with their contents, each with
/// its mode and times. Every entry is examined, opened and made relative to its folder's
/// descriptor, never through a link. `made` turns true once something stands at the copy's name.
Status copyEntry(const CopyPlace& place, bool& made) {
    const auto info = examineIn(place.from, place.name, place.source);
    if (!info.ok()) return info.failure();
    const mode_t mode = info.value().st_mode;
    if (S_ISDIR(mode)) return copyFolder(place, info.value(), made);
    if (S_ISLNK(mode)) return copyLink(place, info.value(), made);
    if (S_ISREG(mode)) return copyFile(place, info.value(), made);
    return failure(ENOTSUP, "copy " + quoted(place.source));
}

/// A move by copy between the folders open at two descriptors.
class HeldCopyingMove final : public CopyingMove {
  public:
    explicit HeldCopyingMove(const CopyPlace& place) : place_(place) {}

    Status copy(bool& made) const override { return copyEntry(place_, made); }

  private:
    const CopyPlace& place_;
};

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
    OsHandle made;
    int error = attempt(Kind::Inspect, [&] {
        made.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return made.get();
    });
    if (error == 0 && likeModel)
        error = attempt(Kind::Change, [&] { return ::fchmod(made.get(), mode); });
    if (error == 0) return Folder(path, made.release());
    const Failure failed = !made.isOpen() ? refusedOpen(error, AT_FDCWD, path, action)
                                          : failure(error, "set mode of " + quoted(path));
    // Only an empty folder goes: the one just made, unless something took its place.
    uncounted::removeFolderJustMade(path);
    return failed;
}

Result<SizedFolder> openSized(NativeHandle at, const std::string& name, const std::string& path) {
    const std::string opened = name.empty() ? "." : name;
    SizedFolder folder;
    if (const int error = openFolderIn(at, opened, folder.handle, Kind::Room))
        return refusedOpen(error, at, opened, "open folder " + quoted(path));
    const int fd = folder.handle.get();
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

Status moveAcrossVolumes(const Folder& from, const std::string& name, const Folder& into,
                         const PartNames& parts) {
    const int source = from.handle_.get();
    const int destination = into.handle_.get();
    const std::string sourcePath = path::join(from.path(), name);
    const auto info = examineIn(source, name, sourcePath);
    if (!info.ok()) return info.failure();
    if (S_ISDIR(info.value().st_mode)) {
        const Result<bool> within = isWithin(destination, info.value(), into.path());
        if (!within.ok()) return within.failure();
        if (within.value()) return moveFailure(EINVAL, sourcePath, into.path());
    }
    // A rename across volumes may fail so before it has looked for a namesake.
    const std::string targetPath = path::join(into.path(), name);
    const auto namesake = examineIn(destination, name, targetPath);
    if (namesake.ok())
        return failure(EEXIST, "copy " + quoted(sourcePath) + " to " + quoted(targetPath));
    if (namesake.failure().code != std::errc::no_such_file_or_directory) return namesake.failure();
    const std::string copyName = parts.copying(name);
    const CopyPlace place{source,      name,     sourcePath,
                          destination, copyName, path::join(into.path(), copyName)};
    return moveByCopy(HeldCopyingMove(place), from, name, into, parts);
}

Status Folder::rename(const std::string& from, const std::string& to,
                      retry::Allowance* waits) const {
    const int fd = handle_.get();
    // RENAME_NOREPLACE: a namesake makes the rename fail instead of being replaced.
    if (const int error = attemptThroughLocks(
            Kind::Change,
            [&] { return ::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE); },
            waits))
        return failure(error, "rename " + quoted(path::join(path_, from)) + " to " +
                                  quoted(path::join(path_, to)));
    return {};
}

Status Folder::removeEntry(const std::string& name) const {
    return removeEntryIn(handle_.get(), name, path::join(path_, name));
}

Status Folder::removeContents() const {
    const int fd = handle_.get();
    const auto info = examineIn(fd, ".", path_);
    if (!info.ok()) return info.failure();
    return removeFolderIn(fd, ".", info.value(), path_, false);
}

Status removeFolder(Folder folder) {
    if (Status emptied = folder.removeContents(); !emptied.ok()) return emptied;
    const std::string& path = folder.path();
    const std::string action = "remove " + quoted(path);
    OsHandle standing;
    if (const int error = openFolderIn(AT_FDCWD, path, standing))
        return refusedOpen(error, AT_FDCWD, path, action);
    const auto held = folder.identity();
    if (!held.ok()) return held.failure();
    const auto found = identityOf(standing.get(), Kind::Inspect, path);
    if (!found.ok()) return found.failure();
    if (!(held.value() == found.value())) return anotherFolderFailure(action);
    // Only an empty folder is removed by name: whatever took the name since holds nothing.
    return removeEmptyFolder(path, Waits::throughLocks);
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

void OsHandle::reset(NativeHandle value) {
    if (value_ != noHandle) uncounted::close(value_);
    value_ = value;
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
    const int fd = handle_.get();
    int duplicate = -1;
    if (const int error =
            attempt(kind_, [&] { return duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }))
        return failure(error, "reopen " + quoted(path_));
    return InputFile(path_, duplicate, kind_, sharing_);
}

Result<FileIdentity> InputFile::identity() const { return identityOf(handle_.get(), kind_, path_); }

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
    if (const int error = attempt(kind_, [&] { return ::fstat(handle_.get(), &info); }))
        return failure(error, "examine " + quoted(path_));
    return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
    const int fd = handle_.get();
    return readFully(kind_, path_, buffer.size(), [&](std::size_t done) {
        const std::span<char> rest = buffer.subspan(done);
        return ::read(fd, rest.data(), rest.size());
    });
}

Result<std::size_t> InputFile::readAt(std::uint64_t offset, std::span<char> buffer) const {
    const int fd = handle_.get();
    return readFully(kind_, path_, buffer.size(), [&](std::size_t done) {
        const std::span<char> rest = buffer.subspan(done);
        return ::pread(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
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
    if (const int error = writeAll(handle_.get(), data, kind_))
        return failure(error, "write " + quoted(path_));
    return {};
}

Status OutputFile::rewind() {
    const int fd = handle_.get();
    int error = attempt(kind_, [&] { return ::ftruncate(fd, 0); });
    if (error == 0) error = attempt(kind_, [&] { return ::lseek(fd, 0, SEEK_SET) == -1 ? -1 : 0; });
    if (error != 0) return failure(error, "empty " + quoted(path_));
    return {};
}

Status OutputFile::sync() {
    if (const int error = attempt(kind_, [&] { return ::fsync(handle_.get()); }))
        return failure(error, "flush " + quoted(path_));
    return {};
}

Status OutputFile::close() {
    if (!handle_.isOpen()) return {};
    if (const int error = closeReporting(handle_.release(), kind_))
        return failure(error, "close " + quoted(path_));
    return {};
}

}  // namespace platform::fs
