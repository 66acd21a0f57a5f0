#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_reader.hpp"
#include "platform/fs.hpp"
#include "platform/run_guard.hpp"
#include "update/fixed_values.hpp"
#include "update/run_record.hpp"
#include "update/update_log.hpp"

// The three phases of a run, in the order runUpdate calls them. Each returns whether the run
// goes on; an ending has been reported when it returns false.
namespace update {

/// Log lines that later runs read back from a previous update log.
inline const std::string openingLine = "开始新版本升级 ... ...";
inline const std::string installationLine = "系统安装路径为";  // followed by the installation path
inline const std::string stopLine = "停止后台运行服务... ...";
inline const std::string backupLine = "备份老版本系统... ...";
// The backup step then logs moveLine() for each entry moved.
/// Logged once the backup step has succeeded, before the first entry of the new version moves in.
inline const std::string installLine = "安装新版本系统... ...";
inline const std::string cleanUpLine = "删除升级过程中生成的临时文件... ...";
inline const std::string startLine = "启动后台运行服务... ...";
inline const std::string completionLine = "系统升级完成，请重启体验新版本！";
/// The lines that end a run before it stops the server.
inline const std::string noInstallationLine = "不存在历史版本文件夹，不能够进行系统升级！";
inline const std::string noPackageFolderLine = "不存在升级包文件夹，不能够进行系统升级！";
inline const std::string noPackageLine = "升级包文件夹下未找到升级包文件，升级失败！";
inline const std::string unpackFailureLine = "解压新版升级包失败请，稍后重试";
inline const std::string signatureFailureLine = "升级包签名校验失败，不能够进行系统升级！";
/// The first line that the recovery of an interrupted run appends.
inline const std::string recoveryLine = "上次升级未完成，开始自动恢复... ...";
/// The line that follows each failure of the clean-up.
inline const std::string cleanUpFailureLine = "删除临时文件失败，请手动删除！";

struct RunFolders {
    std::string currentVersionPath;  // the installation folder, exactly as passed
    std::string backupsPath;         // currentVersionPath + "_old"
    std::string newVersionPath;      // the package folder, not the unpacked version (extractPath)
    std::string extractPath;         // currentVersionPath + "_extract"
};

/// The folders of a run given `installation`, exactly as passed, with the package folder
/// `packageFolder`.
RunFolders runFolders(const std::string& installation, const std::string& packageFolder);

/// A folder of the run held open from where the run made or found it, or the failure that kept
/// it from being opened, which the first step that needs the folder reports. The run moves
/// entries from handle to handle, so a link or another folder put at a folder's path meanwhile
/// never redirects a move.
using HeldFolder = platform::Result<platform::fs::Folder>;

struct StartedRun {
    RunRecord record;  // first: it holds the guard, released after the log is closed
    platform::fs::PartNames parts;  // the names of this run's parts of moves by copy
    RunFolders folders;
    HeldFolder installation;  // opened once at start-up, through a link that an operator made
    HeldFolder backup;        // held from its re-creation at start-up
    update::UpdateLog log;
};

/// The new version as the intake unpacked it: the extraction folder held from its creation on
/// (for a package without members, what opening one gave) and its top-level names, recorded
/// before the server is stopped. The swap moves those names and no other.
struct NewVersion {
    HeldFolder folder;
    std::vector<std::string> names;
    std::string release;  // the version that the package's signature names; empty without keys
    HeldFolder packageFolder;  // the folder that the package was taken from, held from discovery
};

/// The update log's configuration record: "update.log" in the backup folder, rotated at
/// 10485760 bytes into at most 20 numbered files.
update::LogConfig logging_config(const std::string& backupsPath);

/// Waits, checks the argument and the installation folder, takes the one-run guard, re-creates the
/// backup folder, opens the update log and checks the installation and package folders again, and
/// that no entry of the installation bears the name of one of the log's rotated files. A previous
/// run that ended unfinished is recovered instead, under the guard, and the run ends.
std::optional<StartedRun> startUp(const std::vector<std::string>& arguments,
                                  const RunSettings& settings);

/// Recovers the previous run of this installation when it stopped the server and then ended
/// neither with the upgrade completed nor with a complete rollback (interrupted, or rolled back
/// only in part: its backup folder may hold the only copy of old entries), and returns true: the
/// run then ends. Returns false, having changed nothing, for any other previous run or none.
/// What the previous run did is what `record` says of the installation `installation` (held as
/// start-up opened it); where it says nothing (a run of an earlier build), what that run's update
/// log says, read with its rotated files, is recorded first. Where neither shows a finished run
/// and the backup folder holds more than update logs, nothing changes: the run ends with the
/// manual-restore ending and the reason. The recovery brings the old version back, or finishes
/// the clean-up where the new one was whole, and runs the start step when the installation is
/// whole. It appends to that log and says on the console how it ended.
bool recoverUnfinishedRun(const RunFolders& folders, const HeldFolder& installation,
                          const RunSettings& settings, RunRecord& record);

/// What the unpacking asks of the archive and the extraction folder it has just made, before it
/// writes the first member: a failure refuses the unpacking.
using BeforeUnpacking = std::function<platform::Status(const archive::zip::Archive& archive,
                                                       const platform::fs::Folder& extraction)>;

/// Unpacks every member of the archive open as `package`, read through that open alone, below
/// `extractPath`, which it makes before the first member with the permissions of the folder
/// `like` (anything standing there fails it): an archive without members leaves no folder.
/// `before` (where given) is asked once the folder is made: its failure is the unpacking's, with
/// the folder removed again (or the failure says that it remains). Gives the extraction folder,
/// held as it was made; nothing for an archive without members. `workers` as for
/// archive::zip::extractAll: 0 for one thread per core, 1 for archive order on this thread.
platform::Result<std::optional<platform::fs::Folder>> extractPackage(
    platform::fs::InputFile package, const std::string& extractPath, const std::string& like,
    unsigned workers = 0, const BeforeUnpacking& before = {});

/// A folder of the run as the room check measured it: its path as the run names it, its volume
/// (platform::fs::FileIdentity::volume) and the room there.
struct MeasuredFolder {
    std::string path;
    std::uint64_t volume = 0;
    platform::fs::VolumeRoom room;
};

/// What the run writes before the server is stopped (the package unpacked) and while it is
/// stopped (the old version's copies), where: the room check's question.
struct RoomNeeded {
    MeasuredFolder extraction;
    std::vector<std::uint64_t> package;  // each member's size
    // Where the installation is on another volume than the backup folder, the backup step copies
    // it there: the backup folder, and the size of each entry below the installation that moves
    // (all but the updater). Nothing where the backup step renames.
    std::optional<MeasuredFolder> backup;
    std::vector<std::uint64_t> installation;
};

/// The failure that refuses the unpacking when a volume has less room than `needed` puts there:
/// the extraction folder's volume for the package's members, the backup folder's for the
/// installation's copies, one volume for both where the two folders share it. Its text names
/// the volume, the bytes needed and the bytes free. An entry takes its size rounded up to the
/// volume's allocation unit, and one unit at least (a folder, an empty file: its entry takes room
/// too); a name stored twice counts for each member, and a folder that no member names counts
/// nothing. Nothing when everything fits.
std::optional<platform::Failure> roomShortage(const RoomNeeded& needed);

/// A folder can't be renamed on Windows while a file below it is open without delete sharing, and
/// real-time scanners open each file that the unpacking has just closed. Waits, while the server
/// still runs, until each entry of the held extraction folder can be renamed, so that the swap's
/// moves with the server stopped don't meet them: each is renamed to a name beside it and back,
/// within the folder's handle. A rename that fails for a cause that passes by itself is logged
/// with what it waits for, then tried again with the seam's waits until it succeeds or the
/// settings' limit is spent, one limit for all the entries. Goes on when the limit is reached, or
/// when a rename fails for another cause, as the swap would meet it too. Returns false, the
/// failure logged, only when an entry renamed away can't get its name back: the run then ends
/// before the server is stopped.
bool settleNewVersion(const platform::fs::Folder& extraction, const RunSettings& settings,
                      const platform::fs::PartNames& parts, update::UpdateLog& log);

/// The line that logs the unpacking of the package at `archivePath`: "解压新版本升级包", that path,
/// "到 ", the extraction folder and " ... ...".
std::string unpackLine(const RunFolders& folders, const std::string& archivePath);

/// The package's path in a line that unpackLine wrote with `folders`, a file of the package
/// folder; empty when `line` is no such line.
std::string unpackedArchive(const RunFolders& folders, const std::string& line);

/// The record of the package `name` open as `file`: its size and identity there, and the trusted
/// `comment` of its signature ("" for none).
platform::Result<record::Package> packageRecord(const platform::fs::InputFile& file,
                                                const std::string& name,
                                                const std::string& comment);

/// Records that the run ends before the server is stopped; a failure is logged.
void endBeforeStop(StartedRun& run);

/// Finds the one upgrade package and unpacks it into the extraction folder, and lets the new
/// version settle, recording the package, the extraction folder and the new version's names.
/// Before the first member is written, the room check (roomShortage()) may refuse the unpacking;
/// a volume or an installation that can't be measured is logged, and the unpacking goes on
/// unchecked. Gives the new version, or nothing when the run ends (its ending recorded).
std::optional<NewVersion> takePackage(StartedRun& run, const RunSettings& settings);

/// Stops the server, backs the old version up, moves the new one in (rolling back on failure),
/// cleans up and starts the service, recording each step before it begins.
void swapInstallation(StartedRun& run, NewVersion newVersion, const RunSettings& settings);

// Steps of the swap that the recovery of an interrupted run takes as well.

/// The run's folders as a step holds them, where the parts of moves by copy are looked for:
/// `extraction` none where the step no longer holds that folder, and nothing moves from or to it.
struct HeldFolders {
    const HeldFolder& installation;
    const HeldFolder& backup;
    const HeldFolder* extraction;
};

/// The parts of moves by copy that a run and its recoveries can have left: those named with
/// their attempts' tags for the entries they move, the old version's and the new one's top-level
/// names. Nothing else, whatever its name, is a part.
struct OwnParts {
    std::vector<platform::fs::PartNames> names;
    std::vector<std::string> entries;
};

/// Whether the installation's entry `name` is the updater's own executable, which stays in the
/// installation: "update.exe", compared as the file system compares names.
bool isUpdater(const std::string& name);

/// Finishes the moves by copy that `own` names and that were left unfinished in the folders: a
/// copy beside whose source a leftover stands (in the installation for a copy in the backup or
/// extraction folder, in either of those for a copy in the installation) is whole and takes the
/// entry's name, waiting for a program that holds it as Folder::finishCopy() waits; any other copy
/// is removed, its source being whole. Logs each failure.
struct CopiesLeft {
    bool wholeFinished = true;   // every whole copy has its entry's name
    bool partialRemoved = true;  // every other copy is gone
};
/// finishCopies(); neither is when one of the folders can't be listed.
CopiesLeft finishCopies(const HeldFolders& held, const OwnParts& own, update::UpdateLog& log);

/// Removes the leftovers of the moves by copy that `own` names whose copies have the entries'
/// names, logging each failure (of the listings too); returns whether all are gone. A leftover
/// whose copy has not yet taken its name stays: it is the entry's whole source until
/// finishCopies().
bool removeLeftovers(const HeldFolders& held, const OwnParts& own, update::UpdateLog& log);

/// The backup step's line for the entry `name` moved: "移动", the entry's path in the
/// installation folder, " 到目录 " and the backup folder, both as `folders` holds them.
std::string moveLine(const RunFolders& folders, const std::string& name);

/// The name of the entry in a line that moveLine wrote with `folders`; empty when `line` is no
/// such line.
std::string movedName(const RunFolders& folders, const std::string& line);

/// Records the parts of moves by copy that stand in the installation as the run ends: the
/// leftovers and copies of `own` that it could not remove (another program holds them), and those
/// that earlier runs recorded and that still stand, for the next run to remove.
void recordLeftovers(const HeldFolder& installation, const OwnParts& own, RunRecord& record,
                     update::UpdateLog& log);

/// Removes from the held installation the parts that earlier runs recorded, and records those that
/// still stand. Runs before the update log is open: nothing is said of them.
void removeRecordedLeftovers(const HeldFolder& installation, RunRecord& record);

/// Records that the run reaches `step`, made durable where `durable`. A step that can't be
/// recorded goes on all the same, its failure logged: the next run tells from the folders what it
/// did.
void recordStep(RunRecord& record, record::Step step, bool durable, update::UpdateLog& log);

/// The stop step: records it, logs "停止后台运行服务... ...", runs the kill command and waits until
/// no server process is left, for at most the settings' limit; a server still running then is
/// logged.
void stopServer(const RunSettings& settings, RunRecord& record, update::UpdateLog& log);

/// The start step: records it, logs "启动后台运行服务... ..." and runs the start command, then waits
/// while the service reports that it is starting. A command that can't be run, or that ends with
/// an exit status other than 0 (a service disabled, missing or refused stays stopped), is logged
/// after that line, then a service that did not reach RUNNING, before the line that ends the run.
/// Nothing is undone for either: the operator decides.
void startServer(const RunSettings& settings, RunRecord& record, update::UpdateLog& log);

/// Moves each named entry from `from` into `to`, its parts named by `parts`, carrying on past an
/// entry that can't move; logs the failure of each such entry and returns whether all moved. With
/// a folder that could not be opened, logs that failure instead, unless there is nothing to move.
bool moveAll(const std::vector<std::string>& names, const HeldFolder& from, const HeldFolder& to,
             const platform::fs::PartNames& parts, update::UpdateLog& log);

/// What a rollback moves back with its own parts' names, and what it looks for of every
/// attempt's.
struct RollBack {
    const RunFolders& folders;
    const HeldFolders& held;
    const OwnParts& own;
    const platform::fs::PartNames& parts;
};

/// The rollback's end: moves the `backedUp` entries from the backup folder into the installation
/// folder and removes the leftovers of moves by copy. When they and all before them (`whole`)
/// moved, and no copy of a failed move is left for the next run to finish, runs the start step
/// (its line last: later runs of earlier builds read it as the end of a run that needs no
/// recovery) and records the rollback's ending; otherwise logs that the rollback is incomplete,
/// and the record keeps the run unfinished. Returns whether the old version is whole.
bool endRollBack(const RollBack& rollBack, const RunSettings& settings, RunRecord& record,
                 const std::vector<std::string>& backedUp, bool whole, update::UpdateLog& log);

/// Removes the leftovers of moves by copy in the folders `held`, then each of the `temporary`
/// folders that the run holds (the extraction folder that it made, the package folder that it took
/// the package from) as removeFolder() removes a held folder: nothing that another folder put at
/// its path holds is touched. Logs each failure with the clean-up's failure line.
void removeTemporaryFolders(const HeldFolders& held, const OwnParts& own,
                            const std::vector<HeldFolder*>& temporary, update::UpdateLog& log);

}  // namespace update
