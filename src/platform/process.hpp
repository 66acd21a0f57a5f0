#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/failure.hpp"

namespace platform {

/// Runs a command line through the system's command interpreter on the inherited console, waits
/// for it to end and gives its exit status, or a failure when the interpreter could not be run.
/// Windows: cmd.exe from the system folder, and a bare program name that starts the command line
/// ("taskkill", "sc") taken from the system folder too, ".exe" added where it names no extension,
/// so that no search of the working folder or PATH can run another program of that name with
/// the run's rights; the rest of the line reaches cmd.exe as it stands. POSIX: /bin/sh -c, which
/// looks the name up on PATH.
Result<int> runCommand(std::string_view commandLine);

/// Waits until no process whose image name is `imageName` (letter case ignored) is left, for at
/// most `limit`: true once none is, false when one still is at the limit. A process that has ended
/// but not yet been cleared away (a zombie; on Windows one held open by a handle) doesn't count.
/// Windows: each process that a snapshot of the process list (Toolhelp) shows is opened
/// (SYNCHRONIZE) and waited for on its handle, then a new snapshot shows whether another has
/// started meanwhile. POSIX: the names in /proc are looked at every 50 ms; the kernel keeps the
/// first 15 bytes of a name, so only those are compared. Fails when the process list can't be read
/// or a process of that name can't be opened. Each look at the list and each process opened count
/// as one Inspect operation for fault injection.
Result<bool> waitUntilNoProcess(const std::string& imageName, std::chrono::milliseconds limit);

/// One step of waitUntilNoProcess, each OS's own: looks at the process list once and, when it
/// shows a process of `imageName`, waits for it until `deadline` at the latest (Windows: until
/// every one found has ended; POSIX: one look's interval). Whether it found one.
Result<bool> awaitProcessesOnce(const std::string& imageName,
                                std::chrono::steady_clock::time_point deadline);

/// A service's state as the service control manager reports it (SERVICE_STATUS_PROCESS).
struct ServiceStatus {
    std::uint32_t state = 0;  // SERVICE_STOPPED (1) to SERVICE_PAUSED (7)
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceExitCode = 0;  // the service's own, with win32ExitCode 1066
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHintMs = 0;
};

namespace serviceState {
constexpr std::uint32_t stopped = 1;
constexpr std::uint32_t startPending = 2;
constexpr std::uint32_t running = 4;
}  // namespace serviceState

/// The state's name as Windows' sc prints it ("STOPPED", "START_PENDING", ...), or its number.
std::string serviceStateName(std::uint32_t state);

/// The status of the service `name`. Windows: QueryServiceStatusEx on the service opened with
/// SERVICE_QUERY_STATUS access alone, through the service control manager opened to connect.
/// POSIX, which has no such manager, asks a stand-in: the first `sc` on PATH, run without a shell
/// as `sc queryex <name>`, whose output it reads in the layout of Windows' sc ("STATE : 4
/// RUNNING", "WIN32_EXIT_CODE : 0 (0x0)", "CHECKPOINT : 0x0", ...). Counts as one Inspect
/// operation for fault injection.
Result<ServiceStatus> queryService(const std::string& name);

/// How a wait for a service asks for its status.
using ServiceQuery = std::function<Result<ServiceStatus>()>;

/// A service's status when a wait for it ended, and how long it waited.
struct ServiceWait {
    ServiceStatus status;
    std::chrono::milliseconds waited{0};
};

/// Asks `query` for the status, then waits while it is START_PENDING, as Windows' "Starting a
/// Service" sample does: each pause a tenth of the wait hint, from 1 to 10 s, then a new query;
/// the wait gives up when the checkpoint has not advanced within the wait hint since it last
/// did, or when the pauses reach `limit` in all. Time is counted as the pauses' sum (`pause`
/// sleeps; tests count instead). Gives the last status seen, or the failure of a query.
Result<ServiceWait> waitWhileStartPending(
    const ServiceQuery& query, std::chrono::milliseconds limit,
    const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace platform
