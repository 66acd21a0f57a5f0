// Stands in for the server's Windows service in black-box tests and the demonstration: reports
// itself running until it is asked to stop or killed. Where a "version.txt" stands beside the
// program, it writes "<that version> <its own path>" to C:\users\Public\KfNaxServ-running.txt
// once it runs, so that one can tell which version the service started. The service's command
// line may name another way to start:
//   stops-while-starting  reports "start pending", and 1.5 s later stops with a service-specific
//                         exit code of 3, as a server that fails its start does
//   starts-in-5-s         reports "start pending" with its checkpoint advancing each second, and
//                         "running" after 5 s
//   never-runs            reports "start pending" with its checkpoint advancing each second, for
//                         ever
#include <windows.h>

#include <string>

namespace {

enum class Start { atOnce, stopsWhileStarting, in5Seconds, never };

Start start = Start::atOnce;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void report(DWORD state, DWORD checkPoint = 0, DWORD serviceExitCode = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = state == SERVICE_START_PENDING ? 2000 : 0;
    if (serviceExitCode != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = serviceExitCode;
    }
    SetServiceStatus(statusHandle, &status);
}

/// Reports "start pending" each second for `seconds`, its checkpoint advancing; for ever with -1.
void startPendingFor(int seconds) {
    for (DWORD checkPoint = 1; seconds < 0 || static_cast<int>(checkPoint) <= seconds;
         ++checkPoint) {
        report(SERVICE_START_PENDING, checkPoint);
        Sleep(1000);
    }
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    if (code == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING);
        SetEvent(stopEvent);
    }
    return NO_ERROR;
}

/// Copies the version beside the program, with the program's path, to the file that tells it runs.
void sayWhichVersionRuns() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4) return;
    const std::wstring program(path, length);
    const std::wstring version =
        program.substr(0, program.find_last_of(L'\\') + 1) + L"version.txt";
    const HANDLE in = CreateFileW(version.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return;
    char text[64];
    DWORD got = 0;
    ReadFile(in, text, sizeof text, &got, nullptr);
    CloseHandle(in);
    std::string line(text, got);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    char where[MAX_PATH * 4];
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, program.c_str(), -1, where, sizeof where, nullptr, nullptr);
    line += " " + std::string(where, bytes > 0 ? bytes - 1 : 0) + "\r\n";
    const HANDLE out = CreateFileW(L"C:\\users\\Public\\KfNaxServ-running.txt", GENERIC_WRITE, 0,
                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(out);
}

void WINAPI serviceMain(DWORD, wchar_t** arguments) {
    statusHandle = RegisterServiceCtrlHandlerExW(arguments[0], control, nullptr);
    if (statusHandle == nullptr) return;
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sayWhichVersionRuns();  // before the start command returns
    switch (start) {
        case Start::atOnce:
            break;
        case Start::stopsWhileStarting:
            report(SERVICE_START_PENDING, 1);
            Sleep(1500);
            report(SERVICE_STOPPED, 0, 3);
            return;
        case Start::in5Seconds:
            startPendingFor(5);
            break;
        case Start::never:
            startPendingFor(-1);
    }
    report(SERVICE_RUNNING);
    WaitForSingleObject(stopEvent, INFINITE);
    report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring way = argc > 1 ? argv[1] : L"";
    if (way == L"stops-while-starting") start = Start::stopsWhileStarting;
    if (way == L"starts-in-5-s") start = Start::in5Seconds;
    if (way == L"never-runs") start = Start::never;
    wchar_t name[] = L"Ovlen-kf-Nax";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
