#pragma once

// The seam's operations on entries given by path, for tests: each opens the folders as themselves
// and goes through their handles, as the run does.
#include <string>

#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "scratch.hpp"

namespace testing_support {

/// Moves the entry `name` of `folder` into `destination`, from handle to handle.
inline platform::Status moveByHandle(const std::string& folder, const std::string& name,
                                     const std::string& destination,
                                     const platform::fs::PartNames& parts = testParts) {
    const auto from = platform::fs::Folder::open(folder);
    if (!from.ok()) return from.failure();
    const auto into = platform::fs::Folder::open(destination);
    if (!into.ok()) return into.failure();
    return from.value().moveEntry(name, into.value(), parts);
}

/// Removes the folder at `path` with all it holds (platform::fs::removeFolder()).
inline platform::Status removeTree(const std::string& path) {
    auto folder = platform::fs::Folder::open(path);
    if (!folder.ok()) return folder.failure();
    return platform::fs::removeFolder(std::move(folder.value()));
}

/// Removes the entry at `path` through its folder's handle.
inline platform::Status removeEntry(const std::string& path) {
    const platform::path::NameSplit split = platform::path::splitAtName(path);
    const auto held = platform::fs::Folder::open(std::string(split.folder));
    if (!held.ok()) return held.failure();
    return held.value().removeEntry(std::string(split.name));
}

/// Gives the whole copy of `name` in `folder` the entry's name.
inline platform::Status finishCopy(const std::string& folder, const std::string& name,
                                   const platform::fs::PartNames& parts = testParts) {
    const auto held = platform::fs::Folder::open(folder);
    if (!held.ok()) return held.failure();
    return held.value().finishCopy(name, parts);
}

}  // namespace testing_support
