#include <set>

#include "common/common.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "update/phases.hpp"

namespace update {
namespace fs = platform::fs;

update::LogConfig logging_config(const std::string& backupsPath) {
    update::LogConfig config;
    config.version = 1;
    config.disableExistingLoggers = false;
    config.formatter = {"simple", "%(asctime)s - [%(levelname)s] %(message)s"};
    config.sink.name = "info_file_handler";
    config.sink.level = "INFO";
    config.sink.formatter = "simple";
    config.sink.filename = fs::join(backupsPath, logFileName);
    config.sink.maxBytes = 10485760;
    config.sink.backupCount = 20;
    config.sink.encoding = "utf-8";
    config.rootLevel = "INFO";
    return config;
}

RunFolders runFolders(const std::string& installation, const std::string& packageFolder) {
    RunFolders folders;
    folders.currentVersionPath = installation;
    folders.backupsPath = installation + backupSuffix;
    folders.newVersionPath = packageFolder;
    folders.extractPath = installation + extractSuffix;
    return folders;
}

namespace {

/// The guard that keeps every other run on this package folder out; nothing, reported on the
/// console, when another run holds it or when it can't be taken, so that another run can't be
/// ruled out.
std::optional<platform::RunGuard> guardTheRun(const std::string& packageFolder) {
    auto guard = platform::takeRunGuard(packageFolder);
    if (!guard.ok()) {
        platform::printLine("无法确认是否有其他升级程序正在运行，不能够进行系统升级！");
        platform::printLine(guard.failure().text);
        return std::nullopt;
    }
    if (!guard.value()) platform::printLine("另一个升级程序正在运行，请等待其结束后再升级！");
    return std::move(guard.value());
}

/// The paths of the installation's entries that bear the name of one of the update log's rotated
/// files, compared as the file system compares names: in the backup folder the log's rotation
/// would take them for its own, and the recovery of an interrupted run would read them as the
/// log. None when the installation can't be listed: the backup step meets that and says so.
std::vector<std::string> entriesNamedAsRotatedLog(const RunFolders& folders,
                                                  const HeldFolder& installation) {
    if (!installation.ok()) return {};
    const auto listing = installation.value().list();
    if (!listing.ok()) return {};
    std::set<std::string> rotatedKeys;
    for (const std::string& name :
         rotatedFileNames(logFileName, logging_config(folders.backupsPath).sink.backupCount))
        rotatedKeys.insert(fs::nameKey(name));
    std::vector<std::string> paths;
    for (const std::string& name : listing.value()) {
        if (rotatedKeys.count(fs::nameKey(name)))
            paths.push_back(fs::join(folders.currentVersionPath, name));
    }
    return paths;
}

std::string joined(const std::vector<std::string>& texts, const std::string& between) {
    std::string text;
    for (const std::string& each : texts) text += (text.empty() ? "" : between) + each;
    return text;
}

void reportNoBackupFolder(const platform::Failure& failure) {
    platform::printLine("创建备份文件夹失败，不能够进行系统升级！");
    platform::printLine(failure.text);
}

}  // namespace

std::optional<StartedRun> startUp(const std::vector<std::string>& arguments,
                                  const RunSettings& settings) {
    platform::sleepFor(settings.wait);
    if (arguments.size() != 1) {
        platform::printLine("请传递系统安装路径!");
        return std::nullopt;
    }
    RunFolders folders = runFolders(arguments[0], settings.packageFolder);
    if (!fs::exists(folders.currentVersionPath)) {
        platform::printLine("系统安装路径不存在，无法进行系统升级！");
        return std::nullopt;
    }
    std::optional<platform::RunGuard> guard = guardTheRun(settings.packageFolder);
    if (!guard) return std::nullopt;
    // An installation folder that is a link an operator made is followed once, here: every later
    // step works in the folder it led to then.
    HeldFolder installation = fs::Folder::openThroughLink(folders.currentVersionPath);
    if (recoverUnfinishedRun(folders, installation, settings)) return std::nullopt;
    HeldFolder backup = common::recreate(folders.backupsPath, folders.currentVersionPath);
    if (!backup.ok()) {
        reportNoBackupFolder(backup.failure());
        return std::nullopt;
    }
    auto log = update::UpdateLog::open(logging_config(folders.backupsPath));
    if (!log.ok()) {
        reportNoBackupFolder(log.failure());
        return std::nullopt;
    }
    StartedRun run{std::move(*guard), std::move(folders), std::move(installation),
                   std::move(backup), std::move(log.value())};

    run.log.info(openingLine);
    run.log.info(installationLine + run.folders.currentVersionPath);
    if (!fs::exists(run.folders.currentVersionPath)) {
        run.log.info("不存在历史版本文件夹，不能够进行系统升级！");
        return std::nullopt;
    }
    if (!fs::exists(run.folders.newVersionPath)) {
        run.log.info("不存在升级包文件夹，不能够进行系统升级！");
        return std::nullopt;
    }
    if (const std::vector<std::string> named =
            entriesNamedAsRotatedLog(run.folders, run.installation);
        !named.empty()) {
        run.log.info(
            "安装路径中有文件与升级日志的轮转文件同名，无法放入备份文件夹，不能够进行系统升级：" +
            joined(named, "、"));
        return std::nullopt;
    }
    return run;
}

}  // namespace update
