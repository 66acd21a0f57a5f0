#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace update {

// The updater's fixed values. Nothing reads them from a file, the environment or the registry.
inline const std::vector<std::string> zipFileExtension = {"zip", "rar"};
inline const std::string serverName = "KfNaxServ.exe";
inline const std::string serviceName = "Ovlen-kf-Nax";
inline const std::string killCmd = "taskkill /f /im " + serverName;
inline const std::string startService = "sc start " + serviceName;
inline const std::string newVersionPath =
    "C:\\Users\\Default\\AppData\\Local\\Ovlen_NAX_NEW_VERSION";
inline const std::string backupSuffix = "_old";
inline const std::string extractSuffix = "_extract";
inline const std::string logFileName = "update.log";
inline constexpr std::chrono::seconds startupWait{3};
inline const std::string updaterName = "update.exe";

/// What a run uses from outside: the program passes the fixed values above; tests pass scratch
/// folders, command lines that record their calls, and no wait.
struct RunSettings {
    std::vector<std::string> archiveKinds = zipFileExtension;
    std::string killCommand = killCmd;
    std::string startCommand = startService;
    std::string packageFolder = newVersionPath;
    std::chrono::seconds wait = startupWait;
    // Threads that unpack the package: 0 for one per core; 1 for archive order on one thread,
    // which makes the count of file-system operations the same on every run.
    unsigned extractionWorkers = 0;
};

}  // namespace update
