#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "update/package_keys.hpp"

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
// After the kill command the run waits this long at most for the server's processes to end:
// taskkill returns once the kill is requested, and the server's files can't move until it has
// ended.
inline constexpr std::chrono::seconds serverExitLimit{30};
// After the unpacking, while the server still runs, the run waits this long at most until each
// entry of the new version can be renamed: real-time scanners open every file just unpacked.
inline constexpr std::chrono::seconds newVersionSettleLimit{60};
// After each start command the run waits this long at most while the service reports that it
// is starting.
inline constexpr std::chrono::seconds serviceStartLimit{60};
// The start of the line that says that the service did not reach RUNNING after a start command.
inline const std::string serviceNotSeenRunning = "service \"" + serviceName + "\" not seen running: ";
inline const std::string serverNotGoneLine =
    "服务进程 " + serverName + " 在 " + std::to_string(serverExitLimit.count()) + " 秒内未退出";

/// What a run uses from outside: the program passes the fixed values above; tests pass scratch
/// folders, command lines that record their calls, no wait and a short wait for the server.
struct RunSettings {
    std::vector<std::string> archiveKinds = zipFileExtension;
    std::string killCommand = killCmd;
    std::string startCommand = startService;
    std::string packageFolder = newVersionPath;
    std::chrono::seconds wait = startupWait;
    // The image name whose processes the run waits for after the kill command, and for how long.
    std::string serverImage = serverName;
    std::chrono::milliseconds serverExitLimit = update::serverExitLimit;
    // How the run asks for the service's status after a start command, and how long it waits
    // while the service is starting.
    platform::ServiceQuery queryService = [] { return platform::queryService(serviceName); };
    std::chrono::milliseconds serviceStartLimit = update::serviceStartLimit;
    // How long the new version may take to settle before the server is stopped.
    std::chrono::milliseconds newVersionSettleLimit = update::newVersionSettleLimit;
    // Threads that unpack the package: 0 for one per core; 1 for archive order on one thread,
    // which makes the count of file-system operations the same on every run.
    unsigned extractionWorkers = 0;
    // The minisign public keys that the package's signature must be made with; none: no
    // signature is looked for.
    std::vector<std::string> packageKeys = update::packageKeys;
    // The product and the channel that a signed package must be for.
    std::string packageProduct = update::packageProduct;
    std::string packageChannel = update::packageChannel;
};

}  // namespace update
