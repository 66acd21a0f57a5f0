#include <algorithm>
#include <iterator>
#include <set>

#include "common/common.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "update/phases.hpp"

namespace update {
namespace fs = platform::fs;
using platform::Failure;
using platform::quoted;
using platform::Result;

namespace {

const std::string refusalMessage =
    "上次升级未完成，备份文件夹中可能保存着旧版本文件，请先手动恢复：";

/// The names of the update log's rotated files, the oldest first, and of the log itself.
std::vector<std::string> logFileNames(const std::string& backupsPath) {
    std::vector<std::string> names;
    for (int n = logging_config(backupsPath).sink.backupCount; n >= 1; --n)
        names.push_back(rotatedFileName(logFileName, n));
    names.push_back(logFileName);
    return names;
}

/// The messages of the update log in the backup folder, through all its files, the oldest first;
/// none when no folder stands there.
Result<std::vector<std::string>> readLog(const std::string& backupsPath) {
    std::vector<std::string> messages;
    const update::LogConfig config = logging_config(backupsPath);
    const auto listing = fs::listFolder(backupsPath);
    if (!listing.ok()) {
        const std::errc code = listing.failure().code;
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
            return messages;
        return listing.failure();
    }
    const std::vector<std::string>& entries = listing.value();
    for (const std::string& name : logFileNames(backupsPath)) {
        if (std::find(entries.begin(), entries.end(), name) == entries.end()) continue;
        const auto text = fs::readFile(fs::join(backupsPath, name));
        if (!text.ok()) return text.failure();
        const std::vector<std::string> more = logMessages(config, text.value());
        messages.insert(messages.end(), more.begin(), more.end());
    }
    return messages;
}

Failure unreadableLog(const RunFolders& folders, const std::string& why) {
    return Failure{std::errc::invalid_argument,
                   "update log " + quoted(fs::join(folders.backupsPath, logFileName)) + ": " + why};
}

/// What the previous run's update log says that run did. Recoveries' lines are not read.
struct PreviousRun {
    std::set<std::string> backedUp;  // the name keys of the backup step's move lines
    bool swapBegun = false;
    bool cleanUpBegun = false;
};

/// Reads the log in the order in which a run writes its lines: the opening lines, the unpacking
/// line, the stop line; then the backup line followed only by move lines, the marker that the swap
/// has begun right after them, and the clean-up line right after that. Any other line ends what
/// can be read, so a line that a failure's text holds never counts.
Result<PreviousRun> readPreviousRun(const std::vector<std::string>& lines,
                                    const RunFolders& folders) {
    const auto end = std::find(lines.begin(), lines.end(), recoveryLine);
    if (end - lines.begin() < 4 || lines[0] != openingLine ||
        lines[1].compare(0, installationLine.size(), installationLine) != 0 || lines[3] != stopLine)
        return unreadableLog(folders, "it does not begin as an upgrade that stopped the server");
    const std::string installation = lines[1].substr(installationLine.size());
    if (fs::nameKey(installation) != fs::nameKey(folders.currentVersionPath))
        return unreadableLog(folders, "it was written by an upgrade of " + quoted(installation));

    PreviousRun previous;
    auto line = std::find(lines.begin() + 4, end, backupLine);
    if (line == end) return previous;
    // The folders as that run held them: on Windows its installation's text may differ from
    // this run's in letter case.
    const RunFolders writer = runFolders(installation, folders.newVersionPath);
    for (++line; line != end; ++line) {
        const std::string name = movedName(writer, *line);
        if (name.empty()) break;
        previous.backedUp.insert(fs::nameKey(name));
    }
    previous.swapBegun = line != end && *line == installLine;
    previous.cleanUpBegun =
        previous.swapBegun && std::next(line) != end && *std::next(line) == cleanUpLine;
    return previous;
}

/// The entries of the two folders that recovery moves between, as they stand now.
struct Listings {
    std::vector<std::string> backup;
    std::vector<std::string> installation;
};

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

Failure lineBreakFailure(const std::string& path) {
    return Failure{std::errc::invalid_argument,
                   quoted(path) +
                       ": the name holds a line break, so the update log's lines can't be told "
                       "apart"};
}

/// The folder's entries. Fails too when a name holds a line break.
Result<std::vector<std::string>> listWithoutLineBreaks(const HeldFolder& folder) {
    if (!folder.ok()) return folder.failure();
    auto names = folder.value().list();
    if (!names.ok()) return names;
    for (const std::string& name : names.value()) {
        if (holdsLineBreak(name)) return lineBreakFailure(fs::join(folder.value().path(), name));
    }
    return names;
}

/// Lists the backup and installation folders. Every name that the log's lines up to the clean-up
/// line can hold is checked for a line break: the installation path, and the entries of those two
/// folders and of the package folder. With none, no message can hold what reads as a line.
Result<Listings> look(const RunFolders& folders, const HeldFolder& installation,
                      const HeldFolder& backup) {
    if (holdsLineBreak(folders.currentVersionPath))
        return lineBreakFailure(folders.currentVersionPath);
    auto backupEntries = listWithoutLineBreaks(backup);
    if (!backupEntries.ok()) return backupEntries.failure();
    auto installationEntries = listWithoutLineBreaks(installation);
    if (!installationEntries.ok()) return installationEntries.failure();
    if (fs::isFolder(folders.newVersionPath)) {
        const auto package = listWithoutLineBreaks(fs::Folder::open(folders.newVersionPath));
        if (!package.ok()) return package.failure();
    }
    return Listings{std::move(backupEntries.value()), std::move(installationEntries.value())};
}

std::set<std::string> nameKeys(const std::vector<std::string>& names) {
    std::set<std::string> keys;
    for (const std::string& name : names) keys.insert(fs::nameKey(name));
    return keys;
}

/// The installation's entries that go back to the extraction folder once the swap had begun: all
/// but "update.exe" and the old entries already back, those that a move line names and that are
/// no longer in the backup folder.
std::vector<std::string> newEntries(const PreviousRun& previous, const Listings& found) {
    const std::set<std::string> inBackup = nameKeys(found.backup);
    std::vector<std::string> names;
    for (const std::string& name : found.installation) {
        const std::string key = fs::nameKey(name);
        const bool oldAndBack = previous.backedUp.count(key) && !inBackup.count(key);
        if (name != updaterName && !oldAndBack) names.push_back(name);
    }
    return names;
}

/// The backed-up entries still in the backup folder: all but the update log, and its rotated
/// files unless a move line names them.
std::vector<std::string> backedUpEntries(const RunFolders& folders, const PreviousRun& previous,
                                         const Listings& found) {
    const std::vector<std::string> logFiles = logFileNames(folders.backupsPath);
    std::vector<std::string> names;
    for (const std::string& name : found.backup) {
        const bool logFile = std::find(logFiles.begin(), logFiles.end(), name) != logFiles.end();
        const bool named = previous.backedUp.count(fs::nameKey(name)) > 0;
        if (name != logFileName && (!logFile || named)) names.push_back(name);
    }
    return names;
}

/// Recovers the previous run; returns whether the installation is whole and the service started.
/// Only moves entries, never replaces or removes one (the finished clean-up aside), so that a
/// wrong reading can misplace an entry but never lose it.
bool recover(const Result<std::vector<std::string>>& messages, const RunFolders& folders,
             const HeldFolder& installation, const RunSettings& settings, update::UpdateLog& log) {
    // The backup and extraction folders that the previous run made, held from here on as they
    // stand now.
    const HeldFolder backup = fs::Folder::open(folders.backupsPath);
    const HeldFolder extraction = fs::Folder::open(folders.extractPath);
    const auto previous =
        messages.ok() ? readPreviousRun(messages.value(), folders) : messages.failure();
    const auto found = previous.ok() ? look(folders, installation, backup) : previous.failure();
    if (!found.ok()) {
        log.info(found.failure());
        return endRollBack(folders, backup, installation, settings, {}, false, log);
    }
    if (previous.value().cleanUpBegun) {
        removeTemporaryFolders(folders, common::rmdir, log);
        startServer(settings, log);
        log.info(completionLine);
        return true;
    }
    bool whole = true;
    if (previous.value().swapBegun) {
        whole = moveAll(newEntries(previous.value(), found.value()), installation, extraction, log);
    }
    return endRollBack(folders, backup, installation, settings,
                       backedUpEntries(folders, previous.value(), found.value()), whole, log);
}

bool unfinished(const Result<std::vector<std::string>>& messages) {
    if (!messages.ok()) return true;
    const std::vector<std::string>& lines = messages.value();
    if (std::find(lines.begin(), lines.end(), stopLine) == lines.end()) return false;
    if (lines.back() == completionLine) return false;
    // The start line ends a rollback. After the clean-up it begins a completed run's start step,
    // which the run may have ended in before its start command ran: that step is run again.
    if (lines.back() == startLine)
        return std::find(lines.begin(), lines.end(), cleanUpLine) != lines.end();
    return true;
}

}  // namespace

bool recoverUnfinishedRun(const RunFolders& folders, const HeldFolder& installation,
                          const RunSettings& settings) {
    const auto messages = readLog(folders.backupsPath);
    if (!unfinished(messages)) return false;
    const update::LogConfig config = logging_config(folders.backupsPath);
    auto log = update::UpdateLog::open(config);
    if (!log.ok()) {
        platform::printLine(refusalMessage + folders.backupsPath);
        platform::printLine(log.failure().text);
        return true;
    }
    log.value().info(recoveryLine);
    if (recover(messages, folders, installation, settings, log.value())) {
        platform::printLine("上次升级未完成，已自动恢复，详见升级日志：" + config.sink.filename);
    } else {
        platform::printLine(refusalMessage + folders.backupsPath);
    }
    return true;
}

}  // namespace update
