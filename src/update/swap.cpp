#include <algorithm>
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
    const std::vector<std::string> skipFile = {updaterName};
    if (!swap.installation.ok()) return swap.installation.failure();
    const fs::Folder& installation = swap.installation.value();
    const auto dir_list = installation.list();
    if (!dir_list.ok()) return dir_list.failure();
    for (const std::string& name : dir_list.value()) {
        if (std::find(skipFile.begin(), skipFile.end(), name) != skipFile.end()) continue;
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
/// backup step emptied it but for that one.
platform::Result<std::vector<std::string>> swappedIn(const Swap& swap) {
    const auto listing = swap.installation.value().list();
    if (!listing.ok()) return listing.failure();
    std::vector<std::string> names;
    std::copy_if(listing.value().begin(), listing.value().end(), std::back_inserter(names),
                 [](const std::string& name) { return name != updaterName; });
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
    endRollBack(swap.folders, swap.backup, swap.installation, swap.settings, backedUp, whole,
                swap.log);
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
    const Status upgrade =
        extraction.ok() ? common::moveEntries(extraction.value(), swap.installation.value(), {})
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

bool endRollBack(const RunFolders& folders, const HeldFolder& backup,
                 const HeldFolder& installation, const RunSettings& settings,
                 const std::vector<std::string>& backedUp, bool whole, update::UpdateLog& log) {
    whole = moveAll(backedUp, backup, installation, log) && whole;
    if (!whole) {
        log.info("回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：" + folders.backupsPath);
        return false;
    }
    startServerLast(settings, log);
    return true;
}

void removeTemporaryFolders(const RunFolders& folders, Status (*remove)(const std::string& path),
                            update::UpdateLog& log) {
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
    removeTemporaryFolders(run.folders, fs::removeTree, log);
    startServer(settings, log);
    log.info(completionLine);
}

}  // namespace update
