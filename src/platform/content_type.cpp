#include "platform/content_type.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/fault.hpp"
#ifdef _WIN32
#include "platform/text_win32.hpp"
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace platform {
namespace {

constexpr std::size_t signatureLength = 8;

struct Signature {
    std::string_view leadingBytes;
    const char* extension;
};

constexpr std::array<Signature, 5> signatures{{
    {std::string_view("PK\x03\x04", 4), "zip"},
    {std::string_view("PK\x05\x06", 4), "zip"},  // an empty archive
    {std::string_view("PK\x07\x08", 4), "zip"},  // a spanned archive
    {std::string_view("Rar!\x1A\x07\x00", 7), "rar"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "rar"},
}};

#ifdef _WIN32

// Up to `signatureLength` leading bytes of the file; fewer when it is shorter.
Result<std::string> leadingBytes(const std::string& path) {
    const std::string action = "read " + quoted(path);
    if (const auto injected = fault::hit(fault::Kind::Inspect)) {
        return win32Failure(action, static_cast<DWORD>(*injected));
    }
    // A folder can't be opened without FILE_FLAG_BACKUP_SEMANTICS: it fails here.
    const HANDLE file = CreateFileW(widenPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return win32Failure(action, GetLastError());
    std::string bytes(signatureLength, '\0');
    DWORD total = 0;
    DWORD error = ERROR_SUCCESS;
    while (total < signatureLength) {
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + total, signatureLength - total, &got, nullptr)) {
            error = GetLastError();
            break;
        }
        if (got == 0) break;
        total += got;
    }
    CloseHandle(file);
    if (error != ERROR_SUCCESS) return win32Failure(action, error);
    bytes.resize(total);
    return bytes;
}

#else

Failure posixFailure(const std::string& action, int error) {
    return Failure{static_cast<std::errc>(error), action + ": " + std::strerror(error)};
}

// Up to `signatureLength` leading bytes of the file; fewer when it is shorter.
Result<std::string> leadingBytes(const std::string& path) {
    const std::string action = "read " + quoted(path);
    if (const auto injected = fault::hit(fault::Kind::Inspect))
        return posixFailure(action, *injected);
    // O_NONBLOCK: a FIFO with no writer reads as empty instead of holding up the scan.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) return posixFailure(action, errno);
    std::string bytes(signatureLength, '\0');
    std::size_t total = 0;
    int error = 0;
    while (total < signatureLength) {
        // A folder opens, but reading it fails with EISDIR.
        const ssize_t got = ::read(file, bytes.data() + total, signatureLength - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
    }
    ::close(file);
    if (error != 0) return posixFailure(action, error);
    bytes.resize(total);
    return bytes;
}

#endif

}  // namespace

Result<std::optional<std::string>> detectContentType(const std::string& path) {
    const Result<std::string> bytes = leadingBytes(path);
    if (!bytes.ok()) return bytes.failure();
    for (const Signature& signature : signatures) {
        if (std::string_view(bytes.value()).substr(0, signature.leadingBytes.size()) ==
            signature.leadingBytes) {
            return std::optional<std::string>(signature.extension);
        }
    }
    return std::optional<std::string>();
}

}  // namespace platform
