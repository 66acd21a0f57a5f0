#include "platform/text_win32.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;
constexpr std::wstring_view longPrefix = L"\\\\?\\";
constexpr std::wstring_view longUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view devicePrefix = L"\\\\.\\";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

/// The code point that starts `utf8` and the number of bytes it takes. Surrogates are accepted
/// (generalized UTF-8); an overlong form, a bad or missing continuation byte or a value beyond
/// U+10FFFF gives U+FFFD for one byte.
std::pair<char32_t, std::size_t> decodeOne(std::string_view utf8) {
    const auto lead = static_cast<unsigned char>(utf8[0]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return {replacementCharacter, 1};
    }
    if (utf8.size() < length) return {replacementCharacter, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (!isContinuation(byte)) return {replacementCharacter, 1};
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF) return {replacementCharacter, 1};
    return {value, length};
}

void appendUtf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

bool hasDrive(std::wstring_view path) {
    return path.size() >= 2 && path[1] == L':' && (path[0] | 0x20) >= L'a' &&
           (path[0] | 0x20) <= L'z';
}

/// "C:\..." : a drive and a path from its root.
bool isDriveAbsolute(std::wstring_view path) {
    return hasDrive(path) && path.size() > 2 && path[2] == L'\\';
}

/// An absolute path as the system reports it, without a "\\?\" prefix.
std::wstring withoutLongPrefix(std::wstring path) {
    if (path.starts_with(longUncPrefix)) return L"\\" + path.substr(longUncPrefix.size() - 1);
    if (path.starts_with(longPrefix)) return path.substr(longPrefix.size());
    return path;
}

/// What a Win32 call that fills a buffer of the length it asks for gives.
template <class Call>
std::wstring filledBuffer(Call call) {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = call(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length >= buffer.size()) {
        buffer.resize(length);
        length = call(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    return withoutLongPrefix(std::wstring(buffer.data(), length < buffer.size() ? length : 0));
}

/// How relative paths resolved when the run moved to the system folder: the working folder then,
/// and the current folders of the two drives that the move changes (that folder's and the system
/// folder's). Empty while the run works where it started.
struct StartFolders {
    std::wstring working;
    std::vector<std::pair<std::wstring, std::wstring>> drives;  // "C:" and its current folder
};
StartFolders startFolders;

std::wstring currentFolder() {
    if (!startFolders.working.empty()) return startFolders.working;
    return filledBuffer(
        [](DWORD size, wchar_t* buffer) { return GetCurrentDirectoryW(size, buffer); });
}

bool sameDrive(std::wstring_view a, std::wstring_view b) { return (a[0] | 0x20) == (b[0] | 0x20); }

/// The current folder of a drive ("C:"), which Windows keeps per drive.
std::wstring driveFolder(const std::wstring& drive) {
    for (const auto& [recorded, folder] : startFolders.drives) {
        if (sameDrive(recorded, drive)) return folder;
    }
    return filledBuffer([&](DWORD size, wchar_t* buffer) {
        return GetFullPathNameW(drive.c_str(), size, buffer, nullptr);
    });
}

/// Where the root of an absolute path ends: after "C:", or after "\\server\share".
std::size_t rootEnd(std::wstring_view path) {
    if (hasDrive(path)) return 2;
    const std::size_t server = path.find(L'\\', 2);
    if (server == std::wstring_view::npos) return path.size();
    return std::min(path.find(L'\\', server + 1), path.size());
}

/// A path with "\" separators made absolute; the text of the path decides, not the disk.
std::wstring absolute(const std::wstring& path) {
    if (path.starts_with(L"\\\\")) return path;
    if (hasDrive(path)) {
        if (isDriveAbsolute(path)) return path;
        return driveFolder(path.substr(0, 2)) + L'\\' + path.substr(2);
    }
    const std::wstring current = currentFolder();
    if (!path.empty() && path[0] == L'\\') return current.substr(0, rootEnd(current)) + path;
    return current + L'\\' + path;
}

/// The "\\?\" form of an absolute path, its "." and ".." components resolved and repeated
/// separators collapsed. The system does neither for a path in that form.
std::wstring longForm(const std::wstring& path) {
    const std::size_t end = rootEnd(path);
    std::wstring result = hasDrive(path) ? std::wstring(longPrefix) + path.substr(0, end)
                                         : std::wstring(longUncPrefix) + path.substr(2, end - 2);
    std::vector<std::wstring_view> components;
    const std::wstring_view rest = std::wstring_view(path).substr(end);
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t stop = std::min(rest.find(L'\\', start), rest.size());
        const std::wstring_view component = rest.substr(start, stop - start);
        if (component == L"..") {
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && component != L".") {
            components.push_back(component);
        }
        start = stop + 1;
    }
    if (components.empty()) return result + L'\\';
    for (const std::wstring_view component : components) (result += L'\\') += component;
    return result;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    while (!utf8.empty()) {
        const auto [value, length] = decodeOne(utf8);
        if (value < 0x10000) {
            wide += static_cast<wchar_t>(value);
        } else {
            wide += static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        }
        utf8.remove_prefix(length);
    }
    return wide;
}

std::string narrow(std::wstring_view utf16) {
    std::string utf8;
    utf8.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = utf16[i];
        if (isHighSurrogate(unit) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
            appendUtf8(utf8, 0x10000 + ((unit - 0xD800) << 10) + (utf16[++i] - 0xDC00));
        } else {
            appendUtf8(utf8, unit);
        }
    }
    return utf8;
}

std::wstring systemFolder() {
    return filledBuffer(
        [](DWORD size, wchar_t* buffer) { return GetSystemDirectoryW(buffer, size); });
}

bool workFromSystemFolder() {
    const std::wstring system = systemFolder();
    if (system.empty()) return false;
    StartFolders recorded{currentFolder(), {}};
    for (const std::wstring& folder : {recorded.working, system}) {
        if (hasDrive(folder)) {
            const std::wstring drive = folder.substr(0, 2);
            recorded.drives.emplace_back(drive, driveFolder(drive));
        }
    }
    if (!SetCurrentDirectoryW(system.c_str())) return false;
    startFolders = std::move(recorded);
    return true;
}

void workFromCurrentFolder() { startFolders = {}; }

std::wstring widenPath(const std::string& path) {
    std::wstring wide = widen(path);
    if (wide.empty() || wide.starts_with(longPrefix)) return wide;
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    if (wide.starts_with(devicePrefix)) {
        // The same namespace as "\\?\", where the system still resolves a drive path's text.
        const std::wstring rest = wide.substr(devicePrefix.size());
        return isDriveAbsolute(rest) ? longForm(rest) : std::wstring(longPrefix) + rest;
    }
    return longForm(absolute(wide));
}

std::string errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) return "Win32 error " + std::to_string(code);
    std::wstring_view text(buffer, length);
    // The system's messages end in a full stop (Chinese ones in "。") and CR LF.
    while (!text.empty() && std::wstring_view(L"\r\n .\u3002").find(text.back()) != text.npos)
        text.remove_suffix(1);
    std::string result = narrow(text);
    LocalFree(buffer);
    return result;
}

std::errc errcFromWin32(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return std::errc::no_such_file_or_directory;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return std::errc::file_exists;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return std::errc::permission_denied;
        case ERROR_DIR_NOT_EMPTY:
            return std::errc::directory_not_empty;
        case ERROR_NOT_SAME_DEVICE:
            return std::errc::cross_device_link;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::errc::no_space_on_device;
        case ERROR_DIRECTORY:
            return std::errc::not_a_directory;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
            return std::errc::invalid_argument;
        default:
            return std::errc::io_error;
    }
}

Failure win32Failure(std::string_view action, DWORD code) {
    return Failure{errcFromWin32(code), std::string(action) + ": " + errorText(code)};
}

}  // namespace platform
