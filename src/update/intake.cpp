#include <chrono>
#include <new>
#include <optional>

#include "archive/zip_extract.hpp"
#include "common/common.hpp"
#include "platform/fs.hpp"
#include "platform/retry.hpp"
#include "update/phases.hpp"
#include "update/signature_check.hpp"

namespace update {
namespace fs = platform::fs;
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

platform::Result<std::optional<fs::Folder>> extractArchive(const std::string& archivePath,
                                                           const std::string& extractPath,
                                                           const std::string& like,
                                                           unsigned workers) {
    auto archive = archive::zip::Archive::open(archivePath);
    if (!archive.ok()) return archive.failure();
    // The extraction folder comes before the first member: an archive without members leaves none.
    if (archive.value().memberNames().empty()) return std::optional<fs::Folder>();
    // Made here, never taken as found: what the swap moves in is only what this made.
    auto folder = fs::makeFolderLike(extractPath, like);
    if (!folder.ok()) return folder.failure();
    if (Status extracted = archive::zip::extractAll(archive.value(), folder.value(), workers);
        !extracted.ok())
        return extracted.failure();
    archive.value().close();
    return std::optional<fs::Folder>(std::move(folder.value()));
}

}  // namespace

platform::Result<std::optional<fs::Folder>> extractPackage(const std::string& archivePath,
                                                           const std::string& extractPath,
                                                           const std::string& like,
                                                           unsigned workers) {
    // What an archive's names take grows with them: memory that runs out fails the archive.
    try {
        return extractArchive(archivePath, extractPath, like, workers);
    } catch (const std::bad_alloc&) {
        return platform::outOfMemory("unpack " + platform::quoted(archivePath));
    }
}

namespace {

/// Removes a stale extraction folder and unpacks the package into a fresh one.
platform::Result<std::optional<fs::Folder>> unpack(const RunFolders& folders,
                                                   const std::string& packageName, unsigned workers,
                                                   update::UpdateLog& log) {
    if (Status removed = common::rmdir(folders.extractPath); !removed.ok())
        return removed.failure();
    const std::string archivePath = fs::join(folders.newVersionPath, packageName);
    log.info(unpackLine(folders, archivePath));
    return extractPackage(archivePath, folders.extractPath, folders.currentVersionPath, workers);
}

}  // namespace

std::string unpackLine(const RunFolders& folders, const std::string& archivePath) {
    return unpackLineStart + archivePath + unpackLineMiddle + folders.extractPath + unpackLineEnd;
}

std::string unpackedArchive(const RunFolders& folders, const std::string& line) {
    const std::string name =
        textBetween(line, unpackLineStart + fs::join(folders.newVersionPath, ""),
                    unpackLineMiddle + folders.extractPath + unpackLineEnd);
    const bool inFolder =
        name.find('/') == std::string::npos && name.find(fs::separator) == std::string::npos;
    return name.empty() || !inFolder ? "" : fs::join(folders.newVersionPath, name);
}

namespace {

/// The package as discovery found it, for the record: its size and identity from the open that
/// the check held, or from one of its own.
platform::Result<record::Package> packageOf(const std::string& path, const std::string& name,
                                            const std::optional<CheckedPackage>& checked) {
    std::optional<fs::InputFile> opened;
    if (!checked) {
        auto file = fs::InputFile::open(path);
        if (!file.ok()) return file.failure();
        opened = std::move(file.value());
    }
    const fs::InputFile& file = checked ? checked->file : *opened;
    const auto size = file.size();
    if (!size.ok()) return size.failure();
    const auto identity = file.identity();
    if (!identity.ok()) return identity.failure();
    return record::Package{name, size.value(), identity.value(), checked ? checked->comment : ""};
}

/// The extraction folder's top-level names as the new version, recorded with the folder.
std::optional<NewVersion> recordNewVersion(StartedRun& run, HeldFolder folder,
                                           const std::string& release) {
    std::vector<std::string> names;
    if (folder.ok()) {
        const auto identity = folder.value().identity();
        const auto listing = folder.value().list();
        Status recorded = identity.ok() ? Status() : Status(identity.failure());
        if (recorded.ok() && !listing.ok()) recorded = listing.failure();
        if (recorded.ok())
            recorded = run.record.append(
                record::folder(record::Role::extraction, identity.value()), false);
        if (recorded.ok()) {
            names = listing.value();
            recorded = run.record.append(record::newVersion(names), false);
        }
        if (!recorded.ok()) {
            run.log.info(recorded.failure());
            run.log.info(unpackFailureLine);
            return std::nullopt;
        }
    }
    return NewVersion{std::move(folder), std::move(names), release};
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
    const std::string packagePath = fs::join(folders.newVersionPath, packageName);
    // A signed package stays open from its check to the end of the unpacking: on Windows no one
    // can change it in between.
    std::optional<CheckedPackage> checked;
    if (!settings.packageKeys.empty()) {
        checked = checkSignature(packagePath, settings.packageKeys, log);
        if (!checked) return ended();
    }
    const auto package = packageOf(packagePath, packageName, checked);
    Status recorded = package.ok() ? run.record.append(record::package(package.value()), false)
                                   : Status(package.failure());
    auto unpacked = recorded.ok()
                        ? unpack(folders, packageName, settings.extractionWorkers, log)
                        : platform::Result<std::optional<fs::Folder>>(recorded.failure());
    if (!unpacked.ok()) {
        log.info(unpacked.failure());
        log.info(unpackFailureLine);
        return ended();
    }
    if (!settleNewVersion(folders, settings, run.parts, log)) {
        log.info(unpackFailureLine);
        return ended();
    }
    const std::string release = checked ? checked->comment : "";
    // A package without members made no extraction folder: the swap meets whatever opening one
    // gives now, its absence when nothing has made one since; nothing of it is the run's.
    std::optional<NewVersion> newVersion =
        unpacked.value() ? recordNewVersion(run, HeldFolder(std::move(*unpacked.value())), release)
                         : NewVersion{fs::Folder::open(folders.extractPath), {}, release};
    if (!newVersion) return ended();
    return newVersion;
}

bool settleNewVersion(const RunFolders& folders, const RunSettings& settings,
                      const fs::PartNames& parts, update::UpdateLog& log) {
    const auto names = fs::listFolder(folders.extractPath);
    if (!names.ok()) return true;  // the swap meets it and reports it
    // Each rename spends the seam's whole budget of waits before it gives up.
    const std::chrono::milliseconds perRename = platform::retry::policy().budget;
    for (const std::string& name : names.value()) {
        const std::string entry = fs::join(folders.extractPath, name);
        const std::string away = entry + settlingSuffix + parts.tag();
        Status renamed = fs::renameFile(entry, away);
        for (std::chrono::milliseconds waited = perRename;
             !renamed.ok() && fs::isPassing(renamed.failure()) &&
             waited < settings.newVersionSettleLimit;
             waited += perRename) {
            renamed = fs::renameFile(entry, away);
        }
        if (!renamed.ok()) continue;
        if (Status back = fs::renameFile(away, entry); !back.ok()) {
            log.info(back.failure());
            return false;
        }
    }
    return true;
}

}  // namespace update
