#include <algorithm>
#include <array>
#include <iterator>

#include "common/common.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "update/phases.hpp"

namespace update {
namespace fs = platform::fs;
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

void runStartCommand(const RunSettings& settings, update::UpdateLog& log) {
    const platform::Result<int> started = platform::runCommand(settings.startCommand);
    if (!started.ok()) {
        log.info(started.failure());
    } else if (started.value() != 0) {
        log.info("run " + platform::quoted(settings.startCommand) + ": exit status " +
                 std::to_string(started.value()));
    }
}

/// Moves the installation's entries but "update.exe" into the backup folder, logging each move and
/// adding its name to `moved`. Stops at the first listing, move or line that fails.
Status backUp(const Swap& swap, std::vector<std::string>& moved) {
    // The move lines count only after this line.
    if (Status logged = swap.log.commit(backupLine); !logged.ok()) return logged;
    if (!swap.installation.ok()) return swap.installation.failure();
    const fs::Folder& installation = swap.installation.value();
    const auto dir_list = installation.list();
    if (!dir_list.ok()) return dir_list.failure();
    for (const std::string& name : dir_list.value()) {
        if (isUpdater(name) || isPartOfMove(name)) continue;
        if (Status movedOut = installation.moveEntry(name, swap.backup.value()); !movedOut.ok())
            return movedOut;
        moved.push_back(name);
        // The recovery acts on what this line says: an entry whose line can't be written goes
        // back with the rollback, and the marker's commit makes all of them durable before the
        // first entry of the new version moves.
        if (Status logged = swap.log.record(moveLine(swap.folders, name)); !logged.ok())
            return logged;
    }
    return {};
}

/// The entries that the swap moved into the installation folder: all but "update.exe", since the
/// backup step emptied it but for that one, and the copies that a move may have left there.
platform::Result<std::vector<std::string>> swappedIn(const Swap& swap) {
    const auto listing = swap.installation.value().list();
    if (!listing.ok()) return listing.failure();
    std::vector<std::string> names;
    std::copy_if(listing.value().begin(), listing.value().end(), std::back_inserter(names),
                 [](const std::string& name) { return !isUpdater(name) && !isPartOfMove(name); });
    return names;
}

/// Brings the old version back: first the new entries that a partial swap moved in go back to
/// the extraction folder (`extraction`, once the swap has begun), so that both versions stay
/// whole; then the entries that the backup step moved go back to the installation folder. The
/// update log and its rotated files stay in the backup folder. The service is started again only
/// when the old version is whole.
void rollBack(const Swap& swap, const std::vector<std::string>& backedUp,
              const HeldFolder* extraction) {
    bool whole = true;
    if (extraction) {
        const auto swapped = swappedIn(swap);
        if (swapped.ok()) {
            whole = moveAll(swapped.value(), swap.installation, *extraction, swap.log);
        } else {
            swap.log.info(swapped.failure());
            whole = false;
        }
    }
    endRollBack(swap.folders, {swap.installation, swap.backup, extraction}, swap.settings, backedUp,
                whole, swap.log);
}

/// Logs the swap's failure and rolls back; `extraction` as for rollBack.
void rollBackFailedSwap(const Swap& swap, const Failure& failure,
                        const std::vector<std::string>& backedUp, const HeldFolder* extraction) {
    swap.log.info(failure);
    swap.log.info(common::moveFailureText);
    rollBack(swap, backedUp, extraction);
}

/// Moves the new version in from the extraction folder between the marker and the clean-up
/// line, rolling back when either line or a move fails. The recovery takes the installation's
/// entries for new ones once the marker is on the disk, and finishes the upgrade once the clean-up
/// line is: neither step begins before its line. The extraction folder's handle goes with this
/// step, before the clean-up removes the folder.
bool installNewVersion(const Swap& swap, const std::vector<std::string>& backedUp,
                       const HeldFolder extraction) {
    if (Status marked = swap.log.commit(installLine); !marked.ok()) {
        rollBackFailedSwap(swap, marked.failure(), backedUp, nullptr);
        return false;
    }
    const Status upgrade = extraction.ok()
                               ? common::moveEntries(extraction.value(), swap.installation.value())
                               : Status(extraction.failure());
    if (!upgrade.ok()) {
        rollBackFailedSwap(swap, upgrade.failure(), backedUp, &extraction);
        return false;
    }
    if (Status logged = swap.log.commit(cleanUpLine); !logged.ok()) {
        rollBackFailedSwap(swap, logged.failure(), backedUp, &extraction);
        return false;
    }
    return true;
}

}  // namespace

std::string moveLine(const RunFolders& folders, const std::string& name) {
    return moveLineStart + fs::join(folders.currentVersionPath, name) + moveLineMiddle +
           folders.backupsPath;
}

std::string movedName(const RunFolders& folders, const std::string& line) {
    return textBetween(line, moveLineStart + fs::join(folders.currentVersionPath, ""),
                       moveLineMiddle + folders.backupsPath);
}

void stopServer(const RunSettings& settings, update::UpdateLog& log) {
    log.info(stopLine);
    // Its status is not examined: the wait that follows tells whether the server is gone.
    [[maybe_unused]] const platform::Result<int> killed =
        platform::runCommand(settings.killCommand);
    waitUntilServerGone(settings, log);
}

bool isUpdater(const std::string& name) { return fs::nameKey(name) == fs::nameKey(updaterName); }

bool isPartOfMove(const std::string& name) { return fs::partOfMove(name).has_value(); }

namespace {

/// The parts of moves by copy in one of the run's folders.
struct Parts {
    std::string folder;
    std::vector<fs::PartOfMove> parts;

    bool holds(fs::MovePart kind, const std::string& name) const {
        return std::any_of(parts.begin(), parts.end(), [&](const fs::PartOfMove& part) {
            return part.part == kind && fs::nameKey(part.name) == fs::nameKey(name);
        });
    }
};

/// The parts of moves by copy in the held `folder`; none when no folder stood there to be held
/// (after a completed clean-up, or an upgrade without members), or when the step holds none.
platform::Result<Parts> partsIn(const HeldFolder* folder) {
    if (folder == nullptr) return Parts{};
    if (!folder->ok()) {
        if (folder->failure().code == std::errc::no_such_file_or_directory) return Parts{};
        return folder->failure();
    }
    Parts found{folder->value().path(), {}};
    const auto names = folder->value().list();
    if (!names.ok()) return names.failure();
    for (const std::string& name : names.value()) {
        if (std::optional<fs::PartOfMove> part = fs::partOfMove(name)) found.parts.push_back(*part);
    }
    return found;
}

/// The parts in the installation, the backup and the extraction folder; nothing, the failure
/// logged, when one of them can't be listed: a part not seen could make another look unfinished.
std::optional<std::array<Parts, 3>> partsInRunFolders(const HeldFolders& held,
                                                      update::UpdateLog& log) {
    auto installation = partsIn(&held.installation);
    auto backup = installation.ok() ? partsIn(&held.backup) : installation.failure();
    auto extraction = backup.ok() ? partsIn(held.extraction) : backup.failure();
    if (!extraction.ok()) {
        log.info(extraction.failure());
        return std::nullopt;
    }
    return std::array<Parts, 3>{std::move(installation.value()), std::move(backup.value()),
                                std::move(extraction.value())};
}

bool anyHolds(const std::array<Parts, 3>& all, fs::MovePart kind, const std::string& name) {
    return std::any_of(all.begin(), all.end(),
                       [&](const Parts& parts) { return parts.holds(kind, name); });
}

}  // namespace

bool finishCopies(const HeldFolders& held, update::UpdateLog& log) {
    const std::optional<std::array<Parts, 3>> listed = partsInRunFolders(held, log);
    if (!listed) return false;
    const std::array<Parts, 3>& all = *listed;
    const Parts& installation = all[0];
    bool finished = true;
    for (const Parts& destination : all) {
        for (const fs::PartOfMove& part : destination.parts) {
            if (part.part != fs::MovePart::copy) continue;
            // Moves between the backup and the extraction folder never happen.
            const bool whole = &destination == &installation
                                   ? all[1].holds(fs::MovePart::leftover, part.name) ||
                                         all[2].holds(fs::MovePart::leftover, part.name)
                                   : installation.holds(fs::MovePart::leftover, part.name);
            const Status done = whole ? fs::finishCopy(destination.folder, part.name)
                                      : fs::removePartOfMove(fs::join(destination.folder,
                                                                      fs::copyingName(part.name)));
            if (!done.ok()) {
                log.info(done.failure());
                finished = false;
            }
        }
    }
    return finished;
}

bool removeLeftovers(const HeldFolders& held, update::UpdateLog& log) {
    const std::optional<std::array<Parts, 3>> listed = partsInRunFolders(held, log);
    if (!listed) return false;
    const std::array<Parts, 3>& all = *listed;
    bool gone = true;
    for (const Parts& parts : all) {
        for (const fs::PartOfMove& part : parts.parts) {
            if (part.part != fs::MovePart::leftover) continue;
            if (anyHolds(all, fs::MovePart::copy, part.name)) {
                gone = false;  // the copy has not taken its name: the next run finishes it
                continue;
            }
            if (Status removed =
                    fs::removePartOfMove(fs::join(parts.folder, fs::leftoverName(part.name)));
                !removed.ok()) {
                log.info(removed.failure());
                gone = false;
            }
        }
    }
    return gone;
}

void startServer(const RunSettings& settings, update::UpdateLog& log) {
    log.info(startLine);
    runStartCommand(settings, log);
}

void startServerLast(const RunSettings& settings, update::UpdateLog& log) {
    runStartCommand(settings, log);
    log.info(startLine);
}

bool moveAll(const std::vector<std::string>& names, const HeldFolder& from, const HeldFolder& to,
             update::UpdateLog& log) {
    if (names.empty()) return true;
    for (const HeldFolder* folder : {&from, &to}) {
        if (!folder->ok()) {
            log.info(folder->failure());
            return false;
        }
    }
    bool all = true;
    for (const std::string& name : names) {
        if (Status moved = from.value().moveEntry(name, to.value()); !moved.ok()) {
            log.info(moved.failure());
            all = false;
        }
    }
    return all;
}

namespace {

/// Whether a copy of a move by copy stands in one of the run's folders under its copying name,
/// or may: a folder that can't be listed is logged and counts as holding one.
bool copiesLeft(const HeldFolders& held, update::UpdateLog& log) {
    const std::optional<std::array<Parts, 3>> listed = partsInRunFolders(held, log);
    if (!listed) return true;
    return std::any_of(listed->begin(), listed->end(), [](const Parts& parts) {
        return std::any_of(parts.parts.begin(), parts.parts.end(), [](const fs::PartOfMove& part) {
            return part.part == fs::MovePart::copy;
        });
    });
}

}  // namespace

bool endRollBack(const RunFolders& folders, const HeldFolders& held, const RunSettings& settings,
                 const std::vector<std::string>& backedUp, bool whole, update::UpdateLog& log) {
    whole = moveAll(backedUp, held.backup, held.installation, log) && whole;
    // A copy that a failed move could not remove is left for the next run to finish or remove.
    whole = !copiesLeft(held, log) && whole;
    [[maybe_unused]] const bool gone = removeLeftovers(held, log);  // each failure logged
    if (!whole) {
        log.info("回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：" + folders.backupsPath);
        return false;
    }
    startServerLast(settings, log);
    return true;
}

void removeTemporaryFolders(const RunFolders& folders, const HeldFolders& held,
                            Status (*remove)(const std::string& path), update::UpdateLog& log) {
    if (!removeLeftovers(held, log)) log.info("删除临时文件失败，请手动删除！");
    for (const std::string* folder : {&folders.extractPath, &folders.newVersionPath}) {
        if (Status removed = remove(*folder); !removed.ok()) {
            log.info(removed.failure());
            log.info("删除临时文件失败，请手动删除！");
        }
    }
}

void swapInstallation(StartedRun& run, HeldFolder extraction, const RunSettings& settings) {
    update::UpdateLog& log = run.log;
    const Swap swap{run.folders, run.installation, run.backup, settings, log};
    stopServer(settings, log);

    std::vector<std::string> backedUp;
    if (Status backedUpAll = backUp(swap, backedUp); !backedUpAll.ok()) {
        log.info(backedUpAll.failure());
        log.info("备份文件失败，稍后重试！即将回滚升级！");
        rollBack(swap, backedUp, nullptr);
        return;
    }
    if (!installNewVersion(swap, backedUp, std::move(extraction))) return;
    // The extraction folder's handle has gone: its leftovers go with it.
    removeTemporaryFolders(run.folders, {run.installation, run.backup, nullptr}, fs::removeTree,
                           log);
    startServer(settings, log);
    log.info(completionLine);
}

}  // namespace update
