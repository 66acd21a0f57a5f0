#include "common/common.hpp"

#include <algorithm>

#include "archive/content_type.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace common {
namespace fs = platform::fs;
using platform::Status;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool endsWithAny(const std::string& name, const std::vector<std::string>& endings) {
    return std::any_of(endings.begin(), endings.end(),
                       [&name](const std::string& ending) { return name.ends_with(ending); });
}

}  // namespace

Status recreate(const std::string& path) {
    if (Status removed = rmdir(path); !removed.ok()) return removed;
    return fs::makeFolder(path);
}

platform::Result<fs::Folder> recreate(const std::string& path, const std::string& like) {
    if (Status removed = rmdir(path); !removed.ok()) return removed.failure();
    return fs::makeFolderLike(path, like);
}

Status rmdir(const std::string& path) {
    if (!fs::exists(path)) return {};
    auto folder = fs::Folder::open(path);
    if (!folder.ok()) return folder.failure();
    return fs::removeFolder(std::move(folder.value()));
}

Status moveEntries(const std::string& srcPath, const std::string& dstPath,
                   const std::vector<std::string>& skipFile) {
    const auto source = fs::Folder::open(srcPath);
    if (!source.ok()) return source.failure();
    const auto destination = fs::Folder::open(dstPath);
    if (!destination.ok()) return destination.failure();
    const auto listing = source.value().list();
    if (!listing.ok()) return listing.failure();
    const auto parts = fs::PartNames::unique();
    if (!parts.ok()) return parts.failure();
    for (const std::string& name : listing.value()) {
        if (contains(skipFile, name)) continue;
        if (Status moved = source.value().moveEntry(name, destination.value(), parts.value());
            !moved.ok())
            return moved;
    }
    return {};
}

std::string noRecreateDstMv(const std::string& srcPath, const std::string& dstPath,
                            const std::vector<std::string>& skipFile) {
    return moveEntries(srcPath, dstPath, skipFile).ok() ? "" : moveFailureText;
}

Status mvdir(const std::string& srcPath, const std::string& dstPath,
             const std::vector<std::string>& skipFile) {
    if (Status recreated = recreate(dstPath); !recreated.ok()) return recreated;
    noRecreateDstMv(srcPath, dstPath, skipFile);
    return {};
}

platform::Result<std::vector<std::string>> ergodic(const std::string& filePath,
                                                   const std::vector<std::string>& fileExtension) {
    auto listing = fs::listFolder(filePath);
    if (!listing.ok()) return listing.failure();
    std::vector<std::string> file_list;
    for (const std::string& name : listing.value()) {
        if (fileExtension.empty()) {
            file_list.push_back(name);
            continue;
        }
        if (!endsWithAny(name, fileExtension)) continue;
        const auto kind = archive::detectContentType(filePath + "/" + name);
        if (!kind.ok()) {
            platform::printLine("遍历文件夹出错！");
            platform::printLine(kind.failure().text);
            continue;
        }
        if (kind.value() && contains(fileExtension, *kind.value())) file_list.push_back(name);
    }
    return file_list;
}

}  // namespace common
