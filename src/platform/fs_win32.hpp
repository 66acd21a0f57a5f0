#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/retry.hpp"
#include "platform/text_win32.hpp"

// The helpers that the Windows files of the seam (fs_win32.cpp, folder_win32.cpp) share.
namespace platform::fs {

/// Runs one Win32 call that reports failure by returning false, unless the fault hook fails it
/// first: ERROR_SUCCESS, or the error code, taken before anything else can change it.
template <class Call>
DWORD attempt(fault::Kind kind, Call call) {
    if (const std::optional<int> injected = fault::hit(kind)) return static_cast<DWORD>(*injected);
    if (call()) return ERROR_SUCCESS;
    return GetLastError();
}

/// A failure that a scanner, an indexer or a backup agent causes while it holds a file for a
/// moment.
inline bool passesByItself(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

/// The failures of a removal that pass by themselves: none for a read-only entry, whose flag
/// denies the removal for good; for a folder just emptied also one that is not empty yet, as it
/// may still hold deletes that are pending.
inline bool (*removalPasses(bool readOnly, bool plainFolder))(DWORD) {
    if (readOnly) return [](DWORD) { return false; };
    if (plainFolder)
        return [](DWORD code) { return passesByItself(code) || code == ERROR_DIR_NOT_EMPTY; };
    return passesByItself;
}

/// attempt() for a step of a move or a removal: tried again after waits while it fails with a
/// code that `passes` accepts, as the policy lets it or, given `waits`, for what that allowance
/// has left.
template <class Call, class Passes = bool (*)(DWORD)>
DWORD attemptThroughLocks(fault::Kind kind, Call call, Passes passes = passesByItself,
                          retry::Allowance* waits = nullptr) {
    return retry::untilDone<DWORD>(
        kind, [&] { return call() ? DWORD{ERROR_SUCCESS} : GetLastError(); }, passes, waits);
}

/// The identity that `info` shows.
inline FileIdentity identityIn(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

/// The identity of the file open at `handle`, for failure texts at `path`.
inline Result<FileIdentity> identityOf(HANDLE handle, fault::Kind kind, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (const DWORD code = attempt(kind, [&] { return GetFileInformationByHandle(handle, &info); }))
        return win32Failure("examine " + quoted(path), code);
    return identityIn(info);
}

/// The sharing with which the seam opens entries: others may read, write, rename or delete them
/// meanwhile, as on POSIX.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The sharing with which a folder is held (every Folder's handle, and the folders that a copy
/// across volumes goes through): others may list it and make, rename and remove entries in it,
/// but nobody can open it for delete access, which its rename or removal needs, for as long as the
/// handle is open. The handles hold no delete access themselves, so that they let each other in
/// (the extraction's workers open one folder at once), and the renames into the folder, which open
/// it as their target without sharing delete.
constexpr DWORD heldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

/// The access with which a folder is held: listed, gone through, examined.
constexpr ACCESS_MASK folderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

/// The flags with which CreateFileW opens an entry itself: a folder too, a link rather than its
/// target.
constexpr DWORD asItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

/// Opens the entry at `wide` (the form of widenPath()) with CreateFileW, shared with others as
/// `share` lets them (with all, unless said), into `handle`: false with the last error set on
/// failure.
bool openPath(const std::wstring& wide, DWORD access, DWORD disposition, DWORD flags,
              OsHandle& handle, DWORD share = shareAll);

/// Whether an entry with `attributes` and, for a reparse point, the reparse tag `tag` stands for
/// another name: a symbolic link, a junction, or another name-surrogate tag. Reparse points of
/// other tags (deduplicated, cloud, HSM files and folders) are ordinary entries. A reparse point
/// whose tag can't be read (0, which no tag is: Wine shows its links so) is taken as a link.
inline bool isLink(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (tag == 0 || IsReparseTagNameSurrogate(tag));
}

/// What the name of an entry shows of it: its attributes, and its tag where it is a reparse point.
struct Shown {
    DWORD attributes = 0;
    DWORD tag = 0;
    bool isLink() const { return fs::isLink(attributes, tag); }
};

/// The reparse tag of a listed entry: dwReserved0 holds it only for a reparse point.
inline DWORD tagOf(const WIN32_FIND_DATAW& data) {
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
}

/// An entry as its folder's listing shows it.
struct Listed {
    std::wstring name;
    DWORD attributes = 0;
    DWORD tag = 0;
    LONGLONG id = 0;  // 0 or -1 where the file system gives none
    // A file's length.
    std::uint64_t size = 0;
    LARGE_INTEGER accessTime{};
    LARGE_INTEGER writeTime{};

    bool isLink() const { return fs::isLink(attributes, tag); }
    bool isPlainFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(); }
};

/// How an open of an entry passes the fault hook: not at all (it is part of a step that passes it,
/// or of a clean-up that passes none on purpose), once, or tried again through passing locks as
/// attemptThroughLocks() tries.
enum class Hook { none, once, throughLocks };

/// What the handle of an entry opened as listed shows: ERROR_NOT_A_REPARSE_POINT where a link was
/// listed and the handle shows none (Wine opens a link's target whatever the flags),
/// ERROR_FILE_INVALID where it shows another entry, or a plain folder where none was listed or the
/// other way round.
struct AsListed {
    const Listed& entry;
    DWORD attributes = 0;  // what the handle shows, once checked
};

/// Opens or makes `name` in the folder open at `folder` as itself, a link rather than its target,
/// with NtCreateFile, shared with others as `share` lets them, into `handle`, counted as `kind`
/// the way `hook` says: ERROR_SUCCESS or the error code, also set as the last error. The name is
/// taken relative to the folder's handle, so whatever comes to stand at the folder's path
/// meanwhile can't redirect it. Given `listed`, the handle is then examined, counted as one
/// fault::Kind::Inspect of its own, and checked to be that entry; a failure of the examination or
/// the check leaves `handle` open.
DWORD openEntry(fault::Kind kind, Hook hook, HANDLE folder, const std::wstring& name,
                ACCESS_MASK access, ULONG disposition, ULONG options, OsHandle& handle,
                DWORD share = shareAll, AsListed* listed = nullptr);

/// The entries of the folder open at `folder`, in the file system's order: ERROR_SUCCESS, or the
/// error of the query that failed. Its first query passes the fault hook, counted as `kind`.
DWORD listIn(HANDLE folder, std::vector<Listed>& entries, fault::Kind kind = fault::Kind::Inspect);

/// Opens the folder open at `folder` again, by an empty name relative to it, for one listing: a
/// handle's listing may keep what its first query found (Wine does). Counted as
/// fault::Kind::Inspect.
DWORD openListing(HANDLE folder, OsHandle& listing);

/// The entry `name` of the folder open at `folder` as its listing shows it, read through a handle
/// of its own (so a link shows as a link, under Wine too): ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
/// when the folder holds no entry of that name (compared as the file system compares names), or
/// the error of the query that failed. Counted as fault::Kind::Inspect.
DWORD findListed(HANDLE folder, const std::wstring& name, Listed& entry);

/// Renames the entry open at `entry` to `name` in the folder open at `destination`, never
/// replacing what stands there: false with the Win32 error set as the last error on failure.
bool renameInto(HANDLE entry, HANDLE destination, const std::wstring& name);

/// True for an NTSTATUS of success; otherwise false, with the Win32 error code set as the last
/// error, as Win32 calls leave it.
bool ntSucceeded(LONG status);

/// The path by which the system reaches the file open at `handle` now, in the "\\?\" form:
/// ERROR_SUCCESS, or the error code. Counted as fault::Kind::Inspect.
DWORD currentPath(HANDLE handle, std::wstring& path);

/// ERROR_SUCCESS when the entry `name` of the folder open at `folder` may move into the folder
/// open at `destination`: ERROR_ALREADY_EXISTS when that is its own folder (the name stands there
/// already, as the entry itself), ERROR_INVALID_PARAMETER when it is the entry or lies below it,
/// or the error of an open or a query that failed. Windows would refuse the latter with access
/// denied, as for a passing cause. Counted as one fault::Kind::Inspect.
DWORD refuseMoveIntoItself(HANDLE folder, const std::wstring& name, HANDLE destination);

/// The failure of the move of `source` into the folder `destination` (their paths).
Failure moveFailure(const std::string& source, const std::string& destination, DWORD code);

/// Makes the one folder at `wide` (the form of widenPath()) with the security descriptor
/// `security` (none: what the parent passes on) and opens it, into `made`: the handle it was made
/// with, on the folder itself. ERROR_SUCCESS, or the error code.
DWORD createFolder(const std::wstring& wide, PSECURITY_DESCRIPTOR security, OsHandle& made);

/// The entry at `wide` as its path shows it; zero attributes when it can't be examined.
Shown shownAt(fault::Kind kind, const std::wstring& wide);

/// The attributes of the entry open at `handle`, which its name shows as `byName`;
/// linkFailure(action) when either shows a link. Windows shows a link on a handle opened with
/// FILE_OPEN_REPARSE_POINT; Wine follows a link whatever the flags and shows it only by its name,
/// and only a link to a folder.
Result<DWORD> attributesUnlessLink(fault::Kind kind, HANDLE handle, const Shown& byName,
                                   const std::string& action);

/// The calls of the Windows files of the seam that pass no fault hook, on purpose; every other
/// file-system call there goes through attempt() or attemptThroughLocks(), itself or in a helper
/// that one of them runs (openPath(), openEntry(), renameInto(), refuseMoveIntoItself()).
namespace uncounted {

/// The next entry or piece of a listing, after its start that was counted.
inline bool nextFound(HANDLE search, WIN32_FIND_DATAW& data) {
    return FindNextFileW(search, &data);
}
inline bool nextListed(HANDLE folder, std::span<unsigned char> piece) {
    return GetFileInformationByHandleEx(folder, FileIdBothDirectoryInfo, piece.data(),
                                        static_cast<DWORD>(piece.size()));
}

/// Closing a handle or a search reports nothing (OutputFile::close() counts its own).
inline void close(HANDLE handle) { CloseHandle(handle); }
inline void closeSearch(HANDLE search) { FindClose(search); }

/// A query that only explains a failure already counted: the attributes of the entry at `wide`,
/// INVALID_FILE_ATTRIBUTES when it can't be examined.
inline DWORD attributesAt(const std::wstring& wide) { return GetFileAttributesW(wide.c_str()); }

/// The reparse tag of the entry at `wide`, as its folder's listing shows it; 0 when it can't be
/// read. Only refines what an examination that passed the fault hook found.
DWORD reparseTagAt(const std::wstring& wide);

/// Whether two handles that counted opens gave are open on one file.
bool sameFile(HANDLE one, HANDLE other);

/// The clean-up after a failure already counted, whose own failure changes nothing that is
/// reported: marks the entry open at `handle`, which the failed step made, for deletion.
inline bool discard(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

/// The same clean-up for what a failed CopyFileExW left at `name` in the folder open at `folder`:
/// Wine's leaves a partial file, read-only when its source is, and Windows documents nothing
/// either way. True when nothing of it is left.
bool discardPartial(HANDLE folder, const std::wstring& name);

/// The root of the volume of the folder at `path` as GetVolumePathNameW gives it, without the
/// "\\?\" form's prefix; empty where it can't be told. Only names a volume in a text.
std::string volumeRootOf(const std::string& path);

}  // namespace uncounted

}  // namespace platform::fs
