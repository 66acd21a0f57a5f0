#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/failure.hpp"
#include "platform/fault.hpp"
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

/// attempt() for a step of a move or a removal: tried again after waits while it fails with a
/// code that `passes` accepts.
template <class Call, class Passes = bool (*)(DWORD)>
DWORD attemptThroughLocks(fault::Kind kind, Call call, Passes passes = passesByItself) {
    return retry::untilDone<DWORD>(
        kind, [&] { return call() ? DWORD{ERROR_SUCCESS} : GetLastError(); }, passes);
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

/// The sharing with which the seam opens entries: others may read, write, rename or delete them
/// meanwhile, as on POSIX.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The flags with which CreateFileW opens an entry itself: a folder too, a link rather than its
/// target.
constexpr DWORD asItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

/// Opens the entry at `wide` (the form of widenPath()) with CreateFileW, shared with all others,
/// into `handle`: false with the last error set on failure.
bool openPath(const std::wstring& wide, DWORD access, DWORD disposition, DWORD flags,
              OwnedHandle& handle);

/// The attributes of the entry at `wide` as its path shows them; 0 when it can't be examined.
DWORD attributesAt(fault::Kind kind, const std::wstring& wide);

/// The attributes of the entry open at `handle`, which its name shows with `attributesByName`;
/// linkFailure(action) when it is a link. Windows shows a link on a handle opened with
/// FILE_OPEN_REPARSE_POINT; Wine follows a link whatever the flags and shows it only by its name,
/// and only a link to a folder.
Result<DWORD> attributesUnlessLink(fault::Kind kind, HANDLE handle, DWORD attributesByName,
                                   const std::string& action);

}  // namespace platform::fs
