#include <algorithm>
#include <new>
#include <optional>
#include <set>

#include "archive/zip_extract.hpp"
#include "common/common.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "update/phases.hpp"

namespace update {
namespace fs = platform::fs;
using platform::Failure;
using platform::quoted;
using platform::Result;
using platform::Status;

namespace {

const std::string refusalMessage =
    "上次升级未完成，备份文件夹中可能保存着旧版本文件，请先手动恢复：";

/// The names of the update log's rotated files, the oldest first, and of the log itself.
std::vector<std::string> logFileNames(const std::string& backupsPath) {
    std::vector<std::string> names =
        rotatedFileNames(logFileName, logging_config(backupsPath).sink.backupCount);
    names.push_back(logFileName);
    return names;
}

Failure unreadableLog(const RunFolders& folders, const std::string& why) {
    return Failure{std::errc::invalid_argument,
                   "update log " + quoted(fs::join(folders.backupsPath, logFileName)) + ": " + why};
}

/// What the previous run's update log says that run did. Recoveries' lines are not read.
struct PreviousRun {
    std::string package;             // the path of the package it unpacked
    std::set<std::string> backedUp;  // the name keys of the backup step's move lines
    bool swapBegun = false;
    bool cleanUpBegun = false;
};

/// The update log read message by message, the oldest first, keeping only what the recovery
/// needs. The previous run's lines are read in the order in which a run writes them: the opening
/// lines, the unpacking line (after the signature's line in a build with package keys), the stop
/// line; then the backup line followed only by move lines, the marker that the swap has begun
/// right after them, and the clean-up line right after that. Any other line ends what can be
/// read, so a line that a failure's text holds never counts.
class LogReading {
  public:
    explicit LogReading(const RunFolders& folders) : folders_(folders) {}

    void take(const std::string& message) {
        stopped_ = stopped_ || message == stopLine;
        cleanUpLogged_ = cleanUpLogged_ || message == cleanUpLine;
        last_ = message;
        inRun_ = inRun_ && message != recoveryLine;
        if (!inRun_) return;
        takeOfRun(message);
        ++runLines_;
    }

    enum class Ending { finished, unfinished, startLineAfterCleanUp };

    /// Whether the previous run stopped the server and then ended neither with the upgrade
    /// completed nor with a complete rollback. The start line ends a rollback; after the clean-up
    /// line it may also begin a completed run's start step, which the run may have ended in before
    /// its start command ran.
    Ending ending() const {
        if (!stopped_ || last_ == completionLine) return Ending::finished;
        if (last_ != startLine) return Ending::unfinished;
        return cleanUpLogged_ ? Ending::startLineAfterCleanUp : Ending::finished;
    }

    Result<PreviousRun> previousRun() const {
        if (step_ == Step::unpacking || step_ == Step::stop || !opening_)
            return unreadableLog(folders_,
                                 "it does not begin as an upgrade that stopped the server");
        if (fs::nameKey(installation_) != fs::nameKey(folders_.currentVersionPath))
            return unreadableLog(folders_,
                                 "it was written by an upgrade of " + quoted(installation_));
        return previous_;
    }

  private:
    enum class Step { unpacking, stop, beforeBackup, moves, swap, read };

    void takeOfRun(const std::string& message) {
        switch (runLines_) {
            case 0:
                opening_ = message == openingLine;
                return;
            case 1:
                opening_ =
                    opening_ && message.compare(0, installationLine.size(), installationLine) == 0;
                installation_ = message.substr(std::min(message.size(), installationLine.size()));
                // The folders as that run held them: on Windows its installation's text may
                // differ from this run's in letter case.
                writer_ = runFolders(installation_, folders_.newVersionPath);
                return;
        }
        switch (step_) {
            case Step::unpacking:
                previous_.package = unpackedArchive(writer_, message);
                if (!previous_.package.empty()) {
                    step_ = Step::stop;
                } else if (runLines_ == 3) {
                    opening_ = false;
                    step_ = Step::read;
                }
                return;
            case Step::stop:
                opening_ = opening_ && message == stopLine;
                step_ = Step::beforeBackup;
                return;
            case Step::beforeBackup:
                if (message == backupLine) step_ = Step::moves;
                return;
            case Step::moves:
                if (const std::string name = movedName(writer_, message); !name.empty()) {
                    previous_.backedUp.insert(fs::nameKey(name));
                    return;
                }
                previous_.swapBegun = message == installLine;
                step_ = previous_.swapBegun ? Step::swap : Step::read;
                return;
            case Step::swap:
                previous_.cleanUpBegun = message == cleanUpLine;
                step_ = Step::read;
                return;
            case Step::read:
                return;
        }
    }

    const RunFolders& folders_;
    bool stopped_ = false;
    bool cleanUpLogged_ = false;
    std::string last_;
    bool inRun_ = true;  // until the first recovery's line
    std::uint64_t runLines_ = 0;
    bool opening_ = false;
    std::string installation_;
    RunFolders writer_;
    Step step_ = Step::unpacking;
    PreviousRun previous_;
};

/// Whether a listing failed for want of a folder at its path.
bool missing(const Failure& failure) {
    return failure.code == std::errc::no_such_file_or_directory ||
           failure.code == std::errc::not_a_directory;
}

/// Whether a folder stands at `path` with entries in it.
Result<bool> holdsEntries(const std::string& path) {
    const auto listing = fs::listFolder(path);
    if (!listing.ok()) return missing(listing.failure()) ? Result<bool>(false) : listing.failure();
    return !listing.value().empty();
}

/// Reads the update log in the backup folder through all its files, the oldest first, into
/// `reading`; nothing when no folder stands there.
Status readLog(const std::string& backupsPath, LogReading& reading) {
    const update::LogConfig config = logging_config(backupsPath);
    const auto listing = fs::listFolder(backupsPath);
    if (!listing.ok()) return missing(listing.failure()) ? Status() : listing.failure();
    const std::vector<std::string>& entries = listing.value();
    for (const std::string& name : logFileNames(backupsPath)) {
        if (std::find(entries.begin(), entries.end(), name) == entries.end()) continue;
        auto file = fs::InputFile::open(fs::join(backupsPath, name));
        if (!file.ok()) return file.failure();
        LogMessageReader messages(config, [&file](char* buffer, std::size_t count) {
            return file.value().read(buffer, count);
        });
        for (;;) {
            const auto message = messages.next();
            if (!message.ok()) return message.failure();
            if (!message.value()) break;
            reading.take(*message.value());
        }
    }
    return {};
}

/// The entries of the two folders that recovery moves between, as they stand now.
struct Listings {
    std::vector<std::string> backup;
    std::vector<std::string> installation;
    bool unpacked = false;  // whether the extraction folder holds anything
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
    const Result<bool> unpacked = holdsEntries(folders.extractPath);
    if (!unpacked.ok()) return unpacked.failure();
    return Listings{std::move(backupEntries.value()), std::move(installationEntries.value()),
                    unpacked.value()};
}

std::set<std::string> nameKeys(const std::vector<std::string>& names) {
    std::set<std::string> keys;
    for (const std::string& name : names) keys.insert(fs::nameKey(name));
    return keys;
}

/// The top-level names of the new version, as name keys: those of the package's members, where
/// the unpacking puts them. The package stays in the package folder until the clean-up.
Result<std::set<std::string>> newVersionNames(const std::string& package) {
    try {
        const auto archive = archive::zip::Archive::open(package);
        if (!archive.ok()) return archive.failure();
        std::set<std::string> names;
        const archive::zip::MemberNames members = archive.value().memberNames();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::vector<std::string> components =
                archive::zip::memberPath(members[i]).components;
            if (!components.empty()) names.insert(fs::nameKey(components.front()));
        }
        return names;
    } catch (const std::bad_alloc&) {
        return platform::outOfMemory("read " + quoted(package));
    }
}

/// The installation's entries once the swap had begun: those of the new version, which go back to
/// the extraction folder, and those of neither version, which stay. "update.exe" and the old
/// entries already back (those that a move line names and that are no longer in the backup
/// folder) are neither.
struct Installed {
    std::vector<std::string> newEntries;
    std::vector<std::string> others;
};

Installed sortInstallation(const PreviousRun& previous, const Listings& found,
                           const std::set<std::string>& newNames) {
    const std::set<std::string> inBackup = nameKeys(found.backup);
    Installed installed;
    for (const std::string& name : found.installation) {
        const std::string key = fs::nameKey(name);
        const bool oldAndBack = previous.backedUp.count(key) && !inBackup.count(key);
        if (isUpdater(name) || isPartOfMove(name) || oldAndBack) continue;
        (newNames.count(key) ? installed.newEntries : installed.others).push_back(name);
    }
    return installed;
}

/// Moves the new version's entries that the swap had moved in back to the extraction folder, and
/// logs each other entry, which stays; returns whether all moved.
bool takeBackNewEntries(const RunFolders& folders, const HeldFolder& installation,
                        const HeldFolder& extraction, const PreviousRun& previous,
                        const Listings& found, const std::set<std::string>& newNames,
                        update::UpdateLog& log) {
    const Installed installed = sortInstallation(previous, found, newNames);
    for (const std::string& name : installed.others)
        log.info("keep " + quoted(fs::join(folders.currentVersionPath, name)) +
                 ": no entry of the new version");
    return moveAll(installed.newEntries, installation, extraction, log);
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
        if (name != logFileName && !isPartOfMove(name) && (!logFile || named))
            names.push_back(name);
    }
    return names;
}

/// What the recovery makes of the previous run.
enum class Plan { rollBack, undoSwapAndRollBack, finishCleanUp };

Plan planFor(const PreviousRun& previous, const Listings& found) {
    if (!previous.swapBegun) return Plan::rollBack;
    // The swap had emptied the extraction folder before the clean-up line; a run whose clean-up
    // line failed to be made durable rolled back, and may have left the line on the disk.
    if (previous.cleanUpBegun && !found.unpacked) return Plan::finishCleanUp;
    return Plan::undoSwapAndRollBack;
}

/// Recovers the previous run; returns whether the installation is whole and the service started.
/// Only moves entries, never replaces or removes one (the finished clean-up aside, and the parts
/// of the previous run's own moves by copy), so that a wrong reading can misplace an entry but
/// never lose it. Whatever makes it refuse is found before the server is stopped, and the server
/// is stopped before anything changes.
bool recover(const Result<PreviousRun>& previous, const RunFolders& folders,
             const HeldFolder& installation, const RunSettings& settings, update::UpdateLog& log) {
    // The backup and extraction folders that the previous run made, held from here on as they
    // stand now.
    const HeldFolder backup = fs::Folder::open(folders.backupsPath);
    const HeldFolder extraction = fs::Folder::open(folders.extractPath);
    const HeldFolders held{installation, backup, &extraction};
    const auto refuse = [&](const Failure& failure) {
        log.info(failure);
        return endRollBack(folders, held, settings, {}, false, log);
    };
    if (!previous.ok()) return refuse(previous.failure());
    const auto found = look(folders, installation, backup);
    if (!found.ok()) return refuse(found.failure());
    // The package is read before anything changes. Finishing the moves by copy below can only
    // empty the extraction folder, which never makes the package needed where it was not.
    std::set<std::string> newNames;
    if (planFor(previous.value(), found.value()) == Plan::undoSwapAndRollBack) {
        auto names = newVersionNames(previous.value().package);
        if (!names.ok()) return refuse(names.failure());
        newNames = std::move(names.value());
    }
    // The service manager or a person may have started the server again from a half-moved
    // installation.
    stopServer(settings, log);
    if (!finishCopies(held, log)) return endRollBack(folders, held, settings, {}, false, log);
    // A leftover that stayed would make a copy that this recovery leaves unfinished look whole to
    // the next; each that can't go is logged, and no step moves it.
    [[maybe_unused]] const bool gone = removeLeftovers(held, log);
    // The folders as the finished moves left them.
    const auto settled = look(folders, installation, backup);
    if (!settled.ok()) return refuse(settled.failure());
    const Plan plan = planFor(previous.value(), settled.value());
    if (plan == Plan::finishCleanUp) {
        removeTemporaryFolders(folders, held, common::rmdir, log);
        startServer(settings, log);
        log.info(completionLine);
        return true;
    }
    const bool whole = plan == Plan::rollBack ||
                       takeBackNewEntries(folders, installation, extraction, previous.value(),
                                          settled.value(), newNames, log);
    return endRollBack(folders, held, settings,
                       backedUpEntries(folders, previous.value(), settled.value()), whole, log);
}

/// What the update log in the backup folder tells of the previous run when that run is
/// unfinished (one that can't be read counts as such); nothing for any other run or none.
std::optional<Result<PreviousRun>> unfinishedRun(const RunFolders& folders) {
    // The reading keeps the names of the move lines alone: memory that still runs out fails it.
    try {
        LogReading reading(folders);
        if (Status read = readLog(folders.backupsPath, reading); !read.ok())
            return Result<PreviousRun>(read.failure());
        switch (reading.ending()) {
            case LogReading::Ending::finished:
                return std::nullopt;
            case LogReading::Ending::startLineAfterCleanUp: {
                // A completed swap leaves the extraction folder empty; a run whose clean-up line
                // was written but not made durable rolled back and left the new version there.
                const Result<bool> unpacked = holdsEntries(folders.extractPath);
                if (!unpacked.ok()) return Result<PreviousRun>(unpacked.failure());
                if (unpacked.value()) return std::nullopt;
                break;
            }
            case LogReading::Ending::unfinished:
                break;
        }
        return reading.previousRun();
    } catch (const std::bad_alloc&) {
        return Result<PreviousRun>(
            platform::outOfMemory("read " + quoted(fs::join(folders.backupsPath, logFileName))));
    }
}

}  // namespace

bool recoverUnfinishedRun(const RunFolders& folders, const HeldFolder& installation,
                          const RunSettings& settings) {
    const auto previous = unfinishedRun(folders);
    if (!previous) return false;
    const update::LogConfig config = logging_config(folders.backupsPath);
    auto log = update::UpdateLog::open(config);
    if (!log.ok()) {
        platform::printLine(refusalMessage + folders.backupsPath);
        platform::printLine(log.failure().text);
        return true;
    }
    log.value().info(recoveryLine);
    if (recover(*previous, folders, installation, settings, log.value())) {
        platform::printLine("上次升级未完成，已自动恢复，详见升级日志：" + config.sink.filename);
    } else {
        platform::printLine(refusalMessage + folders.backupsPath);
    }
    return true;
}

}  // namespace update
