// Runs a program on a console of its own, as a person would at a prompt: sets the console's code
// page to the first argument (chcp), runs the rest of the arguments as a command line on that
// console, waits for it, and prints as UTF-8 the console's code page after the run on the first
// line, then each row of what the screen shows (trailing blanks cut, the second cell of a wide
// character left out). Its own output stays where it was (a pipe or a file).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string out(bytes > 0 ? bytes : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                        nullptr, nullptr);
    return out;
}

/// The rows of the screen buffer that hold text.
std::wstring screen(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) return L"";
    std::wstring rows;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        CHAR_INFO buffer[1024]{};
        const SHORT width = info.dwSize.X < 1024 ? info.dwSize.X : 1024;
        SMALL_RECT region{0, row, static_cast<SHORT>(width - 1), row};
        if (!ReadConsoleOutputW(console, buffer, COORD{width, 1}, COORD{0, 0}, &region)) break;
        std::wstring line;
        for (SHORT cell = 0; cell < width; ++cell) {
            if (buffer[cell].Attributes & COMMON_LVB_TRAILING_BYTE) continue;
            line += buffer[cell].Char.UnicodeChar;
        }
        line.erase(line.find_last_not_of(L' ') + 1);
        rows += line + L"\n";
    }
    while (rows.size() >= 2 && rows.compare(rows.size() - 2, 2, L"\n\n") == 0) rows.pop_back();
    return rows;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
    // The console of this process where it has one (Wine gives one to a program started on a
    // terminal), else one of its own.
    if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole())
        return 1;
    const UINT callersPage = GetConsoleOutputCP();
    const UINT codePage = static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10));
    if (!SetConsoleOutputCP(codePage)) return 1;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // A screen of its own, blank, so that only the program's output is read back.
    const HANDLE output =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (output == INVALID_HANDLE_VALUE) return 1;
    std::wstring line;
    for (int i = 2; i < argc; ++i) line += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const std::string text = std::to_string(GetConsoleOutputCP()) + "\n" + utf8(screen(output));
    SetConsoleOutputCP(callersPage);
    DWORD written = 0;
    WriteFile(report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 0;
}
