#include "platform/fs_win32.hpp"
#include "platform/run_guard.hpp"
#include "platform/text_win32.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>

namespace platform {
namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// Owned by Administrators, whichever administrator made it; open to SYSTEM and Administrators
// alone, and inheriting nothing from the folder, which every user may list.
constexpr wchar_t lockFileSecurity[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

/// Whether `owner` is SYSTEM, Administrators or the account this process runs as.
bool mayOwnTheLockFile(PSID owner) {
    if (IsWellKnownSid(owner, WinLocalSystemSid) ||
        IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
        return true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const fs::OsHandle closesToken(token);
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    return GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
           EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

/// Success when the lock file open at `lock` is a plain file of an account that may hold it.
Status checkLockFile(HANDLE lock, const std::string& action) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(lock, FileAttributeTagInfo, &tag, sizeof tag))
        return win32Failure(action, GetLastError());
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(tag.ReparseTag))
        return fs::linkFailure(action);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD code = GetSecurityInfo(lock, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                           nullptr, nullptr, nullptr, &descriptor))
        return win32Failure(action, code);
    const LocalMemory freesDescriptor(descriptor);
    if (!mayOwnTheLockFile(owner))
        return Failure{std::errc::permission_denied, action + ": it belongs to another account"};
    return {};
}

}  // namespace

Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder) {
    const std::string path = runGuardPath(packageFolder);
    const std::string action = "open the lock file " + quoted(path);
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(lockFileSecurity, SDDL_REVISION_1,
                                                              &security, nullptr))
        return win32Failure(action, GetLastError());
    const LocalMemory freesSecurity(security);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    // No sharing: while this handle is open, every other open that reads, writes or deletes fails,
    // in any session; Windows closes it however the process ends. A link is opened as itself.
    const HANDLE lock =
        CreateFileW(widenPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION) return std::optional<RunGuard>();
        return win32Failure(action, code);
    }
    fs::OsHandle held(lock);
    if (Status checked = checkLockFile(lock, action); !checked.ok()) return checked.failure();
    return std::optional<RunGuard>(RunGuard(std::move(held), path));
}

Result<std::string> RunGuard::readAll() const {
    const HANDLE file = lock_.get();
    std::string contents;
    char buffer[65536];
    for (;;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(contents.size());
        at.OffsetHigh = static_cast<DWORD>(std::uint64_t{contents.size()} >> 32);
        DWORD got = 0;
        const DWORD code = fs::attempt(fault::Kind::Record, [&] {
            return ReadFile(file, buffer, sizeof buffer, &got, &at) ||
                   GetLastError() == ERROR_HANDLE_EOF;
        });
        if (code != ERROR_SUCCESS) return win32Failure("read " + quoted(path_), code);
        if (got == 0) return contents;
        contents.append(buffer, got);
    }
}

Status RunGuard::writeAt(std::uint64_t offset, std::string_view bytes) const {
    const HANDLE file = lock_.get();
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD wrote = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (const DWORD code = fs::attempt(fault::Kind::Record, [&] {
                return WriteFile(file, bytes.data() + done, piece, &wrote, &at);
            }))
            return win32Failure("write " + quoted(path_), code);
        done += wrote;
    }
    return {};
}

Status RunGuard::syncFile() const {
    if (const DWORD code =
            fs::attempt(fault::Kind::Record, [&] { return FlushFileBuffers(lock_.get()); }))
        return win32Failure("flush " + quoted(path_), code);
    return {};
}

Status RunGuard::truncateFile(std::uint64_t size) const {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (const DWORD code = fs::attempt(fault::Kind::Record, [&] {
            return SetFileInformationByHandle(lock_.get(), FileEndOfFileInfo, &end, sizeof end);
        }))
        return win32Failure("cut " + quoted(path_), code);
    return {};
}

}  // namespace platform
