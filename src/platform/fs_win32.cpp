#include "platform/fs.hpp"

#include "platform/fs_os.hpp"
#include "platform/fs_win32.hpp"
#include "platform/path.hpp"
#include "platform/security_win32.hpp"
#include "platform/text_win32.hpp"

#include <aclapi.h>
#include <bcrypt.h>
#include <winioctl.h>
#include <winternl.h>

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
    void operator()(HANDLE search) const { uncounted::closeSearch(search); }
};
using OwnedSearch = std::unique_ptr<void, SearchCloser>;

std::wstring childPath(const std::wstring& folder, std::wstring_view name) {
    // A root's "\\?\" form ends in "\", and that form takes no doubled separator.
    const bool endsInSeparator = !folder.empty() && folder.back() == L'\\';
    return folder + (endsInSeparator ? L"" : L"\\") + std::wstring(name);
}

/// The names of the entries of the folder at `wide`, in the file system's order, "." and ".." left
/// out.
DWORD listNames(const std::wstring& wide, std::vector<std::string>& names) {
    WIN32_FIND_DATAW data;
    HANDLE search = INVALID_HANDLE_VALUE;
    DWORD code = attempt(Kind::Inspect, [&] {
        search = FindFirstFileExW(childPath(wide, L"*").c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        return search != INVALID_HANDLE_VALUE;
    });
    if (code != ERROR_SUCCESS) {
        const DWORD attributes = uncounted::attributesAt(wide);
        if (attributes == INVALID_FILE_ATTRIBUTES) return code;
        // Wine reports a file here as an invalid name.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
        // A drive's root holds no "." and "..": empty, it matches nothing.
        return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : code;
    }
    const OwnedSearch closer(search);
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (uncounted::nextFound(search, data));
    code = GetLastError();
    return code == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : code;
}

/// A folder that a copy across volumes holds while it copies below it: its handle, opened without
/// delete sharing (heldSharing), so that nobody can rename or replace it meanwhile and the paths
/// below it that CopyFileExW is given name what the copy listed; the path by which the system
/// reaches it; and its path as the caller's text, for failure texts.
struct HeldPlace {
    HANDLE handle;
    std::wstring wide;
    std::string text;

    std::wstring wideOf(const std::wstring& name) const { return childPath(wide, name); }
    std::string textOf(const std::wstring& name) const { return path::join(text, narrow(name)); }
};

/// The attributes that FILE_BASIC_INFO sets.
constexpr DWORD settableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_TEMPORARY;

/// Gives the entry open at `handle` the times that the listing showed of `entry` and, where
/// `attributesToo`, those of its attributes that can be set.
DWORD setTimes(HANDLE handle, const Listed& entry, bool attributesToo) {
    FILE_BASIC_INFO basic{};
    basic.LastAccessTime = entry.accessTime;
    basic.LastWriteTime = entry.writeTime;
    if (attributesToo) {
        basic.FileAttributes = entry.attributes & settableAttributes;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return attempt(Kind::Change, [&] {
        return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    });
}

/// Makes a folder link `copyName` in `into` with the reparse data of the link `entry` of `from`:
/// a junction or a symbolic link alike, pointing where the original points.
Status copyFolderLink(const HeldPlace& from, const HeldPlace& into, const Listed& entry,
                      const std::wstring& copyName, bool& made) {
    const std::string action =
        "copy link " + quoted(from.textOf(entry.name)) + " to " + quoted(into.textOf(copyName));
    std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    OsHandle source;
    DWORD code = openEntry(Kind::Inspect, Hook::once, from.handle, entry.name, FILE_READ_ATTRIBUTES,
                           FILE_OPEN, 0, source);
    if (code == ERROR_SUCCESS) {
        code = attempt(Kind::Inspect, [&] {
            return DeviceIoControl(source.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                   static_cast<DWORD>(data.size()), &size, nullptr);
        });
    }
    OsHandle link;
    if (code == ERROR_SUCCESS) {
        code = openEntry(Kind::Change, Hook::throughLocks, into.handle, copyName,
                         GENERIC_WRITE | DELETE, FILE_CREATE, FILE_DIRECTORY_FILE, link);
    }
    if (code != ERROR_SUCCESS) return win32Failure(action, code);
    code = attempt(Kind::Change, [&] {
        DWORD unused = 0;
        return DeviceIoControl(link.get(), FSCTL_SET_REPARSE_POINT, data.data(), size, nullptr, 0,
                               &unused, nullptr);
    });
    if (code == ERROR_SUCCESS) {
        made = true;
        return {};
    }
    // The folder made for the link is empty; nothing but this step made it.
    uncounted::discard(link.get());
    return win32Failure(action, code);
}

/// Copies the file (or file link) `entry` of `from` to `copyName` in `into`, where nothing stands,
/// then gives the copy the times listed. On failure what the copy wrote is removed, unless the
/// failure is that the target stood there after all; the failure says when that removal failed.
Status copyFile(const HeldPlace& from, const HeldPlace& into, const Listed& entry,
                const std::wstring& copyName, bool& made) {
    const std::string copy = into.textOf(copyName);
    bool partialLeft = false;
    DWORD code = attemptThroughLocks(
        Kind::Change,
        [&] {
            if (CopyFileExW(from.wideOf(entry.name).c_str(), into.wideOf(copyName).c_str(), nullptr,
                            nullptr, nullptr, COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS))
                return true;
            const DWORD failed = GetLastError();
            if (failed != ERROR_FILE_EXISTS && failed != ERROR_ALREADY_EXISTS)
                partialLeft = !uncounted::discardPartial(into.handle, copyName);
            SetLastError(failed);
            return false;
        },
        // A partial copy that stays would stand in the way of every further attempt.
        [&](DWORD failed) { return !partialLeft && passesByItself(failed); });
    if (code != ERROR_SUCCESS) {
        const Failure failure =
            win32Failure("copy " + quoted(from.textOf(entry.name)) + " to " + quoted(copy), code);
        if (partialLeft)
            return withNote(failure, "; the partial copy " + quoted(copy) + " remains");
        return failure;
    }
    made = true;
    OsHandle copied;
    code = openEntry(Kind::Change, Hook::throughLocks, into.handle, copyName, FILE_WRITE_ATTRIBUTES,
                     FILE_OPEN, 0, copied);
    if (code == ERROR_SUCCESS) code = setTimes(copied.get(), entry, false);
    if (code != ERROR_SUCCESS) return win32Failure("set times of " + quoted(copy), code);
    return {};
}

Status copyEntry(const HeldPlace& from, const HeldPlace& into, const Listed& entry,
                 const std::wstring& copyName, bool& made);

/// Copies the folder `entry` of `from`, with all it holds, to the new folder `copyName` in
/// `into`, each held while the copy goes below it, and then gives the copy the attributes and the
/// times listed. A folder that is a reparse point of another tag than a link's (a cloud
/// placeholder, say) is copied as a plain folder.
Status copyFolder(const HeldPlace& from, const HeldPlace& into, const Listed& entry,
                  const std::wstring& copyName, bool& made) {
    const std::string source = from.textOf(entry.name);
    const std::string copy = into.textOf(copyName);
    OsHandle copyHandle;
    // Made and held by one call: nothing can take its place in between.
    if (const DWORD code = openEntry(Kind::Change, Hook::throughLocks, into.handle, copyName,
                                     folderAccess | FILE_WRITE_ATTRIBUTES, FILE_CREATE,
                                     FILE_DIRECTORY_FILE, copyHandle, heldSharing))
        return win32Failure("make folder " + quoted(copy), code);
    made = true;
    const std::string open = "open folder " + quoted(source);
    OsHandle sourceHandle;
    if (const DWORD code =
            openEntry(Kind::Inspect, Hook::once, from.handle, entry.name, folderAccess, FILE_OPEN,
                      FILE_DIRECTORY_FILE, sourceHandle, heldSharing))
        return win32Failure(open, code);
    const Result<DWORD> shown = attributesUnlessLink(Kind::Inspect, sourceHandle.get(),
                                                     Shown{entry.attributes, entry.tag}, open);
    if (!shown.ok()) return shown.failure();
    std::vector<Listed> entries;
    if (const DWORD code = listIn(sourceHandle.get(), entries))
        return win32Failure("list " + quoted(source), code);
    const HeldPlace sourcePlace{sourceHandle.get(), from.wideOf(entry.name), source};
    const HeldPlace copyPlace{copyHandle.get(), into.wideOf(copyName), copy};
    for (const Listed& inner : entries) {
        bool madeInner = false;  // what an entry leaves goes with its folder
        if (Status copied = copyEntry(sourcePlace, copyPlace, inner, inner.name, madeInner);
            !copied.ok())
            return copied;
    }
    // Adding the entries changed the folder's times; they are set after them.
    if (const DWORD code = setTimes(copyHandle.get(), entry, true))
        return win32Failure("set attributes and times of " + quoted(copy), code);
    return {};
}

/// Copies the entry `entry` of `from` to `copyName` in `into`, where nothing stands yet: a folder
/// with all it holds, links as links, files with their contents, each with its times and
/// attributes. `made` turns true once something stands there that a failure leaves to remove.
Status copyEntry(const HeldPlace& from, const HeldPlace& into, const Listed& entry,
                 const std::wstring& copyName, bool& made) {
    const bool folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder && entry.isLink()) return copyFolderLink(from, into, entry, copyName, made);
    if (folder) return copyFolder(from, into, entry, copyName, made);
    return copyFile(from, into, entry, copyName, made);
}

/// A move by copy between two held folders, of an entry as their listing showed it.
class HeldCopyingMove final : public CopyingMove {
  public:
    HeldCopyingMove(const HeldPlace& from, const HeldPlace& into, const Listed& entry,
                    const std::wstring& copyName)
        : from_(from), into_(into), entry_(entry), copyName_(copyName) {}

    Status copy(bool& made) const override {
        return copyEntry(from_, into_, entry_, copyName_, made);
    }

  private:
    const HeldPlace& from_;
    const HeldPlace& into_;
    const Listed& entry_;
    const std::wstring& copyName_;
};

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
    const DWORD attributes = uncounted::attributesAt(wide);
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return folder ? ERROR_SUCCESS : code;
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
Result<OsHandle> openUnlessLink(const std::wstring& wide, DWORD access, DWORD disposition,
                                DWORD share, Kind kind, const std::string& action) {
    OsHandle handle;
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
    OsHandle through;
    if (const DWORD code = attempt(kind, [&] {
            return openPath(wide, access | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, through, share);
        }))
        return win32Failure(action, code);
    if (!uncounted::sameFile(handle.get(), through.get())) return linkFailure(action);
    return through;
}

}  // namespace

bool openPath(const std::wstring& wide, DWORD access, DWORD disposition, DWORD flags,
              OsHandle& handle, DWORD share) {
    const HANDLE opened =
        CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    handle.reset(opened);
    return true;
}

bool uncounted::discardPartial(HANDLE folder, const std::wstring& name) {
    OsHandle partial;
    if (const DWORD code =
            openEntry(Kind::Change, Hook::none, folder, name, DELETE | FILE_WRITE_ATTRIBUTES,
                      FILE_OPEN, FILE_NON_DIRECTORY_FILE, partial))
        return code == ERROR_FILE_NOT_FOUND;
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(partial.get(), FileBasicInfo, &writable, sizeof writable) &&
           discard(partial.get());
}

/// The same volume and file index.
bool uncounted::sameFile(HANDLE one, HANDLE other) {
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return GetFileInformationByHandle(one, &a) && GetFileInformationByHandle(other, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

DWORD uncounted::reparseTagAt(const std::wstring& wide) {
    WIN32_FIND_DATAW data;
    const HANDLE search =
        FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return 0;
    closeSearch(search);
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
    return Shown{attributes, reparsePoint ? uncounted::reparseTagAt(wide) : 0};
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
    return attempt(Kind::Inspect, [&] {
               return GetFileAttributesW(widenPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
           }) == ERROR_SUCCESS;
}

bool isFolder(const std::string& path) {
    const Shown shown = shownAt(Kind::Inspect, widenPath(path));
    return (shown.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !shown.isLink();
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
    std::vector<std::string> names;
    if (const DWORD code = listNames(widenPath(path), names))
        return win32Failure("list " + quoted(path), code);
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
    const std::string examine = "examine " + quoted(model);
    OsHandle handle;
    DWORD code = attempt(Kind::Inspect, [&] {
        return openPath(widenPath(model), READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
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
    OsHandle made;
    PSECURITY_DESCRIPTOR security =
        descriptor.value().empty() ? nullptr : descriptor.value().data();
    if (const DWORD failed = createFolder(widenPath(path), security, made))
        return win32Failure("make folder " + quoted(path), failed);
    return Folder(path, made.release());
}

Status moveAcrossVolumes(const Folder& from, const std::string& name, const Folder& into,
                         const PartNames& parts) {
    const HANDLE source = from.handle_.get();
    const HANDLE destination = into.handle_.get();
    const std::string sourcePath = path::join(from.path(), name);
    const std::wstring wide = widen(name);
    Listed entry;
    if (const DWORD code = findListed(source, wide, entry))
        return win32Failure("examine " + quoted(sourcePath), code);
    if (entry.isPlainFolder()) {
        if (const DWORD code = refuseMoveIntoItself(source, wide, destination))
            return moveFailure(sourcePath, into.path(), code);
    }
    // A rename across volumes may fail so before it has looked for a namesake.
    const std::string targetPath = path::join(into.path(), name);
    Listed namesake;
    const DWORD lookup = findListed(destination, wide, namesake);
    if (lookup == ERROR_SUCCESS)
        return win32Failure("copy " + quoted(sourcePath) + " to " + quoted(targetPath),
                            ERROR_ALREADY_EXISTS);
    if (lookup != ERROR_FILE_NOT_FOUND)
        return win32Failure("examine " + quoted(targetPath), lookup);
    // The copy goes by the paths below the two folders, which their handles keep from being
    // renamed, never by the paths they were opened with: one through a link leads wherever the
    // link leads now.
    HeldPlace sourcePlace{source, {}, from.path()};
    HeldPlace destinationPlace{destination, {}, into.path()};
    DWORD code = currentPath(source, sourcePlace.wide);
    if (code == ERROR_SUCCESS) code = currentPath(destination, destinationPlace.wide);
    if (code != ERROR_SUCCESS) return moveFailure(sourcePath, into.path(), code);
    const std::wstring copyName = widen(parts.copying(name));
    return moveByCopy(HeldCopyingMove(sourcePlace, destinationPlace, entry, copyName), from, name,
                      into, parts);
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

void OsHandle::reset(NativeHandle value) {
    if (value_ != noHandle) uncounted::close(value_);
    value_ = value;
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
    OsHandle handle;
    // A folder can't be opened without FILE_FLAG_BACKUP_SEMANTICS: it fails here.
    if (links == Links::refused) {
        Result<OsHandle> opened =
            openUnlessLink(wide, GENERIC_READ, OPEN_EXISTING, shareOf(sharing), kind, action);
        if (!opened.ok()) return opened.failure();
        handle = std::move(opened.value());
    } else if (const DWORD code = attempt(kind, [&] {
                   return openPath(wide, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, handle,
                                   shareOf(sharing));
               })) {
        return win32Failure(action, code);
    }
    return InputFile(path, handle.release(), kind, sharing);
}

Result<InputFile> InputFile::reopen() const {
    HANDLE reopened = INVALID_HANDLE_VALUE;
    if (const DWORD code = attempt(kind_, [&] {
            reopened = ReOpenFile(handle_.get(), GENERIC_READ, shareOf(sharing_), 0);
            return reopened != INVALID_HANDLE_VALUE;
        }))
        return win32Failure("reopen " + quoted(path_), code);
    return InputFile(path_, reopened, kind_, sharing_);
}

Result<FileIdentity> InputFile::identity() const { return identityOf(handle_.get(), kind_, path_); }

Result<std::uint64_t> randomNumber() {
    std::uint64_t number = 0;
    if (const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number),
                                                sizeof number, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        status != 0)
        return win32Failure("draw a random number", RtlNtStatusToDosError(status));
    return number;
}

Result<std::uint64_t> InputFile::size() const {
    LARGE_INTEGER size{};
    if (const DWORD code = attempt(kind_, [&] { return GetFileSizeEx(handle_.get(), &size); }))
        return win32Failure("examine " + quoted(path_), code);
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
    return readFrom(handle_.get(), path_, kind_, std::nullopt, buffer.data(), buffer.size());
}

Result<std::size_t> InputFile::readAt(std::uint64_t offset, std::span<char> buffer) const {
    return readFrom(handle_.get(), path_, kind_, offset, buffer.data(), buffer.size());
}

Result<OutputFile> OutputFile::open(const std::string& path, fault::Kind kind) {
    // Write access, not append access alone: FlushFileBuffers and SetEndOfFile ask for it. Each
    // write goes to the file's end all the same (write()).
    Result<OsHandle> handle = openUnlessLink(widenPath(path), GENERIC_WRITE, OPEN_ALWAYS, shareAll,
                                             kind, "open " + quoted(path));
    if (!handle.ok()) return handle.failure();
    return OutputFile(path, handle.value().release(), kind);
}

Status OutputFile::write(std::string_view data) {
    const HANDLE handle = handle_.get();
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
    const HANDLE handle = handle_.get();
    DWORD code = attempt(kind_, [&] { return SetFilePointerEx(handle, {}, nullptr, FILE_BEGIN); });
    if (code == ERROR_SUCCESS) code = attempt(kind_, [&] { return SetEndOfFile(handle); });
    if (code != ERROR_SUCCESS) return win32Failure("empty " + quoted(path_), code);
    return {};
}

Status OutputFile::sync() {
    const HANDLE handle = handle_.get();
    if (const DWORD code = attempt(kind_, [&] { return FlushFileBuffers(handle); }))
        return win32Failure("flush " + quoted(path_), code);
    return {};
}

Status OutputFile::close() {
    if (!handle_.isOpen()) return {};
    const HANDLE handle = handle_.release();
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
