#include <string>

#include "platform/console.hpp"
#include "platform/text_win32.hpp"

namespace platform {
namespace {

/// A console shows UTF-16 as it stands, whatever its code page, which stays as the caller set it
/// for the console it shares with this run; a redirected stream gets UTF-8.
void writeLine(DWORD stream, std::string_view text) {
    const HANDLE handle = GetStdHandle(stream);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring line = widen(text) + L"\r\n";
        DWORD written = 0;
        WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    const std::string line = std::string(text) + "\r\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr))
            return;
        rest.remove_prefix(written);
    }
}

}  // namespace

void printLine(std::string_view text) { writeLine(STD_OUTPUT_HANDLE, text); }

void printErrorLine(std::string_view text) { writeLine(STD_ERROR_HANDLE, text); }

void sleepFor(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

}  // namespace platform
