#pragma once

// The one header of the seam that brings in <windows.h> (WIN32_LEAN_AND_MEAN and NOMINMAX come
// from the build), with the text conversions every Win32 call of the seam needs.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/failure.hpp"

namespace platform {

/// UTF-8 to UTF-16. The inverse of narrow(): the 3-byte form of a lone surrogate becomes that
/// surrogate again. A byte that starts no valid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

/// UTF-16 to UTF-8, lossless for any UTF-16 (WTF-8): a lone surrogate becomes its 3-byte
/// generalized UTF-8 form, so that widen() gives back the very same code units.
std::string narrow(std::wstring_view utf16);

/// The form of `path` given to every Win32 file call: absolute, "\\?\" (or "\\?\UNC\") in front,
/// "\" as separator, "." and ".." components resolved by the text, repeated separators collapsed.
/// The prefix lifts the 260-character limit and makes names such as "CON" or "a." literal. A
/// relative path is taken from the current folder, "\x" from the current drive, "C:x" from the
/// current folder of drive C. A path that already starts with "\\?\" and the empty path are
/// widened as they stand; "\\.\" in front is taken as "\\?\", the rest resolved as above when
/// it is a drive's path ("\\.\C:\srv" gives "\\?\C:\srv") and kept as it stands otherwise.
std::wstring widenPath(const std::string& path);

/// An absolute path as the system reports it, without its "\\?\" (or "\\?\UNC\") prefix: "\\?\C:\x"
/// gives "C:\x", "\\?\UNC\server\share" gives "\\server\share".
std::string withoutLongPrefix(std::string path);

/// The system folder ("C:\Windows\System32"), where only administrators can write; empty when
/// it can't be read (GetLastError() tells why).
std::wstring systemFolder();

/// Makes the system folder the process's working folder: a process's working folder can't be
/// moved or removed while it runs, and the caller's may lie inside the installation. Relative
/// paths given to widenPath() go on resolving as they did before (against the working folder
/// then, and the current folders its drive and the system folder's drive had). False, with
/// nothing changed, when the system folder can't be read or made current.
bool workFromSystemFolder();

/// Relative paths resolve against the working folder of the moment again; for tests, which
/// restore the working folder they changed.
void workFromCurrentFolder();

/// The system's description of a Win32 error code, as UTF-8, without the trailing full stop and
/// line end.
std::string errorText(DWORD code);

/// The portable condition for a Win32 error code that the seam meets; io_error for the rest.
std::errc errcFromWin32(DWORD code);

/// The failure `<action>: <description>` for a Win32 error code, where `action` names the
/// operation and its quoted paths as the caller gave them, e.g. `remove "C:\x"`.
Failure win32Failure(std::string_view action, DWORD code);

}  // namespace platform
