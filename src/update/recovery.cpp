#include <algorithm>
#include <new>
#include <optional>
#include <set>

#include "archive/zip_extract.hpp"
#include "common/common.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "update/package_release.hpp"
#include "update/phases.hpp"

namespace update {
namespace fs = platform::fs;
namespace path = platform::path;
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
    return Failure{
        std::errc::invalid_argument,
        "update log " + quoted(path::join(folders.backupsPath, logFileName)) + ": " + why};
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

    /// Whether the log shows the server stopped: a run whose log shows no stop may still have
    /// stopped it, where the log lost what it held.
    bool stopSeen() const { return stopped_; }
    /// Whether the log's last line ends a run before it stops the server.
    bool endsBeforeStop() const {
        for (const std::string* line : {&noInstallationLine, &noPackageFolderLine, &noPackageLine,
                                        &unpackFailureLine, &signatureFailureLine})
            if (last_ == *line) return true;
        return false;
    }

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
        auto file =
            fs::InputFile::open(path::join(backupsPath, name), platform::fault::Kind::LogText);
        if (!file.ok()) return file.failure();
        LogMessageReader messages(
            config, [&file](std::span<char> buffer) { return file.value().read(buffer); });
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
        if (holdsLineBreak(name)) return lineBreakFailure(path::join(folder.value().path(), name));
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
        auto file = fs::InputFile::open(package);
        if (!file.ok()) return file.failure();
        const auto archive = archive::zip::Archive::open(std::move(file.value()));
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

/// Runs of earlier builds named the parts of their moves by copy with no tag.
const fs::PartNames earlierParts("");

/// The entries that the backup step of a run of an earlier build moved, as its log and the
/// folders show them: those that its move lines name, and where a power cut may have lost move
/// lines (no marker that the swap began), every entry of the backup folder but the update log,
/// and its rotated files unless a move line names them; with the entries whose moves by copy
/// stand unfinished in the backup folder or the installation.
std::vector<std::string> backedUpEntries(const RunFolders& folders, const PreviousRun& previous,
                                         const Listings& found) {
    const std::vector<std::string> logFiles = logFileNames(folders.backupsPath);
    std::vector<std::string> names;
    for (const std::string& name : found.backup) {
        if (const auto part = earlierParts.partOf(name)) {
            names.push_back(part->name);
            continue;
        }
        const bool logFile = std::find(logFiles.begin(), logFiles.end(), name) != logFiles.end();
        const bool named = previous.backedUp.count(fs::nameKey(name)) > 0;
        if (named || (!previous.swapBegun && name != logFileName && !logFile))
            names.push_back(name);
    }
    for (const std::string& name : found.installation) {
        if (const auto part = earlierParts.partOf(name)) names.push_back(part->name);
    }
    return names;
}

/// Whether the backup folder holds nothing but the update log's files (or does not stand).
Result<bool> holdsOnlyLogs(const std::string& backupsPath) {
    const auto listing = fs::listFolder(backupsPath);
    if (!listing.ok()) return missing(listing.failure()) ? Result<bool>(true) : listing.failure();
    const std::vector<std::string> logFiles = logFileNames(backupsPath);
    return std::all_of(
        listing.value().begin(), listing.value().end(), [&](const std::string& name) {
            return std::find(logFiles.begin(), logFiles.end(), name) != logFiles.end() &&
                   !fs::isFolder(path::join(backupsPath, name));
        });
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
            case LogReading::Ending::finished: {
                if (reading.stopSeen() || reading.endsBeforeStop()) return std::nullopt;
                // Nothing shows that the run stopped the server: only a backup folder that holds
                // nothing but update logs can't hold the only copy of an old entry.
                const Result<bool> onlyLogs = holdsOnlyLogs(folders.backupsPath);
                if (!onlyLogs.ok()) return Result<PreviousRun>(onlyLogs.failure());
                if (onlyLogs.value()) return std::nullopt;
                return Result<PreviousRun>(unreadableLog(
                    folders, "it shows no finished run, and the backup folder holds more than "
                             "update logs"));
            }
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
            platform::outOfMemory("read " + quoted(path::join(folders.backupsPath, logFileName))));
    }
}

/// Ends a recovery that changes nothing: logs why, and that the old version is to be restored by
/// hand. Returns false.
bool refuse(const RunFolders& folders, const Failure& failure, update::UpdateLog& log) {
    log.info(failure);
    log.info("回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：" + folders.backupsPath);
    return false;
}

/// Records what the log of a run of an earlier build says it did, as a run of this build would
/// have recorded it, so that its recovery, and every later one, goes by the record. Only the
/// installation's and the backup folder's entries are looked at, before anything changes.
Status recordFromLog(const RunFolders& folders, const HeldFolder& installation,
                     const fs::FileIdentity& identity, const HeldFolder& backup,
                     const HeldFolder& extraction, const PreviousRun& previous,
                     RunRecord& record) {
    const auto found = look(folders, installation, backup);
    if (!found.ok()) return found.failure();
    std::vector<std::string> newNames;
    // Where the clean-up had begun and the extraction folder holds nothing, the new version is
    // whole in the installation: the package is not needed.
    const Result<bool> unpacked = holdsEntries(folders.extractPath);
    if (!unpacked.ok()) return unpacked.failure();
    if (previous.swapBegun && (!previous.cleanUpBegun || unpacked.value())) {
        auto names = newVersionNames(previous.package);
        if (!names.ok()) return names.failure();
        newNames.assign(names.value().begin(), names.value().end());
    }
    std::vector<record::Frame> frames = {
        record::begin(record::Purpose::upgrade, earlierParts.tag(), identity,
                      folders.currentVersionPath),
        record::newVersion(newNames), record::step(record::Step::stop),
        record::backup(backedUpEntries(folders, previous, found.value()))};
    // The package that the log names, where it still stands: the clean-up's end removes its folder.
    if (auto package = fs::InputFile::open(previous.package); package.ok()) {
        const std::string name = previous.package.substr(folders.newVersionPath.size() + 1);
        const auto recorded = packageRecord(package.value(), name, "");
        if (!recorded.ok()) return recorded.failure();
        frames.push_back(record::package(recorded.value()));
    }
    for (const auto& [role, folder] : {std::pair{record::Role::backup, &backup},
                                       std::pair{record::Role::extraction, &extraction}}) {
        if (!folder->ok()) continue;  // none to take back or from
        const auto folderIdentity = folder->value().identity();
        if (!folderIdentity.ok()) return folderIdentity.failure();
        frames.push_back(record::folder(role, folderIdentity.value()));
    }
    if (previous.swapBegun) frames.push_back(record::step(record::Step::install));
    if (previous.cleanUpBegun) frames.push_back(record::step(record::Step::cleanUp));
    for (const record::Frame& frame : frames) {
        if (Status recorded = record.append(frame, false); !recorded.ok()) return recorded;
    }
    return {};
}

/// The folder at `path` as the run recorded it: fails when another stands there; nothing (no
/// such folder) where the run recorded none.
HeldFolder recordedFolder(const std::string& path,
                          const std::optional<fs::FileIdentity>& recorded) {
    if (!recorded)
        return Failure{std::errc::no_such_file_or_directory,
                       quoted(path) + ": the interrupted run made no folder there"};
    HeldFolder folder = fs::Folder::open(path);
    if (!folder.ok()) return folder;
    const auto identity = folder.value().identity();
    if (!identity.ok()) return identity.failure();
    if (!(identity.value() == *recorded))
        return Failure{std::errc::operation_canceled,
                       quoted(path) + ": not the folder that the interrupted run made"};
    return folder;
}

/// The names of a listing, as name keys.
std::set<std::string> keysOf(const HeldFolder& folder) {
    if (!folder.ok()) return {};
    const auto listing = folder.value().list();
    return listing.ok() ? nameKeys(listing.value()) : std::set<std::string>();
}

/// The entries of `folder` whose name keys `keys` holds and `absent` does not.
Result<std::vector<std::string>> entriesAmong(const HeldFolder& folder,
                                              const std::set<std::string>& keys,
                                              const std::set<std::string>& absent) {
    if (!folder.ok()) return missing(folder.failure()) ? Result<std::vector<std::string>>(
                                                             std::vector<std::string>())
                                                       : folder.failure();
    const auto listing = folder.value().list();
    if (!listing.ok()) return listing.failure();
    std::vector<std::string> names;
    for (const std::string& name : listing.value()) {
        const std::string key = fs::nameKey(name);
        if (keys.count(key) && !absent.count(key)) names.push_back(name);
    }
    return names;
}

/// Whether the held package folder holds nothing but the package that the run unpacked (or
/// nothing, the clean-up having removed that much); where anything else has come since (the next
/// release, say), it is kept, and that is said.
bool holdsOnlyRecordedPackage(const HeldFolder& packageFolder,
                              const std::optional<record::Package>& package,
                              update::UpdateLog& log) {
    if (!packageFolder.ok()) {
        if (!missing(packageFolder.failure())) log.info(packageFolder.failure());
        return false;
    }
    const fs::Folder& folder = packageFolder.value();
    const auto listing = folder.list();
    if (!listing.ok()) {
        log.info(listing.failure());
        return false;
    }
    for (const std::string& name : listing.value()) {
        const auto file = folder.openFile(name);
        const auto identity = file.ok() ? file.value().identity()
                                        : Result<fs::FileIdentity>(file.failure());
        if (!package || !identity.ok() || !(identity.value() == package->identity)) {
            log.info("keep " + quoted(folder.path()) +
                     ": it holds more than the package that the interrupted run unpacked");
            return false;
        }
    }
    return true;
}

/// Recovers the installation's unfinished run `run` as the record holds it, in the backup and
/// extraction folders held as the run made them; returns whether the installation is whole and
/// the service started. Only the entries and parts that the record names move or go: an entry
/// that carries a part's name but not the tag of one of the run's attempts, or a name that the run
/// did not move, is an ordinary entry. Whatever makes it refuse is found before the server is
/// stopped, and the server is stopped before anything changes.
bool recoverIn(const RunFolders& folders, const HeldFolder& installation, const HeldFolder& backup,
               HeldFolder& extraction, const fs::FileIdentity& identity,
               const RunSettings& settings, RunRecord& record, record::Unfinished run,
               update::UpdateLog& log) {
    const auto parts = fs::PartNames::unique();
    Status begun = parts.ok() ? record.append(record::begin(record::Purpose::recovery,
                                                            parts.value().tag(), identity,
                                                            folders.currentVersionPath),
                                              false)
                              : Status(parts.failure());
    if (!begun.ok()) return refuse(folders, begun.failure(), log);

    OwnParts own;
    run.tags.push_back(parts.value().tag());
    for (const std::string& tag : run.tags) own.names.emplace_back(tag);
    own.entries = run.oldNames;
    own.entries.insert(own.entries.end(), run.newNames.begin(), run.newNames.end());
    const HeldFolders held{installation, backup, &extraction};
    const RollBack rollBack{folders, held, own, parts.value()};
    // The service manager or a person may have started the server again from a half-moved
    // installation.
    stopServer(settings, record, log);
    if (const CopiesLeft left = finishCopies(held, own, log);
        !left.wholeFinished || !left.partialRemoved)
        return endRollBack(rollBack, settings, record, {}, false, log);
    // A leftover that stayed would make a copy that this recovery leaves unfinished look whole to
    // the next; each that can't go is logged, and no step moves it.
    [[maybe_unused]] const bool gone = removeLeftovers(held, own, log);

    const std::set<std::string> newKeys = nameKeys(run.newNames);
    const std::set<std::string> oldKeys = nameKeys(run.oldNames);
    // The swap had emptied the extraction folder of the new version before the clean-up began; a
    // run that rolled back after the record of the clean-up was written left it there.
    const auto unpacked = entriesAmong(extraction, newKeys, {});
    if (run.cleanUpBegun && unpacked.ok() && unpacked.value().empty()) {
        std::vector<HeldFolder*> temporary;
        if (extraction.ok()) temporary.push_back(&extraction);
        // The package folder only where it holds nothing but the recorded package.
        HeldFolder packageFolder = fs::Folder::open(folders.newVersionPath);
        if (holdsOnlyRecordedPackage(packageFolder, run.package, log))
            temporary.push_back(&packageFolder);
        removeTemporaryFolders(held, own, temporary, log);
        recordLeftovers(installation, own, record, log);
        startServer(settings, record, log);
        log.info(completionLine);
        const auto release = packageRelease(run.package ? run.package->comment : "");
        const std::string version = release.ok() ? release.value().version : "";
        if (Status ended = record.end(record::Ending::completed, version); !ended.ok())
            log.info(ended.failure());
        return true;
    }
    recordStep(record, record::Step::rollBack, true, log);
    bool whole = true;
    if (run.installBegun) {
        // The new version's entries that the swap had moved in go back; an entry of neither
        // version stays.
        const auto swapped = entriesAmong(installation, newKeys, keysOf(extraction));
        if (!swapped.ok()) return endRollBack(rollBack, settings, record, {}, false, log);
        whole = moveAll(swapped.value(), installation, extraction, parts.value(), log);
        if (installation.ok()) {
            const auto listing = installation.value().list();
            for (const std::string& name : listing.ok() ? listing.value() : std::vector<std::string>()) {
                const std::string key = fs::nameKey(name);
                if (!isUpdater(name) && !oldKeys.count(key) && !newKeys.count(key))
                    log.info("keep " + quoted(path::join(folders.currentVersionPath, name)) +
                             ": no entry of the new version");
            }
        }
    }
    // An old entry that can't come back (a namesake stands in the installation) leaves the
    // rollback incomplete. The update log's files in the backup folder are the log's: no entry
    // of the installation of those names can have moved in.
    const std::vector<std::string> logFiles = logFileNames(folders.backupsPath);
    const auto backedUp = entriesAmong(backup, oldKeys, nameKeys(logFiles));
    if (!backedUp.ok()) return endRollBack(rollBack, settings, record, {}, false, log);
    return endRollBack(rollBack, settings, record, backedUp.value(), whole, log);
}

/// recoverIn() in the backup and extraction folders as they stand now, once each is known to be
/// the one that the run made.
bool recover(const RunFolders& folders, const HeldFolder& installation,
             const fs::FileIdentity& identity, const RunSettings& settings, RunRecord& record,
             record::Unfinished run, update::UpdateLog& log) {
    // The backup and extraction folders that the run made, held from here on as they stand now.
    // A backup folder that is gone was removed by an operator once nothing in it was needed:
    // nothing of it comes back. One that another has replaced may hold the only copy of old
    // entries: nothing changes.
    const HeldFolder backup = recordedFolder(folders.backupsPath, run.backup);
    if (!backup.ok() && !missing(backup.failure()) && !run.oldNames.empty())
        return refuse(folders, backup.failure(), log);
    HeldFolder extraction = recordedFolder(folders.extractPath, run.extraction);
    if (!extraction.ok() && extraction.failure().code == std::errc::operation_canceled)
        return refuse(folders, extraction.failure(), log);
    return recoverIn(folders, installation, backup, extraction, identity, settings, record,
                     std::move(run), log);
}
}  // namespace

bool recoverUnfinishedRun(const RunFolders& folders, const HeldFolder& installation,
                          const RunSettings& settings, RunRecord& record) {
    const auto identity = installation.ok() ? installation.value().identity()
                                            : Result<fs::FileIdentity>(installation.failure());
    const record::Installation* known =
        identity.ok() && record.ofThisFormat() ? record.find(identity.value()) : nullptr;
    std::optional<Result<PreviousRun>> previous;
    if (!identity.ok() && record.unfinishedAt(folders.currentVersionPath)) {
        // The installation that a recorded run left unfinished can't be told now: nothing changes.
        previous = Result<PreviousRun>(identity.failure());
    } else if (known) {
        if (!known->unfinished || !known->unfinished->stopped) return false;
    } else {
        // No run of this build recorded anything of the installation: its log tells.
        previous = unfinishedRun(folders);
        if (!previous) return false;
    }
    std::optional<record::Unfinished> recorded;
    if (known) recorded = *known->unfinished;
    // A backup folder that an operator removed, once nothing in it was needed, is made again for
    // the recovery's log; nothing of the old one comes back.
    if (recorded && !fs::exists(folders.backupsPath)) {
        recorded->backup.reset();
        if (auto made = fs::makeFolderLike(folders.backupsPath, folders.currentVersionPath);
            !made.ok()) {
            platform::printLine(refusalMessage + folders.backupsPath);
            platform::printLine(made.failure().text);
            return true;
        }
    }
    const update::LogConfig config = logging_config(folders.backupsPath);
    auto log = update::UpdateLog::open(config);
    if (!log.ok()) {
        platform::printLine(refusalMessage + folders.backupsPath);
        platform::printLine(log.failure().text);
        return true;
    }
    log.value().info(recoveryLine);
    const auto recovered = [&]() {
        if (recorded)
            return recover(folders, installation, identity.value(), settings, record, *recorded,
                           log.value());
        // Held from here on, as the recovery finds them.
        const HeldFolder backup = fs::Folder::open(folders.backupsPath);
        HeldFolder extraction = fs::Folder::open(folders.extractPath);
        Status fromLog = !previous->ok() ? Status(previous->failure())
                         : !identity.ok()
                             ? Status(identity.failure())
                             : recordFromLog(folders, installation, identity.value(), backup,
                                             extraction, previous->value(), record);
        if (!fromLog.ok()) return refuse(folders, fromLog.failure(), log.value());
        return recoverIn(folders, installation, backup, extraction, identity.value(), settings,
                         record, *record.find(identity.value())->unfinished, log.value());
    };
    if (recovered()) {
        platform::printLine("上次升级未完成，已自动恢复，详见升级日志：" + config.sink.filename);
    } else {
        platform::printLine(refusalMessage + folders.backupsPath);
    }
    return true;
}

}  // namespace update
