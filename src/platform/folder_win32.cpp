#include "platform/fs.hpp"

#include "platform/fs_os.hpp"
#include "platform/fs_win32.hpp"
#include "platform/path.hpp"
#include "platform/text_win32.hpp"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// MinGW-w64 declares it only among the driver kit's headers.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE folder, HANDLE event, PIO_APC_ROUTINE routine,
                                               PVOID context, PIO_STATUS_BLOCK status,
                                               PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS informationClass,
                                               BOOLEAN singleEntry, PUNICODE_STRING pattern,
                                               BOOLEAN restart);

namespace platform::fs {
namespace {

using fault::Kind;

/// `name` in the folder open at `root`, as ntdll's calls take it. Names compare as Win32 compares
/// them, without letter case. Lives as long as `name` and `text`.
OBJECT_ATTRIBUTES entryIn(HANDLE root, const std::wstring& name, UNICODE_STRING& text) {
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text = UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(name.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    return attributes;
}

/// ERROR_SUCCESS where the entry open at `handle` is `listed.entry`, with the attributes that
/// the handle shows put in `listed`; otherwise the code that AsListed names, or the error of the
/// examination.
DWORD checkListed(HANDLE handle, AsListed& listed) {
    FILE_ATTRIBUTE_TAG_INFO shown{};
    BY_HANDLE_FILE_INFORMATION identity{};
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &shown,
                                                sizeof shown) &&
                   GetFileInformationByHandle(handle, &identity);
        }))
        return code;
    const Listed& entry = listed.entry;
    const bool link = isLink(shown.FileAttributes, shown.ReparseTag);
    if (entry.isLink() && !link) return ERROR_NOT_A_REPARSE_POINT;
    const LONGLONG id =
        static_cast<LONGLONG>((ULONGLONG{identity.nFileIndexHigh} << 32) | identity.nFileIndexLow);
    const bool idListed = entry.id != 0 && entry.id != -1;
    const bool folderNow = (shown.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
    if ((idListed && id != entry.id) || folderNow != entry.isPlainFolder())
        return ERROR_FILE_INVALID;
    listed.attributes = shown.FileAttributes;
    return ERROR_SUCCESS;
}

/// GetFinalPathNameByHandleW into `path`: false with the last error set on failure.
bool finalPath(HANDLE handle, std::wstring& path) {
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
        if (length == 0) return false;
        if (length < path.size()) {
            path.resize(length);
            return true;
        }
        path.assign(length, L'\0');
    }
}

/// The path of the file open at `handle` within its volume ("\folder\name") and the volume's
/// serial number: false with the last error set on failure. Unlike the final path, Wine gives it
/// for paths longer than MAX_PATH too.
bool pathInVolume(HANDLE handle, std::wstring& path, DWORD& volume) {
    BY_HANDLE_FILE_INFORMATION file{};
    if (!GetFileInformationByHandle(handle, &file)) return false;
    volume = file.dwVolumeSerialNumber;
    std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size())))
        return false;
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    path.assign(name->FileName, name->FileNameLength / sizeof(wchar_t));
    return true;
}

/// refuseMoveIntoItself() past the fault hook.
DWORD intoItself(HANDLE folder, const std::wstring& name, HANDLE destination) {
    // Without delete access: a folder that the run holds (the destination itself, say) is let in.
    OsHandle entry;
    if (const DWORD code = openEntry(Kind::Inspect, Hook::none, folder, name, FILE_READ_ATTRIBUTES,
                                     FILE_OPEN, 0, entry))
        return code;
    if (uncounted::sameFile(folder, destination)) return ERROR_ALREADY_EXISTS;
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &information,
                                      sizeof information))
        return GetLastError();
    const bool plainFolder = (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             !isLink(information.FileAttributes, information.ReparseTag);
    if (!plainFolder) return ERROR_SUCCESS;
    std::wstring entryPath;
    std::wstring destinationPath;
    DWORD entryVolume = 0;
    DWORD destinationVolume = 0;
    if (!pathInVolume(entry.get(), entryPath, entryVolume) ||
        !pathInVolume(destination, destinationPath, destinationVolume))
        return GetLastError();
    const bool below =
        entryVolume == destinationVolume &&
        path::isBelowOrSame(nameKey(narrow(destinationPath)), nameKey(narrow(entryPath)));
    return below ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

/// Adds the entries of one piece of a folder's listing, "." and ".." left out.
void addListed(const unsigned char* piece, std::vector<Listed>& entries) {
    for (;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(piece);
        const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
            // For a reparse point the field of the extended attributes' size holds the tag.
            const bool reparsePoint = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            entries.push_back(Listed{std::wstring(name), entry->FileAttributes,
                                     reparsePoint ? entry->EaSize : 0, entry->FileId.QuadPart,
                                     static_cast<std::uint64_t>(entry->EndOfFile.QuadPart),
                                     entry->LastAccessTime, entry->LastWriteTime});
        }
        if (entry->NextEntryOffset == 0) return;
        piece += entry->NextEntryOffset;
    }
}

}  // namespace

std::string uncounted::volumeRootOf(const std::string& path) {
    const std::wstring wide = widenPath(path);
    // The root is the path itself or a folder above it, with a separator at its end.
    std::wstring root(wide.size() + 2, L'\0');
    if (!GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size()))) return "";
    root.resize(root.find(L'\0'));
    return withoutLongPrefix(narrow(root));
}

DWORD createFolder(const std::wstring& wide, PSECURITY_DESCRIPTOR security, OsHandle& made) {
    // The NT form of a "\\?\" path names the same entry.
    std::wstring ntPath = wide;
    if (ntPath.compare(0, 4, L"\\\\?\\") == 0) ntPath.replace(0, 4, L"\\??\\");
    return attempt(Kind::Change, [&] {
        UNICODE_STRING text;
        OBJECT_ATTRIBUTES attributes = entryIn(nullptr, ntPath, text);
        attributes.SecurityDescriptor = security;
        IO_STATUS_BLOCK status{};
        HANDLE opened = nullptr;
        if (!ntSucceeded(NtCreateFile(&opened, folderAccess | SYNCHRONIZE, &attributes, &status,
                                      nullptr, FILE_ATTRIBUTE_NORMAL, heldSharing, FILE_CREATE,
                                      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                                      0)))
            return false;
        made.reset(opened);
        return true;
    });
}

bool ntSucceeded(LONG status) {
    if (status >= 0) return true;
    SetLastError(RtlNtStatusToDosError(status));
    return false;
}

DWORD openEntry(Kind kind, Hook hook, HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                ULONG disposition, ULONG options, OsHandle& handle, DWORD share, AsListed* listed) {
    const auto open = [&] {
        UNICODE_STRING text;
        OBJECT_ATTRIBUTES attributes = entryIn(folder, name, text);
        IO_STATUS_BLOCK status{};
        HANDLE opened = nullptr;
        if (!ntSucceeded(NtCreateFile(
                &opened, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                share, disposition,
                options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0)))
            return false;
        handle.reset(opened);
        return true;
    };
    DWORD code = ERROR_SUCCESS;
    switch (hook) {
        case Hook::none:
            code = open() ? ERROR_SUCCESS : GetLastError();
            break;
        case Hook::once:
            code = attempt(kind, open);
            break;
        case Hook::throughLocks:
            code = attemptThroughLocks(kind, open);
            break;
    }
    if (code == ERROR_SUCCESS && listed != nullptr) code = checkListed(handle.get(), *listed);
    SetLastError(code);
    return code;
}

// Through ntdll: Wine's SetFileInformationByHandle takes no folder handle as the root.
bool renameInto(HANDLE entry, HANDLE destination, const std::wstring& name) {
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    const std::size_t size = std::max(sizeof(FILE_RENAME_INFORMATION),
                                      offsetof(FILE_RENAME_INFORMATION, FileName) + nameBytes);
    std::vector<unsigned char> buffer(size);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = destination;
    rename->FileNameLength = nameBytes;
    std::memcpy(rename->FileName, name.data(), nameBytes);
    IO_STATUS_BLOCK status{};
    return ntSucceeded(NtSetInformationFile(entry, &status, rename, static_cast<ULONG>(size),
                                            FileRenameInformation));
}

DWORD listIn(HANDLE folder, std::vector<Listed>& entries, Kind kind) {
    std::vector<unsigned char> piece(64 * 1024);
    const auto size = static_cast<DWORD>(piece.size());
    DWORD code = attempt(kind, [&] {
        return GetFileInformationByHandleEx(folder, FileIdBothDirectoryRestartInfo, piece.data(),
                                            size);
    });
    while (code == ERROR_SUCCESS) {
        addListed(piece.data(), entries);
        code = uncounted::nextListed(folder, piece) ? ERROR_SUCCESS : GetLastError();
    }
    // A drive's root holds no "." and "..": empty, its first query finds nothing at all.
    const bool none = code == ERROR_FILE_NOT_FOUND && entries.empty();
    return code == ERROR_NO_MORE_FILES || none ? ERROR_SUCCESS : code;
}

DWORD openListing(HANDLE folder, OsHandle& listing) {
    return openEntry(Kind::Inspect, Hook::once, folder, L"", FILE_LIST_DIRECTORY, FILE_OPEN,
                     FILE_DIRECTORY_FILE, listing);
}

DWORD findListed(HANDLE folder, const std::wstring& name, Listed& entry) {
    OsHandle listing;
    if (const DWORD code = openListing(folder, listing)) return code;
    // The name is the query's pattern: what it finds is the entry of that name, or, for a name
    // that holds a wildcard, whatever matched it first, which is no entry of that name.
    std::vector<unsigned char> piece(sizeof(FILE_ID_BOTH_DIR_INFO) +
                                     (name.size() + 1) * sizeof(wchar_t));
    UNICODE_STRING pattern;
    RtlInitUnicodeString(&pattern, name.c_str());
    DWORD code = attempt(Kind::Inspect, [&] {
        IO_STATUS_BLOCK status{};
        return ntSucceeded(NtQueryDirectoryFile(listing.get(), nullptr, nullptr, nullptr, &status,
                                                piece.data(), static_cast<ULONG>(piece.size()),
                                                FileIdBothDirectoryInformation, TRUE, &pattern,
                                                TRUE));
    });
    if (code == ERROR_NO_MORE_FILES) code = ERROR_FILE_NOT_FOUND;
    if (code != ERROR_SUCCESS) return code;
    std::vector<Listed> found;
    addListed(piece.data(), found);
    if (found.empty() ||
        CompareStringOrdinal(found.front().name.data(), static_cast<int>(found.front().name.size()),
                             name.data(), static_cast<int>(name.size()), TRUE) != CSTR_EQUAL)
        return ERROR_FILE_NOT_FOUND;
    entry = std::move(found.front());
    return ERROR_SUCCESS;
}

DWORD currentPath(HANDLE handle, std::wstring& path) {
    return attempt(Kind::Inspect, [&] { return finalPath(handle, path); });
}

DWORD refuseMoveIntoItself(HANDLE folder, const std::wstring& name, HANDLE destination) {
    return attempt(Kind::Inspect, [&] {
        const DWORD refused = intoItself(folder, name, destination);
        SetLastError(refused);
        return refused == ERROR_SUCCESS;
    });
}

Failure moveFailure(const std::string& source, const std::string& destination, DWORD code) {
    return win32Failure("move " + quoted(source) + " into " + quoted(destination), code);
}

Result<SizedFolder> openSized(NativeHandle at, const std::string& name, const std::string& path) {
    OsHandle folder;
    if (const DWORD code = openEntry(Kind::Room, Hook::once, at, widen(name),
                                     FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                     FILE_DIRECTORY_FILE, folder))
        return win32Failure("open folder " + quoted(path), code);
    std::vector<Listed> entries;
    if (const DWORD code = listIn(folder.get(), entries, Kind::Room))
        return win32Failure("list " + quoted(path), code);
    SizedFolder sized{std::move(folder), {}};
    for (const Listed& entry : entries) {
        const bool file = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !entry.isLink();
        sized.entries.push_back({narrow(entry.name), file ? entry.size : 0, entry.isPlainFolder()});
    }
    return sized;
}

Result<Folder> Folder::open(const std::string& path) {
    const std::wstring wide = widenPath(path);
    const std::string action = "open folder " + quoted(path);
    OsHandle handle;
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return openPath(wide, folderAccess | SYNCHRONIZE, OPEN_EXISTING, asItself, handle,
                            heldSharing);
        }))
        return win32Failure(action, code);
    const Result<DWORD> attributes =
        attributesUnlessLink(Kind::Inspect, handle.get(), shownAt(Kind::Inspect, wide), action);
    if (!attributes.ok()) return attributes.failure();
    if ((attributes.value() & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return win32Failure(action, ERROR_DIRECTORY);
    return Folder(path, handle.release());
}

Result<Folder> Folder::openThroughLink(const std::string& path) {
    const std::string action = "open folder " + quoted(path);
    OsHandle handle;
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return openPath(widenPath(path), folderAccess | SYNCHRONIZE, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, handle, heldSharing);
        }))
        return win32Failure(action, code);
    FILE_BASIC_INFO information{};
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &information,
                                                sizeof information);
        }))
        return win32Failure(action, code);
    if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return win32Failure(action, ERROR_DIRECTORY);
    return Folder(path, handle.release());
}

Result<Folder> Folder::makeFolder(const std::string& name) const {
    const std::string path = path::join(path_, name);
    const std::string action = "make folder " + quoted(path);
    const HANDLE root = handle_.get();
    const std::wstring wide = widen(name);
    OsHandle made;
    // A folder made here is the one opened: nothing can take its place in between.
    DWORD code = openEntry(Kind::Change, Hook::once, root, wide, folderAccess, FILE_CREATE,
                           FILE_DIRECTORY_FILE, made, heldSharing);
    if (code == ERROR_ALREADY_EXISTS) {
        code = openEntry(Kind::Inspect, Hook::once, root, wide, folderAccess, FILE_OPEN,
                         FILE_DIRECTORY_FILE, made, heldSharing);
        const Shown byName = shownAt(Kind::Inspect, widenPath(path));
        if (code != ERROR_SUCCESS && byName.isLink()) return linkFailure(action);
        // A file stands where the folder was to be made.
        if (code == ERROR_DIRECTORY) code = ERROR_ALREADY_EXISTS;
        if (code == ERROR_SUCCESS) {
            const Result<DWORD> attributes =
                attributesUnlessLink(Kind::Inspect, made.get(), byName, action);
            if (!attributes.ok()) return attributes.failure();
        }
    }
    if (code != ERROR_SUCCESS) return win32Failure(action, code);
    return Folder(path, made.release());
}

Result<OutputFile> Folder::createFile(const std::string& name) const {
    const std::string path = path::join(path_, name);
    const std::string action = "open " + quoted(path);
    const HANDLE root = handle_.get();
    const std::wstring wide = widen(name);
    OsHandle file;
    DWORD code = openEntry(Kind::Change, Hook::once, root, wide, GENERIC_WRITE, FILE_CREATE,
                           FILE_NON_DIRECTORY_FILE, file);
    if (code == ERROR_ALREADY_EXISTS) {
        // What stands there is opened as itself, only to tell a link.
        OsHandle existing;
        if (openEntry(Kind::Inspect, Hook::once, root, wide, FILE_READ_ATTRIBUTES, FILE_OPEN, 0,
                      existing) == ERROR_SUCCESS) {
            const Result<DWORD> attributes = attributesUnlessLink(
                Kind::Inspect, existing.get(), shownAt(Kind::Inspect, widenPath(path)), action);
            if (!attributes.ok()) return attributes.failure();
        }
    }
    if (code != ERROR_SUCCESS) return win32Failure(action, code);
    return OutputFile(path, file.release(), Kind::Change);
}

// The path below a held folder names the entry in it: the run holds its folders without delete
// sharing, so that no one can rename or replace them while it works.
Result<InputFile> Folder::openFile(const std::string& name, Kind kind, Sharing sharing,
                                   Links links) const {
    return InputFile::open(path::join(path_, name), kind, sharing, links);
}

Result<std::vector<std::string>> Folder::list() const {
    const std::string action = "list " + quoted(path_);
    OsHandle folder;
    if (const DWORD code = openListing(handle_.get(), folder)) return win32Failure(action, code);
    std::vector<Listed> entries;
    if (const DWORD code = listIn(folder.get(), entries)) return win32Failure(action, code);
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const Listed& entry : entries) names.push_back(narrow(entry.name));
    return names;
}

Result<FileIdentity> Folder::identity() const {
    return identityOf(handle_.get(), Kind::Inspect, path_);
}

Result<VolumeRoom> Folder::room() const {
    FILE_FS_FULL_SIZE_INFORMATION volume{};
    if (const DWORD code = attempt(Kind::Room, [&] {
            IO_STATUS_BLOCK status{};
            return ntSucceeded(NtQueryVolumeInformationFile(
                handle_.get(), &status, &volume, sizeof volume, FileFsFullSizeInformation));
        }))
        return win32Failure("measure the room on the volume of " + quoted(path_), code);
    const std::uint64_t unit = std::max<std::uint64_t>(
        std::uint64_t{volume.SectorsPerAllocationUnit} * volume.BytesPerSector, 1);
    return VolumeRoom{
        static_cast<std::uint64_t>(volume.CallerAvailableAllocationUnits.QuadPart) * unit, unit,
        uncounted::volumeRootOf(path_)};
}

Status Folder::moveEntry(const std::string& name, const Folder& destination,
                         const PartNames& parts) const {
    const HANDLE from = handle_.get();
    const HANDLE into = destination.handle_.get();
    const std::wstring wide = widen(name);
    DWORD code = refuseMoveIntoItself(from, wide, into);
    OsHandle entry;
    // The entry itself, a link as a link; someone who holds it without delete sharing keeps
    // it from moving for as long as that lasts.
    if (code == ERROR_SUCCESS) {
        code = openEntry(Kind::Change, Hook::throughLocks, from, wide,
                         DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, entry);
    }
    if (code == ERROR_SUCCESS) {
        code =
            attemptThroughLocks(Kind::Change, [&] { return renameInto(entry.get(), into, wide); });
    }
    if (code == ERROR_NOT_SAME_DEVICE) {
        entry.reset();
        return moveAcrossVolumes(*this, name, destination, parts);
    }
    if (code != ERROR_SUCCESS) return moveFailure(path::join(path_, name), destination.path_, code);
    return {};
}

Status Folder::rename(const std::string& from, const std::string& to,
                      retry::Allowance* waits) const {
    const HANDLE folder = handle_.get();
    const std::wstring wideFrom = widen(from);
    const std::wstring wideTo = widen(to);
    // One operation, as a rename is on POSIX: the entry itself opened, a link as a link, and
    // renamed through that handle.
    const DWORD code = attemptThroughLocks(
        Kind::Change,
        [&] {
            OsHandle entry;
            return openEntry(Kind::Change, Hook::none, folder, wideFrom,
                             DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, entry) == ERROR_SUCCESS &&
                   renameInto(entry.get(), folder, wideTo);
        },
        passesByItself, waits);
    if (code != ERROR_SUCCESS)
        return win32Failure(
            "rename " + quoted(path::join(path_, from)) + " to " + quoted(path::join(path_, to)),
            code);
    return {};
}

}  // namespace platform::fs
