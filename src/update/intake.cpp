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

const std::string noPackageMessage = "升级包文件夹下未找到升级包文件，升级失败！";
const std::string unpackFailureLine = "解压新版升级包失败请，稍后重试";
// Appended to an entry's name while the new version settles.
const std::string settlingSuffix = ".update-settling";
const std::string unpackLineStart = "解压新版本升级包";
const std::string unpackLineMiddle = "到 ";
const std::string unpackLineEnd = " ... ...";

/// The package folder holds no single archive: it is removed if empty, and the run ends.
void endWithoutPackage(const RunFolders& folders, update::UpdateLog& log) {
    if (Status pruned = fs::pruneUpwards(folders.newVersionPath); !pruned.ok())
        log.info(pruned.failure());
    log.info(noPackageMessage);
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

std::optional<HeldFolder> takePackage(const RunFolders& folders, const RunSettings& settings,
                                      update::UpdateLog& log) {
    const auto zipFileList = common::ergodic(folders.newVersionPath, settings.archiveKinds);
    if (!zipFileList.ok()) {
        log.info(zipFileList.failure());
        log.info(noPackageMessage);
        return std::nullopt;
    }
    if (zipFileList.value().size() != 1) {
        endWithoutPackage(folders, log);
        return std::nullopt;
    }
    const std::string& packageName = zipFileList.value().front();
    // A signed package stays open from its check to the end of the unpacking: on Windows no one
    // can change it in between.
    std::optional<fs::InputFile> heldPackage;
    if (!settings.packageKeys.empty()) {
        heldPackage = checkSignature(fs::join(folders.newVersionPath, packageName),
                                     settings.packageKeys, log);
        if (!heldPackage) return std::nullopt;
    }
    auto unpacked = unpack(folders, packageName, settings.extractionWorkers, log);
    if (!unpacked.ok()) {
        log.info(unpacked.failure());
        log.info(unpackFailureLine);
        return std::nullopt;
    }
    if (!settleNewVersion(folders, settings, log)) {
        log.info(unpackFailureLine);
        return std::nullopt;
    }
    if (unpacked.value()) return HeldFolder(std::move(*unpacked.value()));
    // A package without members made no extraction folder: the swap meets whatever opening one
    // gives now, its absence when nothing has made one since.
    return fs::Folder::open(folders.extractPath);
}

bool settleNewVersion(const RunFolders& folders, const RunSettings& settings,
                      update::UpdateLog& log) {
    const auto names = fs::listFolder(folders.extractPath);
    if (!names.ok()) return true;  // the swap meets it and reports it
    // Each rename spends the seam's whole budget of waits before it gives up.
    const std::chrono::milliseconds perRename = platform::retry::policy().budget;
    for (const std::string& name : names.value()) {
        const std::string entry = fs::join(folders.extractPath, name);
        const std::string away = entry + settlingSuffix;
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
