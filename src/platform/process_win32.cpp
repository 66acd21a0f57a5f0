#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text_win32.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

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
    const fs::OsHandle thread(process.hThread);
    const fs::OsHandle child(process.hProcess);
    DWORD status = 0;
    if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(child.get(), &status))
        return win32Failure(action, GetLastError());
    return static_cast<int>(status);
}

namespace {

/// The Win32 error code of a call that the fault hook may fail first, as an Inspect operation.
template <class Call>
DWORD inspect(Call call) {
    if (const std::optional<int> injected = fault::hit(fault::Kind::Inspect))
        return static_cast<DWORD>(*injected);
    return call() ? ERROR_SUCCESS : GetLastError();
}

/// The process `id` of a snapshot, opened to be waited for; nothing when it has ended and gone
/// since the snapshot was taken.
Result<std::optional<fs::OsHandle>> openProcess(DWORD id, const std::string& imageName) {
    HANDLE process = nullptr;
    const DWORD code = inspect([&] { return (process = OpenProcess(SYNCHRONIZE, FALSE, id)); });
    if (code == ERROR_SUCCESS) return std::optional<fs::OsHandle>(fs::OsHandle(process));
    // The identifier names no process any more.
    if (code == ERROR_INVALID_PARAMETER) return std::optional<fs::OsHandle>();
    return win32Failure("open the process " + std::to_string(id) + " " + quoted(imageName), code);
}

/// Every process of a snapshot of the process list whose image name is `imageName`, opened.
Result<std::vector<fs::OsHandle>> openProcesses(const std::string& imageName) {
    const std::string action = "list the running processes";
    HANDLE snapshot = INVALID_HANDLE_VALUE;
    if (const DWORD code = inspect([&] {
            snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            return snapshot != INVALID_HANDLE_VALUE;
        }))
        return win32Failure(action, code);
    const fs::OsHandle closesSnapshot(snapshot);
    const std::wstring wanted = widen(imageName);
    std::vector<fs::OsHandle> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    BOOL more = Process32FirstW(snapshot, &entry);
    for (; more; more = Process32NextW(snapshot, &entry)) {
        if (CompareStringOrdinal(entry.szExeFile, -1, wanted.c_str(), -1, TRUE) != CSTR_EQUAL)
            continue;
        Result<std::optional<fs::OsHandle>> process = openProcess(entry.th32ProcessID, imageName);
        if (!process.ok()) return process.failure();
        if (process.value()) processes.push_back(std::move(*process.value()));
    }
    if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES)
        return win32Failure(action, code);
    return processes;
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

}  // namespace

// TerminateProcess, and so taskkill /f, returns before the process has ended; its handle is
// signalled once it has.
Result<bool> awaitProcessesOnce(const std::string& imageName,
                                std::chrono::steady_clock::time_point deadline) {
    const Result<std::vector<fs::OsHandle>> processes = openProcesses(imageName);
    if (!processes.ok()) return processes.failure();
    for (const fs::OsHandle& process : processes.value()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD wait = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
        const DWORD outcome = WaitForSingleObject(process.get(), wait);
        if (outcome == WAIT_TIMEOUT) break;
        if (outcome == WAIT_FAILED)
            return win32Failure("wait for the process " + quoted(imageName), GetLastError());
    }
    return !processes.value().empty();
}

Result<ServiceStatus> queryService(const std::string& name) {
    const std::string action = "query the service " + quoted(name);
    SC_HANDLE manager = nullptr;
    if (const DWORD code = inspect([&] {
            return (manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) != nullptr;
        }))
        return win32Failure(action, code);
    const ServiceHandle closesManager(manager);
    const ServiceHandle service(OpenServiceW(manager, widen(name).c_str(), SERVICE_QUERY_STATUS));
    if (!service) return win32Failure(action, GetLastError());
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
        return win32Failure(action, GetLastError());
    return ServiceStatus{status.dwCurrentState, status.dwWin32ExitCode,
                         status.dwServiceSpecificExitCode, status.dwCheckPoint, status.dwWaitHint};
}

}  // namespace platform
