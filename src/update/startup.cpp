#include <set>

#include "common/common.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/run_guard.hpp"
#include "update/phases.hpp"

namespace update {
namespace fs = platform::fs;
namespace path = platform::path;

update::LogConfig logging_config(const std::string& backupsPath) {
    update::LogConfig config;
    config.version = 1;
    config.disableExistingLoggers = false;
    config.formatter = {"simple", "%(asctime)s - [%(levelname)s] %(message)s"};
    config.sink.name = "info_file_handler";
    config.sink.level = "INFO";
    config.sink.formatter = "simple";
    config.sink.filename = path::join(backupsPath, logFileName);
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
std::optional<platform::RunGuard> guardTheRun(
    platform::Result<std::optional<platform::RunGuard>> guard) {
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
            paths.push_back(path::join(folders.currentVersionPath, name));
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
    // Taken before the wait, so that a run started while another is at work is refused even when
    // the other ends meanwhile.
    auto guard = platform::takeRunGuard(settings.packageFolder);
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
    std::optional<platform::RunGuard> held = guardTheRun(std::move(guard));
    if (!held) return std::nullopt;
    const auto reportNoRecord = [](const platform::Failure& failure) {
        platform::printLine("无法读写升级记录，不能够进行系统升级！");
        platform::printLine(failure.text);
    };
    auto parts = fs::PartNames::unique();
    if (!parts.ok()) {
        reportNoRecord(parts.failure());
        return std::nullopt;
    }
    auto record = RunRecord::open(std::move(*held));
    if (!record.ok()) {
        reportNoRecord(record.failure());
        return std::nullopt;
    }
    // An installation folder that is a link an operator made is followed once, here: every later
    // step works in the folder it led to then.
    HeldFolder installation = fs::Folder::openThroughLink(folders.currentVersionPath);
    if (recoverUnfinishedRun(folders, installation, settings, record.value())) return std::nullopt;
    // An installation that can't be held (a file, say) is recorded under no identity: its backup
    // step fails before anything moves.
    const auto identity = installation.ok() ? installation.value().identity()
                                            : platform::Result<fs::FileIdentity>(fs::FileIdentity{});
    Status begun = identity.ok() ? record.value().append(
                                       record::begin(record::Purpose::upgrade, parts.value().tag(),
                                                     identity.value(), folders.currentVersionPath),
                                       false)
                                 : Status(identity.failure());
    if (!begun.ok()) {
        reportNoRecord(begun.failure());
        return std::nullopt;
    }
    // Before anything else changes: what earlier runs could not remove of their moves by copy.
    removeRecordedLeftovers(installation, record.value());
    // Ends the run before it has a log: said on the console, the ending recorded.
    const auto endWithoutLog = [&record](const platform::Failure& failure) {
        reportNoBackupFolder(failure);
        [[maybe_unused]] const Status ended = record.value().end(record::Ending::beforeStop);
        return std::nullopt;
    };
    HeldFolder backup = common::recreate(folders.backupsPath, folders.currentVersionPath);
    const auto backupIdentity =
        backup.ok() ? backup.value().identity() : platform::Result<fs::FileIdentity>(backup.failure());
    if (backupIdentity.ok())
        begun = record.value().append(record::folder(record::Role::backup, backupIdentity.value()),
                                      false);
    if (!backupIdentity.ok() || !begun.ok())
        return endWithoutLog(backupIdentity.ok() ? begun.failure() : backupIdentity.failure());
    auto log = update::UpdateLog::open(logging_config(folders.backupsPath));
    if (!log.ok()) return endWithoutLog(log.failure());
    StartedRun run{std::move(record.value()), std::move(parts.value()),
                   std::move(folders),        std::move(installation),
                   std::move(backup),         std::move(log.value())};
    const auto endWith = [&run](const std::string& line) -> std::optional<StartedRun> {
        run.log.info(line);
        endBeforeStop(run);
        return std::nullopt;
    };

    run.log.info(openingLine);
    run.log.info(installationLine + run.folders.currentVersionPath);
    if (!fs::exists(run.folders.currentVersionPath))
        return endWith(noInstallationLine);
    if (!fs::exists(run.folders.newVersionPath))
        return endWith(noPackageFolderLine);
    if (const std::vector<std::string> named =
            entriesNamedAsRotatedLog(run.folders, run.installation);
        !named.empty()) {
        return endWith(
            "安装路径中有文件与升级日志的轮转文件同名，无法放入备份文件夹，不能够进行系统升级：" +
            joined(named, "、"));
    }
    return run;
}

}  // namespace update
