#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>

#include "archive/zip_extract.hpp"
#include "common/common.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/retry.hpp"
#include "update/phases.hpp"
#include "update/signature_check.hpp"

namespace update {
namespace fs = platform::fs;
namespace path = platform::path;
using platform::Status;

namespace {

// Appended to an entry's name, with the run's tag, while the new version settles.
const std::string settlingSuffix = ".update-settling-";
const std::string unpackLineStart = "解压新版本升级包";
const std::string unpackLineMiddle = "到 ";
const std::string unpackLineEnd = " ... ...";

/// The package folder holds no single archive: it is removed if empty, and the run ends.
void endWithoutPackage(const RunFolders& folders, update::UpdateLog& log) {
    if (Status pruned = fs::pruneUpwards(folders.newVersionPath); !pruned.ok())
        log.info(pruned.failure());
    log.info(noPackageLine);
}

/// `refusal` of the unpacking, once the extraction folder that it made, still empty, has gone
/// again; where it can't, the refusal says so, and the next run removes it as a stale one.
platform::Failure removedAgain(const platform::Failure& refusal, fs::Folder folder) {
    if (Status removed = fs::removeFolder(std::move(folder)); !removed.ok())
        return platform::withNote(refusal, "; " + removed.failure().text);
    return refusal;
}

platform::Result<std::optional<fs::Folder>> extractArchive(fs::InputFile package,
                                                           const std::string& extractPath,
                                                           const std::string& like,
                                                           unsigned workers,
                                                           const BeforeUnpacking& before) {
    auto archive = archive::zip::Archive::open(std::move(package));
    if (!archive.ok()) return archive.failure();
    // The extraction folder comes before the first member: an archive without members leaves none.
    if (archive.value().memberNames().empty()) return std::optional<fs::Folder>();
    // Made here, never taken as found: what the swap moves in is only what this made.
    auto folder = fs::makeFolderLike(extractPath, like);
    if (!folder.ok()) return folder.failure();
    if (before) {
        if (Status allowed = before(archive.value(), folder.value()); !allowed.ok())
            return removedAgain(allowed.failure(), std::move(folder.value()));
    }
    if (Status extracted = archive::zip::extractAll(archive.value(), folder.value(), workers);
        !extracted.ok())
        return extracted.failure();
    archive.value().close();
    return std::optional<fs::Folder>(std::move(folder.value()));
}

std::uint64_t saturatingSum(std::uint64_t one, std::uint64_t other) {
    return other > UINT64_MAX - one ? UINT64_MAX : one + other;
}

/// The room that entries of `sizes` bytes take on a volume whose allocation unit is `unit`, as
/// roomShortage() counts it; as much as 64 bits hold, at most.
std::uint64_t roomTaken(const std::vector<std::uint64_t>& sizes, std::uint64_t unit) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) {
        const std::uint64_t units = std::max<std::uint64_t>(size / unit + (size % unit != 0), 1);
        total = saturatingSum(total, units > UINT64_MAX / unit ? UINT64_MAX : units * unit);
    }
    return total;
}

/// The refusal where `needed` bytes, for `purpose`, don't fit on the volume of `folder`.
std::optional<platform::Failure> tooLittleRoom(const MeasuredFolder& folder, std::uint64_t needed,
                                               const std::string& purpose) {
    if (needed <= folder.room.free) return std::nullopt;
    const std::string& root = folder.room.mountedAt;
    return platform::Failure{
        std::errc::no_space_on_device,
        "too little room on the volume " + (root.empty() ? "" : platform::quoted(root) + " ") +
            "of " + platform::quoted(folder.path) + ": " + std::to_string(needed) +
            " bytes needed" + purpose + ", " + std::to_string(folder.room.free) + " bytes free"};
}

}  // namespace

platform::Result<std::optional<fs::Folder>> extractPackage(fs::InputFile package,
                                                           const std::string& extractPath,
                                                           const std::string& like,
                                                           unsigned workers,
                                                           const BeforeUnpacking& before) {
    // What an archive's names take grows with them: memory that runs out fails the archive.
    std::string archivePath;
    try {
        archivePath = package.path();
        return extractArchive(std::move(package), extractPath, like, workers, before);
    } catch (const std::bad_alloc&) {
        return platform::outOfMemory("unpack " + platform::quoted(archivePath));
    }
}

std::optional<platform::Failure> roomShortage(const RoomNeeded& needed) {
    const std::uint64_t package = roomTaken(needed.package, needed.extraction.room.unit);
    const std::string unpacking = " to unpack the package";
    if (!needed.backup) return tooLittleRoom(needed.extraction, package, unpacking);
    const MeasuredFolder& backup = *needed.backup;
    const std::uint64_t copies = roomTaken(needed.installation, backup.room.unit);
    const std::string copying = " to copy the installation into " + platform::quoted(backup.path);
    if (backup.volume == needed.extraction.volume)
        return tooLittleRoom(needed.extraction, saturatingSum(package, copies),
                             ", " + std::to_string(package) + unpacking + " and " +
                                 std::to_string(copies) + copying);
    if (auto refusal = tooLittleRoom(needed.extraction, package, unpacking)) return refusal;
    return tooLittleRoom(backup, copies, copying);
}

namespace {

platform::Result<MeasuredFolder> measured(const fs::Folder& folder) {
    const auto identity = folder.identity();
    if (!identity.ok()) return identity.failure();
    const auto room = folder.room();
    if (!room.ok()) return room.failure();
    return MeasuredFolder{folder.path(), identity.value().volume, room.value()};
}

/// What the unpacking into `extraction` and the backup step will write, where.
platform::Result<RoomNeeded> roomNeeded(const archive::zip::Archive& archive,
                                        const fs::Folder& extraction, const StartedRun& run) {
    auto extractionMeasured = measured(extraction);
    if (!extractionMeasured.ok()) return extractionMeasured.failure();
    RoomNeeded needed{std::move(extractionMeasured.value()), {}, std::nullopt, {}};
    const std::size_t members = archive.memberNames().size();
    needed.package.reserve(members);
    for (std::size_t index = 0; index < members; ++index)
        needed.package.push_back(archive.memberSize(index));
    // A folder that start-up could not hold fails the step that needs it, which says why.
    const record::Installation* installation = run.record.currentInstallation();
    if (!run.installation.ok() || !run.backup.ok() || !installation) return needed;
    auto backup = measured(run.backup.value());
    if (!backup.ok()) return backup.failure();
    if (backup.value().volume == installation->identity.volume) return needed;
    needed.backup = std::move(backup.value());
    if (Status walked = run.installation.value().eachSize(
            isUpdater, [&needed](std::uint64_t size) { needed.installation.push_back(size); });
        !walked.ok())
        return walked.failure();
    return needed;
}

/// The room check, before the first member of `archive` is written into `extraction`: too
/// little room refuses the unpacking. A folder or volume that can't be measured leaves the
/// unpacking unchecked, to meet a full volume as it did before there was a check, with the
/// server still running: refusing instead would keep every upgrade from a volume that the OS
/// can't measure.
Status checkRoom(const archive::zip::Archive& archive, const fs::Folder& extraction,
                 StartedRun& run) {
    const auto needed = roomNeeded(archive, extraction, run);
    if (!needed.ok()) {
        run.log.info(platform::withNote(needed.failure(), "; the room is not checked"));
        return {};
    }
    if (auto refusal = roomShortage(needed.value())) return *refusal;
    return {};
}

/// Removes a stale extraction folder and unpacks the package, read through its open `package`,
/// into a fresh one, once the room check has let it.
platform::Result<std::optional<fs::Folder>> unpack(StartedRun& run, fs::InputFile package,
                                                   unsigned workers) {
    const RunFolders& folders = run.folders;
    if (Status removed = common::rmdir(folders.extractPath); !removed.ok())
        return removed.failure();
    run.log.info(unpackLine(folders, package.path()));
    return extractPackage(
        std::move(package), folders.extractPath, folders.currentVersionPath, workers,
        [&run](const archive::zip::Archive& archive, const fs::Folder& extraction) {
            return checkRoom(archive, extraction, run);
        });
}

}  // namespace

std::string unpackLine(const RunFolders& folders, const std::string& archivePath) {
    return unpackLineStart + archivePath + unpackLineMiddle + folders.extractPath + unpackLineEnd;
}

std::string unpackedArchive(const RunFolders& folders, const std::string& line) {
    const std::string name =
        textBetween(line, unpackLineStart + path::join(folders.newVersionPath, ""),
                    unpackLineMiddle + folders.extractPath + unpackLineEnd);
    const bool inFolder = name.find_first_of(path::separators()) == std::string::npos;
    return name.empty() || !inFolder ? "" : path::join(folders.newVersionPath, name);
}

platform::Result<record::Package> packageRecord(const fs::InputFile& file,
                                                const std::string& name,
                                                const std::string& comment) {
    const auto size = file.size();
    if (!size.ok()) return size.failure();
    const auto identity = file.identity();
    if (!identity.ok()) return identity.failure();
    return record::Package{name, size.value(), identity.value(), comment};
}

namespace {

/// The extraction folder's identity and top-level names, recorded: the new version's names.
platform::Result<std::vector<std::string>> recordExtraction(RunRecord& record,
                                                             const fs::Folder& folder) {
    const auto identity = folder.identity();
    if (!identity.ok()) return identity.failure();
    auto names = folder.list();
    if (!names.ok()) return names.failure();
    if (Status recorded =
            record.append(record::folder(record::Role::extraction, identity.value()), false);
        !recorded.ok())
        return recorded.failure();
    if (Status recorded = record.append(record::newVersion(names.value()), false); !recorded.ok())
        return recorded.failure();
    return names;
}

/// The extraction folder's top-level names as the new version, recorded with the folder.
std::optional<NewVersion> recordNewVersion(StartedRun& run, HeldFolder folder,
                                           const std::string& release, HeldFolder packageFolder) {
    std::vector<std::string> names;
    if (folder.ok()) {
        auto recorded = recordExtraction(run.record, folder.value());
        if (!recorded.ok()) {
            run.log.info(recorded.failure());
            run.log.info(unpackFailureLine);
            return std::nullopt;
        }
        names = std::move(recorded.value());
    }
    return NewVersion{std::move(folder), std::move(names), release, std::move(packageFolder)};
}

/// The release that a signed package must name on the run's installation, as start-up recorded
/// it by its identity.
platform::Result<ExpectedRelease> expectedRelease(const StartedRun& run,
                                                  const RunSettings& settings) {
    // Start-up found the installation: a folder that it couldn't hold can't be told to be one
    // whose release is unknown.
    if (!run.installation.ok()) return run.installation.failure();
    const record::Installation* installation = run.record.currentInstallation();
    return ExpectedRelease{settings.packageProduct, settings.packageChannel,
                           installation ? installation->release : ""};
}

/// The package `name` that discovery found, opened by its name in the held package folder once for
/// its record and its unpacking: as checkSignature() opens and checks it in a build with keys, as
/// it stands without. Logs why and the ending where it can't be had.
std::optional<HeldPackage> heldPackage(StartedRun& run, const HeldFolder& packageFolder,
                                       const std::string& name, const RunSettings& settings) {
    if (!packageFolder.ok()) {
        run.log.info(packageFolder.failure());
        run.log.info(unpackFailureLine);
        return std::nullopt;
    }
    if (!settings.packageKeys.empty())
        return checkSignature(packageFolder.value(), name, settings.packageKeys,
                              expectedRelease(run, settings), run.log);
    auto file = packageFolder.value().openFile(name);
    if (!file.ok()) {
        run.log.info(file.failure());
        run.log.info(unpackFailureLine);
        return std::nullopt;
    }
    return HeldPackage{std::move(file.value()), "", ""};
}

}  // namespace

void endBeforeStop(StartedRun& run) {
    if (Status ended = run.record.end(record::Ending::beforeStop); !ended.ok())
        run.log.info(ended.failure());
}

std::optional<NewVersion> takePackage(StartedRun& run, const RunSettings& settings) {
    const RunFolders& folders = run.folders;
    update::UpdateLog& log = run.log;
    const auto ended = [&run]() -> std::optional<NewVersion> {
        endBeforeStop(run);
        return std::nullopt;
    };
    const auto zipFileList = common::ergodic(folders.newVersionPath, settings.archiveKinds);
    if (!zipFileList.ok()) {
        log.info(zipFileList.failure());
        log.info(noPackageLine);
        return ended();
    }
    if (zipFileList.value().size() != 1) {
        endWithoutPackage(folders, log);
        return ended();
    }
    const std::string& packageName = zipFileList.value().front();
    // Held before the package is opened: the clean-up removes this folder and no other.
    HeldFolder packageFolder = fs::Folder::open(folders.newVersionPath);
    // The bytes checked are the bytes unpacked: the package stays open from its check to the end
    // of the unpacking, which reads through that open and never opens the package by its path.
    std::optional<HeldPackage> package = heldPackage(run, packageFolder, packageName, settings);
    if (!package) return ended();
    const std::string release = package->version;
    const auto packageFound = packageRecord(package->file, packageName, package->comment);
    Status recorded = packageFound.ok()
                          ? run.record.append(record::package(packageFound.value()), false)
                          : Status(packageFound.failure());
    auto unpacked = recorded.ok()
                        ? unpack(run, std::move(package->file), settings.extractionWorkers)
                        : platform::Result<std::optional<fs::Folder>>(recorded.failure());
    if (!unpacked.ok()) {
        log.info(unpacked.failure());
        log.info(unpackFailureLine);
        return ended();
    }
    if (unpacked.value() && !settleNewVersion(*unpacked.value(), settings, run.parts, log)) {
        log.info(unpackFailureLine);
        return ended();
    }
    // A package without members made no extraction folder: the swap meets whatever opening one
    // gives now, its absence when nothing has made one since; nothing of it is the run's.
    std::optional<NewVersion> newVersion =
        unpacked.value() ? recordNewVersion(run, HeldFolder(std::move(*unpacked.value())), release,
                                            std::move(packageFolder))
                         : NewVersion{fs::Folder::open(folders.extractPath), {}, release,
                                      std::move(packageFolder)};
    if (!newVersion) return ended();
    return newVersion;
}

bool settleNewVersion(const fs::Folder& extraction, const RunSettings& settings,
                      const fs::PartNames& parts, update::UpdateLog& log) {
    const auto names = extraction.list();
    if (!names.ok()) return true;  // the swap meets it and reports it
    platform::retry::Allowance settling(settings.newVersionSettleLimit);
    platform::retry::Allowance once(std::chrono::milliseconds{0});
    for (const std::string& name : names.value()) {
        const std::string away = name + settlingSuffix + parts.tag();
        Status renamed = extraction.rename(name, away, &once);
        if (!renamed.ok() && fs::isPassing(renamed.failure()) && settling.left().count() > 0) {
            log.info(platform::withNote(renamed.failure(),
                                        "; waiting for it to be let go, up to " +
                                            std::to_string(settling.left().count() / 1000) +
                                            " s in all"));
            renamed = extraction.rename(name, away, &settling);
        }
        if (!renamed.ok()) continue;
        if (Status back = extraction.rename(away, name); !back.ok()) {
            log.info(back.failure());
            return false;
        }
    }
    return true;
}

}  // namespace update
