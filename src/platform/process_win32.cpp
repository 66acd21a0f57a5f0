#include "platform/fault.hpp"
#include "platform/process.hpp"
#include "platform/text_win32.hpp"

#include <tlhelp32.h>

#include <optional>

namespace platform {

Result<bool> processRunning(const std::string& imageName) {
    const std::string action = "list the running processes";
    if (const std::optional<int> injected = fault::hit(fault::Kind::Inspect))
        return win32Failure(action, static_cast<DWORD>(*injected));
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return win32Failure(action, GetLastError());
    const std::wstring wanted = widen(imageName);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        found = entry.cntThreads > 0 &&
                CompareStringOrdinal(entry.szExeFile, -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL;
    }
    const DWORD code = found ? ERROR_SUCCESS : GetLastError();
    CloseHandle(snapshot);
    if (code != ERROR_SUCCESS && code != ERROR_NO_MORE_FILES) return win32Failure(action, code);
    return found;
}

}  // namespace platform
