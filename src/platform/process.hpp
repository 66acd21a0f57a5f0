#pragma once

#include <string>

#include "platform/failure.hpp"

namespace platform {

/// Whether a process whose image name is `imageName` (letter case ignored) is running. Windows:
/// a snapshot of the process list (Toolhelp). POSIX: the names in /proc, where the kernel keeps
/// the first 15 bytes of a name, so only those are compared. A process that has ended but not yet
/// been cleared away (a zombie; on Windows one without threads, held open by a handle) holds no
/// file and doesn't count. Each call counts as one Inspect operation for fault injection.
Result<bool> processRunning(const std::string& imageName);

}  // namespace platform
