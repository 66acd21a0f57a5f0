#include <algorithm>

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

namespace {

/// The messages of an update log's lines: what follows each line's time and level.
std::vector<std::string> logMessages(const std::string& text) {
    static const std::string levelEnd = " - [INFO] ";
    std::vector<std::string> messages;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t level = line.find(levelEnd);
        messages.push_back(level == std::string::npos ? line
                                                      : line.substr(level + levelEnd.size()));
        at = end + 2;
    }
    return messages;
}

/// Whether the previous run stopped the server and then ended neither with the upgrade completed
/// nor with a complete rollback: interrupted, or rolled back only in part. Its backup folder may
/// then hold the only copy of old entries. A log that can't be read counts as such a run.
bool previousRunUnfinished(const std::string& backupsPath) {
    const std::string previousLog = fs::join(backupsPath, logFileName);
    if (!fs::exists(previousLog)) return false;
    const auto text = fs::readFile(previousLog);
    if (!text.ok()) return true;
    const std::vector<std::string> messages = logMessages(text.value());
    if (std::find(messages.begin(), messages.end(), stopLine) == messages.end()) return false;
    return messages.back() != completionLine && messages.back() != startLine;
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
    RunFolders folders;
    folders.currentVersionPath = arguments[0];
    if (!fs::exists(folders.currentVersionPath)) {
        platform::printLine("系统安装路径不存在，无法进行系统升级！");
        return std::nullopt;
    }
    folders.backupsPath = folders.currentVersionPath + backupSuffix;
    folders.extractPath = folders.currentVersionPath + extractSuffix;
    if (previousRunUnfinished(folders.backupsPath)) {
        platform::printLine("上次升级未完成，备份文件夹中可能保存着旧版本文件，请先手动恢复：" +
                            folders.backupsPath);
        return std::nullopt;
    }
    if (platform::Status recreated =
            common::recreate(folders.backupsPath, folders.currentVersionPath);
        !recreated.ok()) {
        reportNoBackupFolder(recreated.failure());
        return std::nullopt;
    }
    auto log = update::UpdateLog::open(logging_config(folders.backupsPath));
    if (!log.ok()) {
        reportNoBackupFolder(log.failure());
        return std::nullopt;
    }
    folders.newVersionPath = settings.packageFolder;
    StartedRun run{std::move(folders), std::move(log.value())};

    run.log.info("开始新版本升级 ... ...");
    run.log.info("系统安装路径为" + run.folders.currentVersionPath);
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
