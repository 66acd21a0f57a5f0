#include "platform/fs.hpp"
#include "platform/run_guard.hpp"
#include "platform/text_win32.hpp"

namespace platform {
namespace {

constexpr DWORD mutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

/// The machine-wide mutex `name`, made when missing; null when this account may not make or open
/// it. `heldElsewhere` is set when it exists but this account may not open it: a run of another
/// account holds it, since the object lives only while a run has it open.
HANDLE globalMutex(const std::wstring& name, bool& heldElsewhere) {
    const std::wstring global = L"Global\\" + name;
    if (HANDLE mutex = CreateMutexExW(nullptr, global.c_str(), 0, mutexAccess)) return mutex;
    if (GetLastError() != ERROR_ACCESS_DENIED) return nullptr;
    // Denied: either this account may not make machine-wide objects, or the mutex exists and its
    // maker's permissions keep this account out.
    if (HANDLE mutex = OpenMutexW(mutexAccess, FALSE, global.c_str())) return mutex;
    heldElsewhere = GetLastError() == ERROR_ACCESS_DENIED;
    return nullptr;
}

}  // namespace

Result<std::optional<RunGuard>> takeRunGuard(const std::string& packageFolder) {
    const std::wstring name = widen(runGuardName(fs::nameKey(narrow(widenPath(packageFolder)))));
    bool heldElsewhere = false;
    HANDLE mutex = globalMutex(name, heldElsewhere);
    if (heldElsewhere) return std::optional<RunGuard>();
    if (mutex == nullptr) {
        const std::wstring local = L"Local\\" + name;
        mutex = CreateMutexExW(nullptr, local.c_str(), 0, mutexAccess);
        if (mutex == nullptr)
            return win32Failure("create the mutex " + quoted(narrow(local)), GetLastError());
    }
    switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its holder ended without releasing it; it is this run's now
            return std::optional<RunGuard>(RunGuard(reinterpret_cast<std::intptr_t>(mutex), ""));
        case WAIT_TIMEOUT:
            CloseHandle(mutex);
            return std::optional<RunGuard>();
        default: {
            const DWORD code = GetLastError();
            CloseHandle(mutex);
            return win32Failure("take the mutex " + quoted(narrow(name)), code);
        }
    }
}

void RunGuard::release() {
    if (handle_ == -1) return;
    const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    handle_ = -1;
}

}  // namespace platform
