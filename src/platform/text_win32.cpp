#include "platform/text_win32.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/path.hpp"

namespace platform {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;
constexpr std::string_view longPrefix = "\\\\?\\";
constexpr std::string_view longUncPrefix = "\\\\?\\UNC\\";
constexpr std::string_view devicePrefix = "\\\\.\\";
constexpr path::Style windows = path::Style::windows;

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

/// What a Win32 call that fills a buffer of the length it asks for with a path gives, as UTF-8
/// and without a "\\?\" prefix.
template <class Call>
std::string filledBuffer(Call call) {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = call(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length >= buffer.size()) {
        buffer.resize(length);
        length = call(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    return withoutLongPrefix(
        narrow(std::wstring_view(buffer.data(), length < buffer.size() ? length : 0)));
}

/// How relative paths resolved when the run moved to the system folder: the working folder then,
/// and the current folders of the two drives that the move changes (that folder's and the system
/// folder's). Empty while the run works where it started.
path::CurrentFolders startFolders;

std::string workingFolder() {
    if (!startFolders.working.empty()) return startFolders.working;
    return filledBuffer(
        [](DWORD size, wchar_t* buffer) { return GetCurrentDirectoryW(size, buffer); });
}

/// The current folder of a drive ("C:"), which Windows keeps per drive.
std::string driveFolder(std::string_view drive) {
    if (const std::string* recorded = startFolders.folderOfDrive(drive)) return *recorded;
    const std::wstring wide = widen(drive);
    return filledBuffer([&](DWORD size, wchar_t* buffer) {
        return GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
    });
}

/// The current folders that `path`, which is not absolute, is taken from: the working folder,
/// and the current folder of the drive it names.
path::CurrentFolders currentFoldersFor(std::string_view path) {
    path::CurrentFolders folders{workingFolder(), {}};
    if (const std::string_view drive = path::driveOf(path, windows); !drive.empty())
        folders.drives.emplace_back(drive, driveFolder(drive));
    return folders;
}

/// The "\\?\" form of an absolute path, in its normal form: the system resolves neither "." nor
/// ".." in a path of that form.
std::wstring longForm(const std::string& absolute) {
    const std::string normal = path::normalForm(absolute, windows);
    if (path::driveOf(normal, windows).empty())
        return widen(std::string(longUncPrefix) + normal.substr(2));
    return widen(std::string(longPrefix) + normal);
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

std::string withoutLongPrefix(std::string path) {
    if (path.starts_with(longUncPrefix)) return "\\" + path.substr(longUncPrefix.size() - 1);
    if (path.starts_with(longPrefix)) return path.substr(longPrefix.size());
    return path;
}

std::wstring systemFolder() {
    return widen(filledBuffer(
        [](DWORD size, wchar_t* buffer) { return GetSystemDirectoryW(buffer, size); }));
}

bool workFromSystemFolder() {
    const std::wstring system = systemFolder();
    if (system.empty()) return false;
    path::CurrentFolders recorded{workingFolder(), {}};
    for (const std::string& folder : {recorded.working, narrow(system)}) {
        if (const std::string_view drive = path::driveOf(folder, windows); !drive.empty())
            recorded.drives.emplace_back(drive, driveFolder(drive));
    }
    if (!SetCurrentDirectoryW(system.c_str())) return false;
    startFolders = std::move(recorded);
    return true;
}

void workFromCurrentFolder() { startFolders = {}; }

std::wstring widenPath(const std::string& path) {
    if (path.empty() || path.starts_with(longPrefix)) return widen(path);
    std::string text = path;
    std::replace(text.begin(), text.end(), '/', '\\');
    if (text.starts_with(devicePrefix)) {
        // The same namespace as "\\?\", where the system still resolves a drive path's text.
        const std::string rest = text.substr(devicePrefix.size());
        const bool drivePath = !path::driveOf(rest, windows).empty() &&
                               path::formOf(rest, windows) == path::Form::absolute;
        return drivePath ? longForm(rest) : widen(std::string(longPrefix) + rest);
    }
    // The current folders are asked for only where the path is taken from one of them.
    if (path::formOf(text, windows) == path::Form::absolute) return longForm(text);
    return longForm(path::absolute(text, currentFoldersFor(text), windows));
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
