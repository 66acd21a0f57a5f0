#include "platform/fs.hpp"

#include "platform/fs_win32.hpp"
#include "platform/text_win32.hpp"

#include <winternl.h>

#include <string>

namespace platform::fs {
namespace {

using fault::Kind;

constexpr ACCESS_MASK folderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

/// `name` in the folder open at `root`, as ntdll's calls take it. Names compare as Win32 compares
/// them, without letter case. Lives as long as `name` and `text`.
OBJECT_ATTRIBUTES entryIn(HANDLE root, const std::wstring& name, UNICODE_STRING& text) {
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text = UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(name.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    return attributes;
}

/// openRelative(), unless the fault hook fails it first.
DWORD openIn(Kind kind, HANDLE root, const std::wstring& name, ACCESS_MASK access,
             ULONG disposition, ULONG options, OwnedHandle& handle) {
    return attempt(kind,
                   [&] { return openRelative(root, name, access, disposition, options, handle); });
}

}  // namespace

bool ntSucceeded(LONG status) {
    if (status >= 0) return true;
    SetLastError(RtlNtStatusToDosError(status));
    return false;
}

bool openRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                  ULONG options, OwnedHandle& handle) {
    UNICODE_STRING text;
    OBJECT_ATTRIBUTES attributes = entryIn(root, name, text);
    IO_STATUS_BLOCK status{};
    HANDLE opened = nullptr;
    if (!ntSucceeded(NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &status, nullptr,
                                  FILE_ATTRIBUTE_NORMAL, shareAll, disposition,
                                  options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0)))
        return false;
    handle.reset(opened);
    return true;
}

Result<Folder> Folder::open(const std::string& path) {
    const std::wstring wide = widenPath(path);
    const std::string action = "open folder " + quoted(path);
    OwnedHandle handle;
    if (const DWORD code = attempt(Kind::Inspect, [&] {
            return openPath(wide, folderAccess | SYNCHRONIZE, OPEN_EXISTING, asItself, handle);
        }))
        return win32Failure(action, code);
    const Result<DWORD> attributes =
        attributesUnlessLink(Kind::Inspect, handle.get(), shownAt(Kind::Inspect, wide), action);
    if (!attributes.ok()) return attributes.failure();
    if ((attributes.value() & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return win32Failure(action, ERROR_DIRECTORY);
    return Folder(path, reinterpret_cast<std::intptr_t>(handle.release()));
}

Result<Folder> Folder::makeFolder(const std::string& name) const {
    const std::string path = join(path_, name);
    const std::string action = "make folder " + quoted(path);
    const HANDLE root = reinterpret_cast<HANDLE>(handle_.get());
    const std::wstring wide = widen(name);
    OwnedHandle made;
    // A folder made here is the one opened: nothing can take its place in between.
    DWORD code =
        openIn(Kind::Change, root, wide, folderAccess, FILE_CREATE, FILE_DIRECTORY_FILE, made);
    if (code == ERROR_ALREADY_EXISTS) {
        code = openIn(Kind::Inspect, root, wide, folderAccess, FILE_OPEN,
                      FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, made);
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
    return Folder(path, reinterpret_cast<std::intptr_t>(made.release()));
}

Result<OutputFile> Folder::createFile(const std::string& name) const {
    const std::string path = join(path_, name);
    const std::string action = "open " + quoted(path);
    const HANDLE root = reinterpret_cast<HANDLE>(handle_.get());
    const std::wstring wide = widen(name);
    OwnedHandle file;
    DWORD code =
        openIn(Kind::Change, root, wide, GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
    if (code == ERROR_ALREADY_EXISTS) {
        // What stands there is opened as itself, only to tell a link.
        OwnedHandle existing;
        if (openIn(Kind::Inspect, root, wide, FILE_READ_ATTRIBUTES, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT, existing) == ERROR_SUCCESS) {
            const Result<DWORD> attributes =
                attributesUnlessLink(Kind::Inspect, existing.get(),
                                     shownAt(Kind::Inspect, widenPath(path)), action);
            if (!attributes.ok()) return attributes.failure();
        }
    }
    if (code != ERROR_SUCCESS) return win32Failure(action, code);
    return OutputFile(path, reinterpret_cast<std::intptr_t>(file.release()), Kind::Change);
}

}  // namespace platform::fs
