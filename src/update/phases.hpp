#pragma once

#include <optional>
#include <string>
#include <vector>

#include "update/fixed_values.hpp"
#include "update/update_log.hpp"

// The three phases of a run, in the order runUpdate calls them. Each returns whether the run
// goes on; an ending has been reported when it returns false.
namespace update {

/// Log lines that later runs read back from a previous update log.
inline const std::string stopLine = "停止后台运行服务... ...";
inline const std::string startLine = "启动后台运行服务... ...";
inline const std::string completionLine = "系统升级完成，请重启体验新版本！";

struct RunFolders {
    std::string currentVersionPath;  // the installation folder, exactly as passed
    std::string backupsPath;         // currentVersionPath + "_old"
    std::string newVersionPath;      // the package folder
    std::string extractPath;         // currentVersionPath + "_extract"
};

struct StartedRun {
    RunFolders folders;
    update::UpdateLog log;
};

/// The update log's configuration record: "update.log" in the backup folder, rotated at
/// 10485760 bytes into at most 20 numbered files.
update::LogConfig logging_config(const std::string& backupsPath);

/// Waits, checks the argument and the installation folder, re-creates the backup folder, opens
/// the update log and checks the installation and package folders again.
std::optional<StartedRun> startUp(const std::vector<std::string>& arguments,
                                  const RunSettings& settings);

/// Unpacks every member of the archive below `extractPath`, which is made before the first
/// member, when missing, with the permissions of the folder `like`: an archive without members
/// leaves no folder. `workers` as for archive::zip::extractAll: 0 for one thread per core, 1 for
/// archive order on this thread.
platform::Status extractPackage(const std::string& archivePath, const std::string& extractPath,
                                const std::string& like, unsigned workers = 0);

/// Finds the one upgrade package and unpacks it into the extraction folder.
bool takePackage(const RunFolders& folders, const RunSettings& settings, update::UpdateLog& log);

/// Stops the server, backs the old version up, moves the new one in (rolling back on failure),
/// cleans up and starts the service.
void swapInstallation(const RunFolders& folders, const RunSettings& settings,
                      update::UpdateLog& log);

}  // namespace update
