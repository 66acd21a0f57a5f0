// The removal of entries and folders by handles: every entry opened relative to its folder's
// handle as itself (a link, not its target) and removed through its own handle.
#include "platform/fs.hpp"

#include "platform/fs_os.hpp"
#include "platform/fs_win32.hpp"
#include "platform/path.hpp"
#include "platform/text_win32.hpp"

#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::fs {
namespace {

using fault::Kind;

// MinGW-w64 declares it only where _WIN32_WINNT is 0x0A000002 or more.
constexpr auto fileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

/// A name that no entry has: that of an entry whose removal is pending.
std::wstring temporaryName() {
    static std::atomic<unsigned> counter{0};
    return L".update-removed-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
}

/// ERROR_SUCCESS where the folder open at `folder` lists no entry, ERROR_DIR_NOT_EMPTY where it
/// lists one (pending deletion, too), or the error of the listing.
DWORD emptiness(HANDLE folder) {
    OsHandle listing;
    std::vector<Listed> entries;
    DWORD code = openListing(folder, listing);
    if (code == ERROR_SUCCESS) code = listIn(listing.get(), entries);
    if (code == ERROR_SUCCESS && !entries.empty()) code = ERROR_DIR_NOT_EMPTY;
    return code;
}

/// Removes the entry open at `handle`, `name` in the folder open at `folder`, whose handle shows
/// `attributes`; `plainFolder` when it is a folder that the removal went into. A file or folder
/// that another program holds open with delete sharing stays until that handle is closed; with
/// POSIX semantics its name goes at once. Where the file system has none (FAT, Windows before 10),
/// the entry is renamed out of the way first, and back again when the removal fails.
Status removeOpened(HANDLE handle, HANDLE folder, const std::wstring& name, DWORD attributes,
                    bool plainFolder, const std::string& path) {
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const auto passes = removalPasses(readOnly, plainFolder);
    const std::string action = "remove " + quoted(path);
    // Without FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE: a read-only file stays.
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                   FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    DWORD code = attemptThroughLocks(
        Kind::Change,
        [&] {
            return SetFileInformationByHandle(handle, fileDispositionInfoEx, &posix, sizeof posix);
        },
        passes);
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED) {
        if (code != ERROR_SUCCESS) return win32Failure(action, code);
        return {};
    }
    // Refused, as Windows refuses a folder that is not empty, before it is renamed out of the way:
    // Wine marks such a folder and never removes it, and loses an entry pending deletion whose
    // folder is renamed before it goes.
    if (plainFolder) {
        code = retry::untilDone<DWORD>(
            Kind::Inspect, [&] { return emptiness(handle); }, passes);
        if (code != ERROR_SUCCESS) return win32Failure(action, code);
    }
    // The read-only flag fails the removal for good: the entry keeps its name.
    const std::wstring temporary = temporaryName();
    if (!readOnly) {
        code = attemptThroughLocks(Kind::Change,
                                   [&] { return renameInto(handle, folder, temporary); });
        if (code != ERROR_SUCCESS) return win32Failure(action, code);
    }
    FILE_DISPOSITION_INFO classic{TRUE};
    code = attemptThroughLocks(
        Kind::Change,
        [&] {
            return SetFileInformationByHandle(handle, FileDispositionInfo, &classic,
                                              sizeof classic);
        },
        passes);
    if (code == ERROR_SUCCESS) return {};
    const Failure failure = win32Failure(action, code);
    if (readOnly || attemptThroughLocks(Kind::Change, [&] {
                        return renameInto(handle, folder, name);
                    }) == ERROR_SUCCESS)
        return failure;
    const std::string renamed = path::withName(path, narrow(temporary));
    return withNote(failure, "; it remains as " + quoted(renamed));
}

/// A folder of a removal: its handle, how its listing showed it, its entries, the next of them
/// to remove, and where its own path ends in the path text of the entry being removed.
struct RemovalLevel {
    OsHandle folder;
    Listed self;
    std::vector<Listed> entries;
    std::size_t next = 0;
    std::size_t pathLength = 0;
};

/// What a removal does with a read-only entry: clears its flag first, as a rename moves a
/// read-only entry (the parts of a move), or stops there, as the removal of a tree does.
enum class ReadOnly { cleared, stops };

/// Opens `entry` of the folder open at `folder` as itself for its removal, checked to be the entry
/// listed, and clears its read-only flag where `readOnly` says so.
Status openForRemoval(HANDLE folder, const Listed& entry, const std::string& path,
                      ReadOnly readOnly, OsHandle& handle, DWORD& attributes) {
    const std::string action = "remove " + quoted(path);
    const bool plainFolder = entry.isPlainFolder();
    const ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES |
                               (plainFolder ? FILE_LIST_DIRECTORY : 0) |
                               (readOnly == ReadOnly::cleared ? FILE_WRITE_ATTRIBUTES : 0);
    AsListed listed{entry};
    const DWORD code =
        openEntry(Kind::Change, Hook::throughLocks, folder, entry.name, access, FILE_OPEN,
                  plainFolder ? FILE_DIRECTORY_FILE : 0, handle, shareAll, &listed);
    if (code != ERROR_SUCCESS) {
        if (!handle.isOpen()) return win32Failure(action, code);
        if (code == ERROR_NOT_A_REPARSE_POINT) return linkFailure(action);
        if (code == ERROR_FILE_INVALID) return replacedFailure(action);
        return win32Failure("examine " + quoted(path), code);
    }
    attributes = listed.attributes;
    if (readOnly == ReadOnly::stops || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return {};
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (const DWORD code = attemptThroughLocks(Kind::Change, [&] {
            return SetFileInformationByHandle(handle.get(), FileBasicInfo, &writable,
                                              sizeof writable);
        }))
        return win32Failure("set attributes of " + quoted(path), code);
    attributes = writable.FileAttributes;
    return {};
}

/// Removes `top`, an entry of the folder open at `root` that its path `path` shows, with all it
/// holds: depth first in listing order, the folder itself last, each read-only entry as `readOnly`
/// says. The path names entries in failure texts only, so the depth has no limit.
Status removeBelow(HANDLE root, Listed top, std::string path, ReadOnly readOnly) {
    std::vector<RemovalLevel> levels;
    HANDLE folder = root;
    const Listed* entry = &top;
    for (;;) {
        if (entry != nullptr) {
            OsHandle handle;
            DWORD attributes = 0;
            if (Status opened = openForRemoval(folder, *entry, path, readOnly, handle, attributes);
                !opened.ok())
                return opened;
            if (entry->isPlainFolder()) {
                RemovalLevel level{std::move(handle), *entry, {}, 0, path.size()};
                level.self.attributes = attributes;
                if (const DWORD code = listIn(level.folder.get(), level.entries))
                    return win32Failure("list " + quoted(path), code);
                levels.push_back(std::move(level));
            } else if (Status removed =
                           removeOpened(handle.get(), folder, entry->name, attributes, false, path);
                       !removed.ok()) {
                return removed;
            }
        }
        if (levels.empty()) return {};
        RemovalLevel& level = levels.back();
        path.resize(level.pathLength);
        if (level.next < level.entries.size()) {
            folder = level.folder.get();
            entry = &level.entries[level.next++];
            path.append(1, path::separator()).append(narrow(entry->name));
            continue;
        }
        RemovalLevel done = std::move(level);
        levels.pop_back();
        folder = levels.empty() ? root : levels.back().folder.get();
        if (Status removed = removeOpened(done.folder.get(), folder, done.self.name,
                                          done.self.attributes, true, path);
            !removed.ok())
            return removed;
        if (levels.empty()) return {};
        entry = nullptr;
    }
}

}  // namespace

Status Folder::removeEntry(const std::string& name) const {
    const HANDLE folder = handle_.get();
    const std::string path = path::join(path_, name);
    Listed entry;
    if (const DWORD code = findListed(folder, widen(name), entry))
        return win32Failure("remove " + quoted(path), code);
    return removeBelow(folder, std::move(entry), path, ReadOnly::cleared);
}

Status Folder::removeContents() const {
    const HANDLE folder = handle_.get();
    OsHandle listing;
    std::vector<Listed> entries;
    DWORD code = openListing(folder, listing);
    if (code == ERROR_SUCCESS) code = listIn(listing.get(), entries);
    if (code != ERROR_SUCCESS) return win32Failure("list " + quoted(path_), code);
    for (Listed& entry : entries) {
        const std::string path = path::join(path_, narrow(entry.name));
        if (Status removed = removeBelow(folder, std::move(entry), path, ReadOnly::stops);
            !removed.ok())
            return removed;
    }
    return {};
}

Status removeFolder(Folder folder) {
    if (Status emptied = folder.removeContents(); !emptied.ok()) return emptied;
    const std::string& path = folder.path();
    const std::string action = "remove " + quoted(path);
    const Result<FileIdentity> held = folder.identity();
    if (!held.ok()) return held.failure();
    // Held without delete sharing, the folder can't be opened for its removal while its own handle
    // is open; from here on the identity tells it from whatever may come to stand at its name.
    folder.handle_.reset();
    const std::string longForm = narrow(widenPath(path));
    const path::NameSplit split = path::splitAtName(longForm);
    // A volume's root folder is no entry of a folder, and is never removed.
    if (split.name.empty()) return win32Failure(action, ERROR_ACCESS_DENIED);
    const std::wstring name = widen(split.name);
    OsHandle holder;
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return openPath(widen(split.folder), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, holder);
        }))
        return win32Failure(action, code);
    OsHandle standing;
    if (const DWORD code =
            openEntry(Kind::Change, Hook::throughLocks, holder.get(), name,
                      DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE, standing))
        return win32Failure(action, code);
    BY_HANDLE_FILE_INFORMATION found{};
    if (const DWORD code = attempt(
            Kind::Inspect, [&] { return GetFileInformationByHandle(standing.get(), &found); }))
        return win32Failure("examine " + quoted(path), code);
    if (!(identityIn(found) == held.value())) return anotherFolderFailure(action);
    return removeOpened(standing.get(), holder.get(), name, found.dwFileAttributes, true, path);
}

}  // namespace platform::fs
