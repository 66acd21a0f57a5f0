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
    return run;
}

}  // namespace update
