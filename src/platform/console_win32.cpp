#include <algorithm>
#include <cstdio>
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

/// The command line with a bare program name at its start named by its path in `system`.
std::wstring fromSystemFolder(const std::wstring& commandLine, const std::wstring& system) {
    const std::size_t end = std::min(commandLine.find(L' '), commandLine.size());
    const std::wstring program = commandLine.substr(0, end);
    if (program.empty() || program.find_first_of(L"\\/:\"") != std::wstring::npos)
        return commandLine;
    const bool hasExtension = program.find(L'.') != std::wstring::npos;
    return L"\"" + system + L"\\" + program + (hasExtension ? L"" : L".exe") + L"\"" +
           commandLine.substr(end);
}

}  // namespace

void printLine(std::string_view text) { writeLine(STD_OUTPUT_HANDLE, text); }

void printErrorLine(std::string_view text) { writeLine(STD_ERROR_HANDLE, text); }

void sleepFor(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

Result<int> runCommand(std::string_view commandLine) {
    std::fflush(nullptr);
    const std::string action = "run " + quoted(std::string(commandLine));
    const std::wstring system = systemFolder();
    if (system.empty()) return win32Failure(action, GetLastError());
    const std::wstring interpreter = system + L"\\cmd.exe";
    // /d: no AutoRun command of the registry; /s: the quotation marks around the line are taken
    // off and the rest runs exactly as it stands.
    std::wstring line =
        L"cmd.exe /d /s /c \"" + fromSystemFolder(widen(commandLine), system) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Handles inherited: the interpreter writes to this run's console or redirected output.
    if (!CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process))
        return win32Failure(action, GetLastError());
    CloseHandle(process.hThread);
    DWORD status = 0;
    const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &status);
    const DWORD code = ended ? ERROR_SUCCESS : GetLastError();
    CloseHandle(process.hProcess);
    if (!ended) return win32Failure(action, code);
    return static_cast<int>(status);
}

}  // namespace platform
