#pragma once

#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

// Folder operations of the update run, and archive discovery.
namespace common {

/// The result text of noRecreateDstMv on any failure.
inline const std::string moveFailureText = "升级系统过程中遇到错误，即将进行回滚！";

/// Empties the folder at `path` by removing it with everything in it and making it anew; makes it
/// when nothing stands there. A failure of the removal or of the making ends it at once.
platform::Status recreate(const std::string& path);

/// recreate(path), the new folder made with the permissions of the folder `like` from its
/// creation on, and held from its creation on (platform::fs::makeFolderLike).
platform::Result<platform::fs::Folder> recreate(const std::string& path, const std::string& like);

/// Removes the folder at `path` with all it holds, when something stands there.
platform::Status rmdir(const std::string& path);

/// Moves every entry of `srcPath` whose name is not on `skipFile` (exact, case-sensitive) into
/// `dstPath`, in listing order, from one listing taken first, the parts of moves by copy named
/// with a tag of their own (platform::fs::PartNames::unique()). Stops at the first failure, which
/// it returns; moves done before it stay done.
platform::Status moveEntries(const std::string& srcPath, const std::string& dstPath,
                             const std::vector<std::string>& skipFile);

/// moveEntries with the result as text: "" on success, moveFailureText on any failure.
std::string noRecreateDstMv(const std::string& srcPath, const std::string& dstPath,
                            const std::vector<std::string>& skipFile);

/// Re-creates `dstPath`, then moves the entries as noRecreateDstMv does, whose result is dropped.
/// Only a failure of the re-creation is reported.
platform::Status mvdir(const std::string& srcPath, const std::string& dstPath,
                       const std::vector<std::string>& skipFile);

/// The names of the entries of `filePath` that end with one of `fileExtension` (case-sensitive,
/// no dot needed) and whose contents the content-type detector names with one of them. Trouble
/// with one entry is printed on the console and the entry left out; only a failure to list the
/// folder is returned. An empty `fileExtension` takes every entry untested.
platform::Result<std::vector<std::string>> ergodic(const std::string& filePath,
                                                   const std::vector<std::string>& fileExtension);

}  // namespace common
