// The removal of a tree by handles: every entry opened relative to its folder's handle as itself
// (a link, not its target) and removed through its own handle.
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
    OwnedHandle folder;
    Listed self;
    std::vector<Listed> entries;
    std::size_t next = 0;
    std::size_t pathLength = 0;
};

/// Opens `entry` of the folder open at `folder` as itself for its removal, and checks that it is
/// the entry listed: a handle that shows another entry, or no link where a link was listed (Wine
/// opens a link's target whatever the flags), fails.
Status openListed(HANDLE folder, const Listed& entry, const std::string& path, OwnedHandle& handle,
                  DWORD& attributes) {
    const std::string action = "remove " + quoted(path);
    const bool plainFolder = entry.isPlainFolder();
    const ACCESS_MASK access =
        DELETE | FILE_READ_ATTRIBUTES | (plainFolder ? FILE_LIST_DIRECTORY : 0);
    const ULONG options = FILE_OPEN_REPARSE_POINT | (plainFolder ? FILE_DIRECTORY_FILE : 0);
    if (const DWORD code = attemptThroughLocks(Kind::Change, [&] {
            return openRelative(folder, entry.name, access, FILE_OPEN, options, handle);
        }))
        return win32Failure(action, code);
    FILE_ATTRIBUTE_TAG_INFO shown{};
    BY_HANDLE_FILE_INFORMATION identity{};
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &shown,
                                                sizeof shown) &&
                   GetFileInformationByHandle(handle.get(), &identity);
        }))
        return win32Failure("examine " + quoted(path), code);
    const bool link = isLink(shown.FileAttributes, shown.ReparseTag);
    if (entry.isLink() && !link) return linkFailure(action);
    const LONGLONG id =
        static_cast<LONGLONG>((ULONGLONG{identity.nFileIndexHigh} << 32) | identity.nFileIndexLow);
    const bool idListed = entry.id != 0 && entry.id != -1;
    const bool folderNow = (shown.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
    if ((idListed && id != entry.id) || folderNow != plainFolder) return replacedFailure(action);
    attributes = shown.FileAttributes;
    return {};
}

/// Removes `top`, an entry of the folder open at `root` that its path `path` shows, with all it
/// holds: depth first in listing order, the folder itself last. The path names entries in failure
/// texts only, so the depth has no limit.
Status removeBelow(HANDLE root, Listed top, std::string path) {
    std::vector<RemovalLevel> levels;
    HANDLE folder = root;
    const Listed* entry = &top;
    for (;;) {
        if (entry != nullptr) {
            OwnedHandle handle;
            DWORD attributes = 0;
            if (Status opened = openListed(folder, *entry, path, handle, attributes); !opened.ok())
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

Status removeTree(const std::string& path) {
    const std::string action = "remove " + quoted(path);
    const std::wstring wide = widenPath(path);
    Listed top;
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            top.attributes = GetFileAttributesW(wide.c_str());
            return top.attributes != INVALID_FILE_ATTRIBUTES;
        }))
        return win32Failure(action, code);
    if ((top.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return win32Failure(action, ERROR_DIRECTORY);
    if ((top.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) top.tag = reparseTagAt(wide);
    const std::string longForm = narrow(wide);
    const path::NameSplit split = path::splitAtName(longForm);
    // A volume's root folder is no entry of a folder, and is never removed.
    if (split.name.empty()) return win32Failure(action, ERROR_ACCESS_DENIED);
    top.name = widen(split.name);
    // The folders that hold it are taken as the system resolves them.
    OwnedHandle holder;
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return openPath(widen(split.folder), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, holder);
        }))
        return win32Failure(action, code);
    return removeBelow(holder.get(), std::move(top), path);
}

}  // namespace platform::fs
