#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_reader.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace archive::zip {

using platform::Failure;
using platform::Result;
using platform::Status;

/// Where a member lands below the extraction folder: its path components after the extraction
/// rules (nothing that could climb out, no drive or UNC prefix, no character Windows forbids),
/// and whether the member is a folder.
struct MemberPath {
    std::vector<std::string> components;
    bool isFolder = false;
};

/// Applies the extraction rules to a decoded member name.
MemberPath memberPath(std::string_view name);

/// The most threads that extractAll() starts when it chooses their count. On 15 cores every
/// package of bench/ still gained up to the last core (the typical package 20 % from 8 to 15).
inline constexpr unsigned mostWorkers = 16;

/// Extracts every member of `archive` below `folder`, leaving what extracting them one by one in
/// archive order leaves: a folder member makes its folder, a file member makes its missing
/// enclosing folders and writes its file, a name stored twice ends with the last contents. Each
/// folder is made once and then used through its handle, and each file is made through its
/// folder's handle (Folder::makeFolder, Folder::createFile): no link below `folder` is followed,
/// and one found there fails the member that needs it. A folder's handle is closed once every
/// folder and file in it is made. `workers` threads make the folders and write the files, each
/// with its own reader of the archive: 0 for one per core, at most mostWorkers; 1 extracts every
/// member on the calling thread, in archive order. What the extraction holds in memory grows
/// with the members' names, whatever their depth.
///
/// On a failure every member before the failing one is finished, and what was written stays; the
/// failure returned is that of the earliest failing member in archive order, whatever the
/// threads' timing. No member after it is begun once its failure is met; with several workers,
/// members after it that other threads began before then (a small file after a large member
/// whose CRC-32 fails at its end) are finished too.
Status extractAll(Archive& archive, const platform::fs::Folder& folder, unsigned workers);

}  // namespace archive::zip
