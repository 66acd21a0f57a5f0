// Stands in for taskkill.exe in the system folder of a test prefix (with the DLL override
// "taskkill.exe=n", so that Wine runs it instead of its own): ends every process whose image name
// follows /im, as "taskkill /f /im" does, and then starts the program %SLOW_SERVER% with the
// argument %SLOW_SERVER_RELEASED%: a server still running after the kill, which ends when that file
// appears. Returns once it runs.
#include <windows.h>

#include <tlhelp32.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t value[MAX_PATH * 4];
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH * 4);
    return length > 0 && length < MAX_PATH * 4 ? std::wstring(value, length) : std::wstring();
}

void endAll(const wchar_t* image) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (CompareStringOrdinal(entry.szExeFile, -1, image, -1, TRUE) != CSTR_EQUAL) continue;
        if (HANDLE process =
                OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (CompareStringOrdinal(argv[i], -1, L"/im", -1, TRUE) == CSTR_EQUAL) endAll(argv[i + 1]);
    }
    const std::wstring server = variable(L"SLOW_SERVER");
    std::wstring line = L"\"" + server + L"\" \"" + variable(L"SLOW_SERVER_RELEASED") + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(server.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
