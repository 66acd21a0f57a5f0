#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <set>

#include "common/common.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "update/phases.hpp"

namespace update {
namespace fs = platform::fs;
namespace path = platform::path;
using platform::Failure;
using platform::Status;

namespace {

const std::string moveLineStart = "移动";
const std::string moveLineMiddle = " 到目录 ";

struct Swap {
    const RunFolders& folders;
    const HeldFolder& installation;
    const HeldFolder& backup;
    const RunSettings& settings;
    RunRecord& record;
    const fs::PartNames& parts;  // this run's
    OwnParts& own;               // this run's parts, for the entries of both versions
    update::UpdateLog& log;
};

/// The kill command returns once the kill is requested: waits until no server process is left,
/// for at most the limit, then goes on in any case.
void waitUntilServerGone(const RunSettings& settings, update::UpdateLog& log) {
    const platform::Result<bool> gone =
        platform::waitUntilNoProcess(settings.serverImage, settings.serverExitLimit);
    if (!gone.ok()) {
        log.info(gone.failure());
    } else if (!gone.value()) {
        log.info(serverNotGoneLine);
    }
}

/// Waits while the service is starting; one that doesn't reach RUNNING is logged with its state
/// and exit codes, and a query that fails with its failure.
void checkServiceRuns(const RunSettings& settings, update::UpdateLog& log) {
    const platform::Result<platform::ServiceWait> wait = platform::waitWhileStartPending(
        settings.queryService, settings.serviceStartLimit, platform::sleepFor);
    if (!wait.ok()) {
        log.info(serviceNotSeenRunning + wait.failure().text);
        return;
    }
    const platform::ServiceStatus& status = wait.value().status;
    if (status.state == platform::serviceState::running) return;
    std::string state = platform::serviceStateName(status.state);
    if (status.state == platform::serviceState::startPending)
        state = "still " + state + " after " +
                std::to_string((wait.value().waited.count() + 500) / 1000) + " s";
    log.info(serviceNotSeenRunning + state + ", exit code " + std::to_string(status.win32ExitCode) +
             ", service-specific exit code " + std::to_string(status.serviceExitCode));
}

void runStartCommand(const RunSettings& settings, update::UpdateLog& log) {
    const platform::Result<int> started = platform::runCommand(settings.startCommand);
    if (!started.ok()) {
        log.info(started.failure());
    } else if (started.value() != 0) {
        log.info("run " + platform::quoted(settings.startCommand) + ": exit status " +
                 std::to_string(started.value()));
    }
    checkServiceRuns(settings, log);
}

/// Moves the installation's entries but "update.exe" into the backup folder, logging each move and
/// adding its name to `moved`. The entries listed are recorded before the first of them moves.
/// Stops at the first listing, record or move that fails.
Status backUp(const Swap& swap, std::vector<std::string>& moved) {
    swap.log.info(backupLine);
    if (!swap.installation.ok()) return swap.installation.failure();
    const fs::Folder& installation = swap.installation.value();
    const auto listing = installation.list();
    if (!listing.ok()) return listing.failure();
    std::vector<std::string> dir_list;
    std::copy_if(listing.value().begin(), listing.value().end(), std::back_inserter(dir_list),
                 [](const std::string& name) { return !isUpdater(name); });
    if (Status recorded = swap.record.append(record::backup(dir_list), true); !recorded.ok())
        return recorded;
    swap.own.entries.insert(swap.own.entries.end(), dir_list.begin(), dir_list.end());
    for (const std::string& name : dir_list) {
        if (Status movedOut = installation.moveEntry(name, swap.backup.value(), swap.parts);
            !movedOut.ok())
            return movedOut;
        moved.push_back(name);
        swap.log.info(moveLine(swap.folders, name));
    }
    return {};
}

/// Brings the old version back: first the new entries that a partial swap moved in
/// (`swappedIn`) go back to the extraction folder (`extraction`, once the swap has begun), so
/// that both versions stay whole; then the entries that the backup step moved go back to the
/// installation folder. The update log and its rotated files stay in the backup folder. The
/// service is started again only when the old version is whole.
void rollBack(const Swap& swap, const std::vector<std::string>& backedUp,
              const std::vector<std::string>& swappedIn, const HeldFolder* extraction) {
    // Where the record can't say that the rollback began, the next run tells it from the
    // folders: the new version is whole in the installation only where the extraction folder
    // holds none of it.
    recordStep(swap.record, record::Step::rollBack, true, swap.log);
    bool whole = true;
    if (extraction) {
        whole = moveAll(swappedIn, swap.installation, *extraction, swap.parts, swap.log);
    }
    const HeldFolders held{swap.installation, swap.backup, extraction};
    endRollBack(RollBack{swap.folders, held, swap.own, swap.parts}, swap.settings, swap.record,
                backedUp, whole, swap.log);
}

/// Logs the swap's failure and rolls back; the rest as for rollBack.
void rollBackFailedSwap(const Swap& swap, const Failure& failure,
                        const std::vector<std::string>& backedUp,
                        const std::vector<std::string>& swappedIn, const HeldFolder* extraction) {
    swap.log.info(failure);
    swap.log.info(common::moveFailureText);
    rollBack(swap, backedUp, swappedIn, extraction);
}

/// Moves the new version in from the extraction folder between the records that the swap begins
/// and that the clean-up begins, rolling back when either record or a move fails. The recovery
/// takes the installation's entries of the new version's names back once the first is on the
/// disk, and finishes the upgrade once the second is: neither step begins before its record.
bool installNewVersion(const Swap& swap, const std::vector<std::string>& backedUp,
                       const NewVersion& newVersion) {
    if (Status marked = swap.record.append(record::step(record::Step::install), true);
        !marked.ok()) {
        rollBackFailedSwap(swap, marked.failure(), backedUp, {}, nullptr);
        return false;
    }
    swap.log.info(installLine);
    const HeldFolder& extraction = newVersion.folder;
    if (!extraction.ok()) {
        rollBackFailedSwap(swap, extraction.failure(), backedUp, {}, &extraction);
        return false;
    }
    std::vector<std::string> swappedIn;
    for (const std::string& name : newVersion.names) {
        if (Status moved =
                extraction.value().moveEntry(name, swap.installation.value(), swap.parts);
            !moved.ok()) {
            rollBackFailedSwap(swap, moved.failure(), backedUp, swappedIn, &extraction);
            return false;
        }
        swappedIn.push_back(name);
    }
    if (Status recorded = swap.record.append(record::step(record::Step::cleanUp), true);
        !recorded.ok()) {
        rollBackFailedSwap(swap, recorded.failure(), backedUp, swappedIn, &extraction);
        return false;
    }
    swap.log.info(cleanUpLine);
    return true;
}

}  // namespace

std::string moveLine(const RunFolders& folders, const std::string& name) {
    return moveLineStart + path::join(folders.currentVersionPath, name) + moveLineMiddle +
           folders.backupsPath;
}

std::string movedName(const RunFolders& folders, const std::string& line) {
    return textBetween(line, moveLineStart + path::join(folders.currentVersionPath, ""),
                       moveLineMiddle + folders.backupsPath);
}

void stopServer(const RunSettings& settings, RunRecord& record, update::UpdateLog& log) {
    // Durable before the server stops, with every frame before it: from here on a power cut
    // leaves the record of this run, never one of no run of this build at all.
    recordStep(record, record::Step::stop, true, log);
    log.info(stopLine);
    // Its status is not examined: the wait that follows tells whether the server is gone.
    [[maybe_unused]] const platform::Result<int> killed =
        platform::runCommand(settings.killCommand);
    waitUntilServerGone(settings, log);
}

bool isUpdater(const std::string& name) { return fs::nameKey(name) == fs::nameKey(updaterName); }

namespace {

/// A part of a move by copy found in one of the run's folders.
struct Part {
    std::string entry;  // the moved entry's name
    fs::PartNames::Kind kind;
    const fs::PartNames* names;  // whose tag it bears
};

/// The parts of moves by copy in one of the run's folders.
struct Parts {
    const fs::Folder* folder = nullptr;
    std::vector<Part> parts;

    bool holds(fs::PartNames::Kind kind, const Part& of) const {
        return std::any_of(parts.begin(), parts.end(), [&](const Part& part) {
            return part.kind == kind && part.names == of.names &&
                   fs::nameKey(part.entry) == fs::nameKey(of.entry);
        });
    }
};

/// The parts that `own` names among a folder's entries `names`.
std::vector<Part> partsAmong(const std::vector<std::string>& names, const OwnParts& own) {
    std::set<std::string> entries;
    for (const std::string& entry : own.entries) entries.insert(fs::nameKey(entry));
    std::vector<Part> found;
    for (const std::string& name : names) {
        for (const fs::PartNames& partNames : own.names) {
            const std::optional<fs::PartNames::Part> part = partNames.partOf(name);
            if (part && entries.count(fs::nameKey(part->name)))
                found.push_back(Part{part->name, part->kind, &partNames});
        }
    }
    return found;
}

/// The parts that `own` names in the held `folder`; none when no folder stood there to be held
/// (after a completed clean-up, or an upgrade without members), or when the step holds none.
platform::Result<Parts> partsIn(const HeldFolder* folder, const OwnParts& own) {
    if (folder == nullptr) return Parts{};
    if (!folder->ok()) {
        if (folder->failure().code == std::errc::no_such_file_or_directory) return Parts{};
        return folder->failure();
    }
    const auto names = folder->value().list();
    if (!names.ok()) return names.failure();
    return Parts{&folder->value(), partsAmong(names.value(), own)};
}

/// The parts in the installation, the backup and the extraction folder; nothing, the failure
/// logged, when one of them can't be listed: a part not seen could make another look unfinished.
std::optional<std::array<Parts, 3>> partsInRunFolders(const HeldFolders& held, const OwnParts& own,
                                                      update::UpdateLog& log) {
    auto installation = partsIn(&held.installation, own);
    auto backup = installation.ok() ? partsIn(&held.backup, own) : installation.failure();
    auto extraction = backup.ok() ? partsIn(held.extraction, own) : backup.failure();
    if (!extraction.ok()) {
        log.info(extraction.failure());
        return std::nullopt;
    }
    return std::array<Parts, 3>{std::move(installation.value()), std::move(backup.value()),
                                std::move(extraction.value())};
}

bool anyHolds(const std::array<Parts, 3>& all, fs::PartNames::Kind kind, const Part& of) {
    return std::any_of(all.begin(), all.end(),
                       [&](const Parts& parts) { return parts.holds(kind, of); });
}

}  // namespace

CopiesLeft finishCopies(const HeldFolders& held, const OwnParts& own, update::UpdateLog& log) {
    const std::optional<std::array<Parts, 3>> listed = partsInRunFolders(held, own, log);
    if (!listed) return {false, false};
    const std::array<Parts, 3>& all = *listed;
    const Parts& installation = all[0];
    CopiesLeft left;
    for (const Parts& destination : all) {
        for (const Part& part : destination.parts) {
            if (part.kind != fs::PartNames::Kind::copy) continue;
            // Moves between the backup and the extraction folder never happen.
            const bool whole = &destination == &installation
                                   ? all[1].holds(fs::PartNames::Kind::leftover, part) ||
                                         all[2].holds(fs::PartNames::Kind::leftover, part)
                                   : installation.holds(fs::PartNames::Kind::leftover, part);
            const Status done =
                whole ? destination.folder->finishCopy(part.entry, *part.names)
                      : destination.folder->removeEntry(part.names->copying(part.entry));
            if (!done.ok()) {
                log.info(done.failure());
                (whole ? left.wholeFinished : left.partialRemoved) = false;
            }
        }
    }
    return left;
}

bool removeLeftovers(const HeldFolders& held, const OwnParts& own, update::UpdateLog& log) {
    const std::optional<std::array<Parts, 3>> listed = partsInRunFolders(held, own, log);
    if (!listed) return false;
    const std::array<Parts, 3>& all = *listed;
    bool gone = true;
    for (const Parts& parts : all) {
        for (const Part& part : parts.parts) {
            if (part.kind != fs::PartNames::Kind::leftover) continue;
            if (anyHolds(all, fs::PartNames::Kind::copy, part)) {
                gone = false;  // the copy has not taken its name: the next run finishes it
                continue;
            }
            if (Status removed = parts.folder->removeEntry(part.names->leftover(part.entry));
                !removed.ok()) {
                log.info(removed.failure());
                gone = false;
            }
        }
    }
    return gone;
}

void recordLeftovers(const HeldFolder& installation, const OwnParts& own, RunRecord& record,
                     update::UpdateLog& log) {
    const record::Installation* recorded = record.currentInstallation();
    if (!installation.ok() || !recorded) return;
    const auto listing = installation.value().list();
    if (!listing.ok()) return;  // what was recorded stays recorded
    std::vector<std::string> standing;
    for (const std::string& name : listing.value()) {
        if (std::find(recorded->leftovers.begin(), recorded->leftovers.end(), name) !=
            recorded->leftovers.end())
            standing.push_back(name);
    }
    for (const Part& part : partsAmong(listing.value(), own)) {
        const std::string name = part.kind == fs::PartNames::Kind::leftover
                                     ? part.names->leftover(part.entry)
                                     : part.names->copying(part.entry);
        if (std::find(standing.begin(), standing.end(), name) == standing.end())
            standing.push_back(name);
    }
    if (standing == recorded->leftovers) return;
    if (Status appended = record.append(record::leftovers(standing), false); !appended.ok())
        log.info(appended.failure());
}

void removeRecordedLeftovers(const HeldFolder& installation, RunRecord& record) {
    const record::Installation* recorded = record.currentInstallation();
    if (!installation.ok() || !recorded || recorded->leftovers.empty()) return;
    const auto listing = installation.value().list();
    if (!listing.ok()) return;  // what was recorded stays recorded
    std::vector<std::string> standing;
    for (const std::string& name : recorded->leftovers) {
        if (std::find(listing.value().begin(), listing.value().end(), name) ==
            listing.value().end())
            continue;
        // One that is still held stays recorded, for the next run.
        if (!installation.value().removeEntry(name).ok()) standing.push_back(name);
    }
    // A failure leaves them recorded: the next run tries again.
    [[maybe_unused]] const Status appended = record.append(record::leftovers(standing), false);
}

void recordStep(RunRecord& record, record::Step step, bool durable, update::UpdateLog& log) {
    if (Status recorded = record.append(record::step(step), durable); !recorded.ok())
        log.info(recorded.failure());
}

void startServer(const RunSettings& settings, RunRecord& record, update::UpdateLog& log) {
    recordStep(record, record::Step::start, false, log);
    log.info(startLine);
    runStartCommand(settings, log);
}

bool moveAll(const std::vector<std::string>& names, const HeldFolder& from, const HeldFolder& to,
             const fs::PartNames& parts, update::UpdateLog& log) {
    if (names.empty()) return true;
    for (const HeldFolder* folder : {&from, &to}) {
        if (!folder->ok()) {
            log.info(folder->failure());
            return false;
        }
    }
    bool all = true;
    for (const std::string& name : names) {
        if (Status moved = from.value().moveEntry(name, to.value(), parts); !moved.ok()) {
            log.info(moved.failure());
            all = false;
        }
    }
    return all;
}

bool endRollBack(const RollBack& rollBack, const RunSettings& settings, RunRecord& record,
                 const std::vector<std::string>& backedUp, bool whole, update::UpdateLog& log) {
    const HeldFolders& held = rollBack.held;
    whole = moveAll(backedUp, held.backup, held.installation, rollBack.parts, log) && whole;
    // A whole copy takes its entry's name, any other copy goes; one that another program still
    // holds is only a part of the run's, recorded below for the next run to remove: the old
    // version is whole without it.
    whole = finishCopies(held, rollBack.own, log).wholeFinished && whole;
    [[maybe_unused]] const bool gone = removeLeftovers(held, rollBack.own, log);  // each logged
    if (!whole) {
        log.info("回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：" +
                 rollBack.folders.backupsPath);
        return false;
    }
    recordLeftovers(held.installation, rollBack.own, record, log);
    recordStep(record, record::Step::start, false, log);
    runStartCommand(settings, log);
    log.info(startLine);
    if (Status ended = record.end(record::Ending::rolledBack); !ended.ok()) log.info(ended.failure());
    return true;
}

void removeTemporaryFolders(const HeldFolders& held, const OwnParts& own,
                            const std::vector<HeldFolder*>& temporary, update::UpdateLog& log) {
    if (!removeLeftovers(held, own, log)) log.info(cleanUpFailureLine);
    for (HeldFolder* folder : temporary) {
        // One that was gone when the run came to hold it has nothing of the run's to remove.
        if (!folder->ok() && folder->failure().code == std::errc::no_such_file_or_directory)
            continue;
        const Status removed = folder->ok() ? fs::removeFolder(std::move(folder->value()))
                                            : Status(folder->failure());
        if (!removed.ok()) {
            log.info(removed.failure());
            log.info(cleanUpFailureLine);
        }
    }
}

void swapInstallation(StartedRun& run, NewVersion newVersion, const RunSettings& settings) {
    update::UpdateLog& log = run.log;
    OwnParts own{{run.parts}, newVersion.names};
    const Swap swap{run.folders, run.installation, run.backup, settings,
                    run.record,  run.parts,        own,        log};
    stopServer(settings, run.record, log);

    std::vector<std::string> backedUp;
    if (Status backedUpAll = backUp(swap, backedUp); !backedUpAll.ok()) {
        log.info(backedUpAll.failure());
        log.info("备份文件失败，稍后重试！即将回滚升级！");
        rollBack(swap, backedUp, {}, nullptr);
        return;
    }
    if (!installNewVersion(swap, backedUp, newVersion)) return;
    // Only an extraction folder that the run made and unpacked into is the run's.
    std::vector<HeldFolder*> temporary{&newVersion.packageFolder};
    if (!newVersion.names.empty()) temporary.insert(temporary.begin(), &newVersion.folder);
    removeTemporaryFolders({run.installation, run.backup, &newVersion.folder}, own, temporary, log);
    recordLeftovers(run.installation, own, run.record, log);
    startServer(settings, run.record, log);
    log.info(completionLine);
    if (Status ended = run.record.end(record::Ending::completed, newVersion.release); !ended.ok())
        log.info(ended.failure());
}

}  // namespace update
