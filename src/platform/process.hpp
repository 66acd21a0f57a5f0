#pragma once

#include <chrono>
#include <string>

#include "platform/failure.hpp"

namespace platform {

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

}  // namespace platform
