#include "platform/fs.hpp"

#include "platform/fs_os.hpp"
#include "platform/fs_win32.hpp"
#include "platform/path.hpp"
#include "platform/security_win32.hpp"
#include "platform/text_win32.hpp"

#include <aclapi.h>
#include <bcrypt.h>
#include <winternl.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::fs {
namespace {

using fault::Kind;

struct SearchCloser {
    void operator()(HANDLE search) const { FindClose(search); }
};
using OwnedSearch = std::unique_ptr<void, SearchCloser>;

std::wstring childPath(const std::wstring& folder, std::wstring_view name) {
    // A root's "\\?\" form ends in "\", and that form takes no doubled separator.
    const bool endsInSeparator = !folder.empty() && folder.back() == L'\\';
    return folder + (endsInSeparator ? L"" : L"\\") + std::wstring(name);
}

/// A path both as the caller's text, for failure texts, and in the form Win32 calls take.
struct Place {
    std::string text;
    std::wstring wide;

    explicit Place(const std::string& path) : text(path), wide(widenPath(path)) {}
    Place(std::string text, std::wstring wide) : text(std::move(text)), wide(std::move(wide)) {}

    Place child(const std::wstring& name) const {
        return Place(path::join(text, narrow(name)), childPath(wide, name));
    }
};

/// An entry as a listing or an attribute query shows it.
struct Entry {
    std::wstring name;
    DWORD attributes = 0;
    FILETIME accessTime{};
    FILETIME writeTime{};

    bool isFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    DWORD tag = 0;  // the reparse tag of a reparse point

    // Junctions, symbolic links and other name surrogates are never entered.
    bool isLink() const { return fs::isLink(attributes, tag); }
    bool isReparsePoint() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    bool isPlainFolder() const { return isFolder() && !isLink(); }
};

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

DWORD inspect(const Place& place, Entry& entry) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const DWORD code = attempt(Kind::Inspect, [&] {
        return GetFileAttributesExW(place.wide.c_str(), GetFileExInfoStandard, &data);
    });
    if (code == ERROR_SUCCESS) {
        entry = Entry{L"", data.dwFileAttributes, data.ftLastAccessTime, data.ftLastWriteTime};
        if (entry.isReparsePoint()) entry.tag = reparseTagAt(place.wide);
    }
    return code;
}

/// The folder's entries in the file system's order, "." and ".." left out.
DWORD listEntries(const Place& folder, std::vector<Entry>& entries) {
    WIN32_FIND_DATAW data;
    HANDLE search = INVALID_HANDLE_VALUE;
    DWORD code = attempt(Kind::Inspect, [&] {
        search = FindFirstFileExW(childPath(folder.wide, L"*").c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        return search != INVALID_HANDLE_VALUE;
    });
    if (code != ERROR_SUCCESS) {
        const DWORD attributes = GetFileAttributesW(folder.wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return code;
        // Wine reports a file here as an invalid name.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
        // A drive's root holds no "." and "..": empty, it matches nothing.
        return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : code;
    }
    const OwnedSearch closer(search);
    entries.clear();
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back(Entry{std::wstring(name), data.dwFileAttributes,
                                    data.ftLastAccessTime, data.ftLastWriteTime, tagOf(data)});
    } while (FindNextFileW(search, &data));
    code = GetLastError();
    return code == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : code;
}

Failure listFailure(const Place& folder, DWORD code) {
    return win32Failure("list " + quoted(folder.text), code);
}

/// Removes the entry itself, its read-only flag cleared: a file, a link, or a folder that has been
/// emptied.
DWORD removeItself(const Place& place, const Entry& entry) {
    const auto passes = removalPasses(false, entry.isPlainFolder());
    return attemptThroughLocks(
        Kind::Change,
        [&] {
            return entry.isFolder() ? RemoveDirectoryW(place.wide.c_str())
                                    : DeleteFileW(place.wide.c_str());
        },
        passes);
}

/// The attributes that SetFileAttributesW sets.
constexpr DWORD settableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_TEMPORARY;

/// Gives the entry at `wide` those of `attributes` that can be set.
bool setAttributes(const std::wstring& wide, DWORD attributes) {
    const DWORD kept = attributes & settableAttributes;
    return SetFileAttributesW(wide.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
}

/// Clears the read-only flag, which keeps a file (and on Windows a folder) from being removed.
DWORD clearReadOnly(const Place& place, const Entry& entry) {
    return attemptThroughLocks(Kind::Change, [&] {
        return setAttributes(place.wide, entry.attributes & ~FILE_ATTRIBUTE_READONLY);
    });
}

/// Removes a part of a move by copy (removePartOfMove()): a folder with all it holds, depth first
/// in listing order, a link as a link, a file, each with its read-only flag cleared first.
Status removeEntry(const Place& place, const Entry& entry) {
    if ((entry.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        if (const DWORD code = clearReadOnly(place, entry))
            return win32Failure("set attributes of " + quoted(place.text), code);
    }
    if (entry.isPlainFolder()) {
        std::vector<Entry> entries;
        if (const DWORD code = listEntries(place, entries)) return listFailure(place, code);
        for (const Entry& inner : entries) {
            const Status removed = removeEntry(place.child(inner.name), inner);
            if (!removed.ok()) return removed;
        }
    }
    if (const DWORD code = removeItself(place, entry))
        return win32Failure("remove " + quoted(place.text), code);
    return {};
}

/// Gives the entry at `place` the access and modification times that `entry` shows.
Status setTimes(const Place& place, const Entry& entry) {
    const std::string action = "set times of " + quoted(place.text);
    OwnedHandle handle;
    DWORD code = attemptThroughLocks(Kind::Change, [&] {
        return openPath(place.wide, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, asItself, handle);
    });
    if (code == ERROR_SUCCESS) {
        code = attempt(Kind::Change, [&] {
            return SetFileTime(handle.get(), nullptr, &entry.accessTime, &entry.writeTime);
        });
    }
    if (code != ERROR_SUCCESS) return win32Failure(action, code);
    return {};
}

/// Makes a folder link at `to` with the reparse data of the one at `from`: a junction or a
/// symbolic link alike, pointing where the original points.
Status copyFolderLink(const Place& from, const Place& to) {
    const std::string action = "copy link " + quoted(from.text) + " to " + quoted(to.text);
    std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    OwnedHandle source;
    DWORD code = attempt(Kind::Inspect, [&] {
        return openPath(from.wide, FILE_READ_ATTRIBUTES, OPEN_EXISTING, asItself, source);
    });
    if (code == ERROR_SUCCESS) {
        code = attempt(Kind::Inspect, [&] {
            return DeviceIoControl(source.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                   static_cast<DWORD>(data.size()), &size, nullptr);
        });
    }
    if (code == ERROR_SUCCESS)
        code = attemptThroughLocks(Kind::Change,
                                   [&] { return CreateDirectoryW(to.wide.c_str(), nullptr); });
    if (code != ERROR_SUCCESS) return win32Failure(action, code);
    OwnedHandle link;
    code = attemptThroughLocks(Kind::Change, [&] {
        return openPath(to.wide, GENERIC_WRITE, OPEN_EXISTING, asItself, link);
    });
    if (code == ERROR_SUCCESS) {
        code = attempt(Kind::Change, [&] {
            DWORD unused = 0;
            return DeviceIoControl(link.get(), FSCTL_SET_REPARSE_POINT, data.data(), size, nullptr,
                                   0, &unused, nullptr);
        });
    }
    if (code == ERROR_SUCCESS) return {};
    link.reset();
    // The folder made for the link is empty; nothing but this step made it.
    RemoveDirectoryW(to.wide.c_str());
    return win32Failure(action, code);
}

/// Copies the file at `from` to `to`, where nothing stands. On failure what the copy wrote is
/// removed, unless the failure is that the target stood there after all; `partialLeft` tells
/// when that removal failed. False with the last error set on failure.
bool copyFile(const Place& from, const Place& to, bool& partialLeft) {
    if (CopyFileExW(from.wide.c_str(), to.wide.c_str(), nullptr, nullptr, nullptr,
                    COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS))
        return true;
    const DWORD code = GetLastError();
    // Wine's CopyFileExW leaves a partial file behind, read-only when its source is, and
    // Windows documents nothing either way.
    const DWORD attributes = GetFileAttributesW(to.wide.c_str());
    const bool partial = code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS &&
                         attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (partial) {
        SetFileAttributesW(to.wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        partialLeft = !DeleteFileW(to.wide.c_str());
    }
    SetLastError(code);
    return false;
}

/// Makes the copy of an entry at `to`, where nothing stands: a file with its contents and
/// attributes, a folder empty with the original's attributes, a link as a link. On failure
/// nothing was made, unless the failure says that a partial copy remains.
Status makeCopy(const Place& from, const Place& to, const Entry& entry) {
    if (entry.isFolder() && entry.isLink()) return copyFolderLink(from, to);
    bool partialLeft = false;
    const DWORD code = attemptThroughLocks(
        Kind::Change,
        [&]() -> bool {
            // A folder that is a reparse point of another tag (a cloud placeholder, say) is
            // copied as a plain folder: its template would carry the reparse data along.
            if (entry.isFolder() && entry.isReparsePoint())
                return CreateDirectoryW(to.wide.c_str(), nullptr) &&
                       setAttributes(to.wide, entry.attributes);
            if (entry.isFolder())
                return CreateDirectoryExW(from.wide.c_str(), to.wide.c_str(), nullptr);
            return copyFile(from, to, partialLeft);
        },
        // A partial copy that stays would stand in the way of every further attempt.
        [&](DWORD failed) { return !partialLeft && passesByItself(failed); });
    if (code == ERROR_SUCCESS) return {};
    const Failure failure =
        win32Failure("copy " + quoted(from.text) + " to " + quoted(to.text), code);
    if (partialLeft) return withNote(failure, "; the partial copy " + quoted(to.text) + " remains");
    return failure;
}

Status copyEntry(const Place& from, const Place& to, const Entry& entry);

/// Completes a copy that makeCopy() began: a folder's entries, then the times, which copying the
/// entries would otherwise change.
Status fillCopy(const Place& from, const Place& to, const Entry& entry) {
    if (entry.isLink()) return {};
    if (entry.isFolder()) {
        std::vector<Entry> entries;
        if (const DWORD code = listEntries(from, entries)) return listFailure(from, code);
        for (const Entry& inner : entries) {
            const Status copied = copyEntry(from.child(inner.name), to.child(inner.name), inner);
            if (!copied.ok()) return copied;
        }
    }
    return setTimes(to, entry);
}

Status copyEntry(const Place& from, const Place& to, const Entry& entry) {
    const Status made = makeCopy(from, to, entry);
    return made.ok() ? fillCopy(from, to, entry) : made;
}

/// A move by copy between two places, over the source's attributes and times as they were
/// examined before the copy.
class EntryCopyingMove final : public CopyingMove {
  public:
    EntryCopyingMove(const Place& source, const Place& copy, const Entry& entry)
        : source_(source), copy_(copy), entry_(entry) {}

    Status copy(bool& made) const override {
        if (Status copied = makeCopy(source_, copy_, entry_); !copied.ok()) return copied;
        made = true;
        return fillCopy(source_, copy_, entry_);
    }

  private:
    const Place& source_;
    const Place& copy_;
    const Entry& entry_;
};

/// A move for a rename that can't cross volumes: by copy and removal (moveByCopy()), once the
/// source is examined and the target's name is known to be free. A rename across volumes may
/// fail so before it has looked for a namesake.
Status moveByCopyInto(const std::string& folder, const std::string& name,
                      const std::string& destination, const Place& source, const Place& target,
                      const PartNames& parts) {
    Entry entry;
    if (const DWORD code = inspect(source, entry))
        return win32Failure("examine " + quoted(source.text), code);
    Entry namesake;
    const DWORD lookup = inspect(target, namesake);
    if (lookup == ERROR_SUCCESS) {
        return win32Failure("copy " + quoted(source.text) + " to " + quoted(target.text),
                            ERROR_ALREADY_EXISTS);
    }
    if (!isMissing(lookup)) return win32Failure("examine " + quoted(target.text), lookup);
    const Place copy(path::join(destination, parts.copying(name)));
    return moveByCopy(EntryCopyingMove(source, copy, entry), folder, name, destination, parts);
}

DWORD makeFolderAt(const std::wstring& wide) {
    return attempt(Kind::Change, [&] { return CreateDirectoryW(wide.c_str(), nullptr); });
}

/// Makes the folder at `path` and the enclosing folders by its text that are missing.
DWORD makeFoldersAt(const std::string& path) {
    const std::wstring wide = widenPath(path);
    DWORD code = makeFolderAt(wide);
    if (code == ERROR_PATH_NOT_FOUND) {
        if (const std::optional<std::string> parent = path::enclosingFolder(path)) {
            code = makeFoldersAt(*parent);
            if (code == ERROR_SUCCESS) code = makeFolderAt(wide);
        }
    }
    if (code != ERROR_ALREADY_EXISTS) return code;
    // A folder, or a link to one, is what the caller wants there.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return folder ? ERROR_SUCCESS : code;
}

Failure moveFailure(DWORD code, const Place& source, const std::string& destination) {
    return win32Failure("move " + quoted(source.text) + " into " + quoted(destination), code);
}

/// Refuses, by the text of the paths, to move `source` to `target` in the folder `destination`
/// when that is the entry itself or lies below it.
Status refuseMoveIntoItself(const Place& source, const Place& target,
                            const std::string& destination) {
    if (!isSameOrBelow(target.wide, source.wide)) return {};
    // The same path: the name stands in the destination already, as the entry itself.
    const bool same = target.wide.size() == source.wide.size();
    return moveFailure(same ? ERROR_ALREADY_EXISTS : ERROR_INVALID_PARAMETER, source, destination);
}

// Reads until `count` bytes or the end, each piece at `offset` when one is given.
Result<std::size_t> readFrom(HANDLE handle, const std::string& path, fault::Kind kind,
                             std::optional<std::uint64_t> offset, char* buffer, std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - total, 1u << 30));
        OVERLAPPED at{};
        if (offset) {
            at.Offset = static_cast<DWORD>(*offset + total);
            at.OffsetHigh = static_cast<DWORD>((*offset + total) >> 32);
        }
        DWORD got = 0;
        const DWORD code = attempt(kind, [&] {
            return ReadFile(handle, buffer + total, chunk, &got, offset ? &at : nullptr);
        });
        if (code == ERROR_HANDLE_EOF) break;
        if (code != ERROR_SUCCESS) return win32Failure("read " + quoted(path), code);
        if (got == 0) break;
        total += got;
    }
    return total;
}

/// The security descriptor for a folder made beside the folder `model`, open at `handle`, with
/// its permissions (siblingDescriptor()).
Result<std::vector<unsigned char>> descriptorLike(const std::string& model, HANDLE handle) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    const DWORD code = attempt(Kind::Inspect, [&] {
        const DWORD got = GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &dacl, nullptr, &held);
        SetLastError(got);
        return got == ERROR_SUCCESS;
    });
    if (code != ERROR_SUCCESS)
        return win32Failure("read the permissions of " + quoted(model), code);
    const std::unique_ptr<void, decltype(&LocalFree)> descriptorOfModel(held, &LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(held, &control, &revision))
        return win32Failure("read the permissions of " + quoted(model), GetLastError());
    return siblingDescriptor(dacl, control);
}

/// The sharing with which an input file is opened.
DWORD shareOf(Sharing sharing) { return sharing == Sharing::readers ? FILE_SHARE_READ : shareAll; }

/// Opens the file at `wide` (the form of widenPath()) with `access` as CreateFileW does with
/// `disposition` and `share`, where no link stands: a link there is opened as itself, and refused
/// with linkFailure(action), as is one that only its name shows (Wine). `kind` counts each call.
Result<OwnedHandle> openUnlessLink(const std::wstring& wide, DWORD access, DWORD disposition,
                                   DWORD share, Kind kind, const std::string& action) {
    OwnedHandle handle;
    if (const DWORD code = attempt(kind, [&] {
            return openPath(wide, access | FILE_READ_ATTRIBUTES, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, handle, share);
        }))
        return win32Failure(action, code);
    const Result<DWORD> attributes =
        attributesUnlessLink(kind, handle.get(), shownAt(kind, wide), action);
    if (!attributes.ok()) return attributes.failure();
    if ((attributes.value() & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return handle;
    // A reparse point of another tag (a deduplicated file): its data is reached only through the
    // filter that owns the tag, on a handle that doesn't open the reparse point itself. That
    // handle must reach the very file examined.
    OwnedHandle through;
    if (const DWORD code = attempt(kind, [&] {
            return openPath(wide, access | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, through, share);
        }))
        return win32Failure(action, code);
    if (!sameFile(handle.get(), through.get())) return linkFailure(action);
    return through;
}

}  // namespace

bool openPath(const std::wstring& wide, DWORD access, DWORD disposition, DWORD flags,
              OwnedHandle& handle, DWORD share) {
    const HANDLE opened =
        CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    handle.reset(opened);
    return true;
}

bool isSameOrBelow(const std::wstring& path, const std::wstring& folder) {
    return path::isBelowOrSame(nameKey(narrow(path)), nameKey(narrow(folder)));
}

/// Whether two handles are open on one file: the same volume and file index.
bool sameFile(HANDLE one, HANDLE other) {
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return GetFileInformationByHandle(one, &a) && GetFileInformationByHandle(other, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

DWORD reparseTagAt(const std::wstring& wide) {
    WIN32_FIND_DATAW data;
    const HANDLE search =
        FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return tagOf(data);
}

Shown shownAt(Kind kind, const std::wstring& wide) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    const DWORD code = attempt(kind, [&] {
        attributes = GetFileAttributesW(wide.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES;
    });
    if (code != ERROR_SUCCESS) return {};
    const bool reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return Shown{attributes, reparsePoint ? reparseTagAt(wide) : 0};
}

Result<DWORD> attributesUnlessLink(Kind kind, HANDLE handle, const Shown& byName,
                                   const std::string& action) {
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (const DWORD code = attempt(kind, [&] {
            return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information,
                                                sizeof information);
        }))
        return win32Failure(action, code);
    if (isLink(information.FileAttributes, information.ReparseTag) || byName.isLink())
        return linkFailure(action);
    return information.FileAttributes;
}

Status removeEmptyFolder(const std::string& path, Waits waits) {
    const std::wstring wide = widenPath(path);
    const auto remove = [&] { return RemoveDirectoryW(wide.c_str()); };
    const DWORD code = waits == Waits::throughLocks ? attemptThroughLocks(Kind::Change, remove)
                                                    : attempt(Kind::Change, remove);
    if (code != ERROR_SUCCESS) return win32Failure("remove " + quoted(path), code);
    return {};
}

bool exists(const std::string& path) {
    if (fault::hit(Kind::Inspect)) return false;
    return GetFileAttributesW(widenPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isFolder(const std::string& path) {
    if (fault::hit(Kind::Inspect)) return false;
    const std::wstring wide = widenPath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
           !isLink(attributes, reparseTagAt(wide));
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
    const Place folder(path);
    std::vector<Entry> entries;
    if (const DWORD code = listEntries(folder, entries)) return listFailure(folder, code);
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const Entry& entry : entries) names.push_back(narrow(entry.name));
    return names;
}

Status makeFolder(const std::string& path) {
    if (const DWORD code = makeFolderAt(widenPath(path)))
        return win32Failure("make folder " + quoted(path), code);
    return {};
}

Status makeFolders(const std::string& path) {
    if (const DWORD code = makeFoldersAt(path))
        return win32Failure("make folder " + quoted(path), code);
    return {};
}

Result<Folder> makeFolderLike(const std::string& path, const std::string& model) {
    const Place like(model);
    const std::string examine = "examine " + quoted(model);
    OwnedHandle handle;
    DWORD code = attempt(Kind::Inspect, [&] {
        return openPath(like.wide, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, handle);
    });
    BY_HANDLE_FILE_INFORMATION info;
    if (code == ERROR_SUCCESS)
        code =
            attempt(Kind::Inspect, [&] { return GetFileInformationByHandle(handle.get(), &info); });
    if (code != ERROR_SUCCESS) return win32Failure(examine, code);
    Result<std::vector<unsigned char>> descriptor = std::vector<unsigned char>();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        descriptor = descriptorLike(model, handle.get());
        if (!descriptor.ok()) return descriptor.failure();
    }
    OwnedHandle made;
    PSECURITY_DESCRIPTOR security =
        descriptor.value().empty() ? nullptr : descriptor.value().data();
    if (const DWORD failed = createFolder(widenPath(path), security, made))
        return win32Failure("make folder " + quoted(path), failed);
    return Folder(path, reinterpret_cast<std::intptr_t>(made.release()));
}

Status removePartOfMove(const std::string& path) {
    const Place place(path);
    Entry entry;
    if (const DWORD code = inspect(place, entry))
        return win32Failure("remove " + quoted(path), code);
    return removeEntry(place, entry);
}

Status moveInto(const std::string& folder, const std::string& name, const std::string& destination,
                const PartNames& parts) {
    const Place source(path::join(folder, name));
    const Place target(path::join(destination, name));
    if (Status allowed = refuseMoveIntoItself(source, target, destination); !allowed.ok())
        return allowed;
    const DWORD code = attemptThroughLocks(
        Kind::Change, [&] { return MoveFileExW(source.wide.c_str(), target.wide.c_str(), 0); });
    if (code == ERROR_NOT_SAME_DEVICE)
        return moveByCopyInto(folder, name, destination, source, target, parts);
    if (code != ERROR_SUCCESS) return moveFailure(code, source, destination);
    return {};
}

Status moveAcrossVolumes(const std::string& folder, const std::string& name,
                         const std::string& destination, const PartNames& parts) {
    const Place source(path::join(folder, name));
    const Place target(path::join(destination, name));
    if (Status allowed = refuseMoveIntoItself(source, target, destination); !allowed.ok())
        return allowed;
    return moveByCopyInto(folder, name, destination, source, target, parts);
}

Status removeFile(const std::string& path, fault::Kind kind) {
    const std::wstring wide = widenPath(path);
    if (const DWORD code = attemptThroughLocks(kind, [&] { return DeleteFileW(wide.c_str()); }))
        return win32Failure("remove " + quoted(path), code);
    return {};
}

bool isPassing(const Failure& failure) { return failure.code == std::errc::permission_denied; }

Status renameFile(const std::string& from, const std::string& to, fault::Kind kind) {
    const std::wstring wideFrom = widenPath(from);
    const std::wstring wideTo = widenPath(to);
    if (const DWORD code = attemptThroughLocks(
            kind, [&] { return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), 0); }))
        return win32Failure("rename " + quoted(from) + " to " + quoted(to), code);
    return {};
}

Result<std::uint64_t> fileSize(const std::string& path, fault::Kind kind) {
    const std::wstring wide = widenPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (const DWORD code = attempt(
            kind, [&] { return GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data); }))
        return win32Failure("size of " + quoted(path), code);
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

void OsHandle::close() {
    if (value_ != -1) CloseHandle(reinterpret_cast<HANDLE>(value_));
    value_ = -1;
}

std::string nameKey(std::string_view name) {
    const std::wstring wide = widen(name);
    std::wstring upper(wide.size(), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                  static_cast<int>(wide.size()), upper.data(), static_cast<int>(upper.size()),
                  nullptr, nullptr, 0);
    return narrow(upper);
}

Result<InputFile> InputFile::open(const std::string& path, fault::Kind kind, Sharing sharing,
                                  Links links) {
    const std::wstring wide = widenPath(path);
    const std::string action = "open " + quoted(path);
    OwnedHandle handle;
    // A folder can't be opened without FILE_FLAG_BACKUP_SEMANTICS: it fails here.
    if (links == Links::refused) {
        Result<OwnedHandle> opened =
            openUnlessLink(wide, GENERIC_READ, OPEN_EXISTING, shareOf(sharing), kind, action);
        if (!opened.ok()) return opened.failure();
        handle = std::move(opened.value());
    } else if (const DWORD code = attempt(kind, [&] {
                   return openPath(wide, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, handle,
                                   shareOf(sharing));
               })) {
        return win32Failure(action, code);
    }
    return InputFile(path, reinterpret_cast<std::intptr_t>(handle.release()), kind, sharing);
}

Result<InputFile> InputFile::reopen() const {
    HANDLE reopened = INVALID_HANDLE_VALUE;
    if (const DWORD code = attempt(kind_, [&] {
            reopened = ReOpenFile(reinterpret_cast<HANDLE>(handle_.get()), GENERIC_READ,
                                  shareOf(sharing_), 0);
            return reopened != INVALID_HANDLE_VALUE;
        }))
        return win32Failure("reopen " + quoted(path_), code);
    return InputFile(path_, reinterpret_cast<std::intptr_t>(reopened), kind_, sharing_);
}

Result<FileIdentity> InputFile::identity() const {
    return identityOf(reinterpret_cast<HANDLE>(handle_.get()), kind_, path_);
}

Result<std::uint64_t> randomNumber() {
    std::uint64_t number = 0;
    if (const NTSTATUS status =
            BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number), sizeof number,
                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        status != 0)
        return win32Failure("draw a random number", RtlNtStatusToDosError(status));
    return number;
}

Result<std::uint64_t> InputFile::size() const {
    LARGE_INTEGER size{};
    if (const DWORD code = attempt(
            kind_, [&] { return GetFileSizeEx(reinterpret_cast<HANDLE>(handle_.get()), &size); }))
        return win32Failure("examine " + quoted(path_), code);
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> InputFile::read(char* buffer, std::size_t count) {
    return readFrom(reinterpret_cast<HANDLE>(handle_.get()), path_, kind_, std::nullopt, buffer,
                    count);
}

Result<std::size_t> InputFile::readAt(std::uint64_t offset, char* buffer, std::size_t count) const {
    return readFrom(reinterpret_cast<HANDLE>(handle_.get()), path_, kind_, offset, buffer, count);
}

Result<OutputFile> OutputFile::open(const std::string& path, fault::Kind kind) {
    // Write access, not append access alone: FlushFileBuffers and SetEndOfFile ask for it. Each
    // write goes to the file's end all the same (write()).
    Result<OwnedHandle> handle = openUnlessLink(widenPath(path), GENERIC_WRITE, OPEN_ALWAYS,
                                                shareAll, kind, "open " + quoted(path));
    if (!handle.ok()) return handle.failure();
    return OutputFile(path, reinterpret_cast<std::intptr_t>(handle.value().release()), kind);
}

Status OutputFile::write(std::string_view data) {
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_.get());
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        // Both offsets all ones: the write goes to the end of the file, as on a handle opened for
        // appending.
        OVERLAPPED atEnd{};
        atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF;
        if (const DWORD code = attempt(
                kind_, [&] { return WriteFile(handle, data.data(), chunk, &written, &atEnd); }))
            return win32Failure("write " + quoted(path_), code);
        data.remove_prefix(written);
    }
    return {};
}

Status OutputFile::rewind() {
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_.get());
    DWORD code = attempt(kind_, [&] { return SetFilePointerEx(handle, {}, nullptr, FILE_BEGIN); });
    if (code == ERROR_SUCCESS) code = attempt(kind_, [&] { return SetEndOfFile(handle); });
    if (code != ERROR_SUCCESS) return win32Failure("empty " + quoted(path_), code);
    return {};
}

Status OutputFile::sync() {
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_.get());
    if (const DWORD code = attempt(kind_, [&] { return FlushFileBuffers(handle); }))
        return win32Failure("flush " + quoted(path_), code);
    return {};
}

Status OutputFile::close() {
    if (!handle_.isOpen()) return {};
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_.release());
    // The handle is gone even when the hook fails the call: a failed close leaves none either.
    const std::optional<int> injected = fault::hit(kind_);
    const bool closed = CloseHandle(handle);
    const DWORD code = injected ? static_cast<DWORD>(*injected)
                       : closed ? ERROR_SUCCESS
                                : GetLastError();
    if (code != ERROR_SUCCESS) return win32Failure("close " + quoted(path_), code);
    return {};
}

}  // namespace platform::fs
