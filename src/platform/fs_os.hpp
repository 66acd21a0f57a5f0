#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

// The seam's own, never included above it: the sequences of the file-system operations that are
// the same on every OS, written once in fs_common.cpp, over the steps that each OS file
// (fs_posix.cpp, fs_win32.cpp) writes.
namespace platform::fs {

/// The failure of `action` (a removal and its quoted path) where another entry took the place of
/// the one examined or listed there before it could be opened.
Failure replacedFailure(const std::string& action);

/// The failure of `action` (the removal of a held folder by its name, and its quoted path) where
/// another folder stands at that name now.
Failure anotherFolderFailure(const std::string& action);

/// Whether a step that fails for a cause that passes by itself is tried again
/// (platform/retry.hpp).
enum class Waits { throughLocks, none };

/// Removes the empty folder `path`; fails with `remove "<path>"`.
Status removeEmptyFolder(const std::string& path, Waits waits);

/// A move of an entry where no rename reaches (into another volume): each OS file writes the copy,
/// over what it has examined of the entry; moveByCopy() runs the steps around it.
class CopyingMove {
  public:
    /// Copies the source to the destination under the copying name of its parts, where nothing stands
    /// yet: a folder with all it holds, links as links, files with their contents, each with its
    /// times and its mode or read-only flag. `made` turns true once the copy has made something
    /// there that a failure leaves to remove.
    virtual Status copy(bool& made) const = 0;

  protected:
    ~CopyingMove() = default;
};

/// Moves the entry `name` of `from` into `into` by copy, as Folder::moveEntry() says, every step
/// through the two folders' handles: the copy made by `move` in `into` under parts.copying(name),
/// the source renamed aside in `from` under parts.leftover(name) once the copy is whole, the copy
/// given the entry's name (Folder::finishCopy()), the leftover removed (Folder::removeEntry()).
Status moveByCopy(const CopyingMove& move, const Folder& from, const std::string& name,
                  const Folder& into, const PartNames& parts);

/// Moves the entry `name` of `from` into `into` where no rename reaches (another volume): a
/// folder that would move into itself or below itself is refused, a namesake in `into` fails it,
/// anything else is moved by copy (moveByCopy()). Each OS file writes it; the fallback of
/// Folder::moveEntry(), whose rename goes from handle to handle.
Status moveAcrossVolumes(const Folder& from, const std::string& name, const Folder& into,
                         const PartNames& parts);

/// An entry of a folder as a walk of sizes (Folder::eachSize()) meets it: its name, its size (a
/// file's length, 0 for anything else), and whether it is a folder to go into (never a link).
struct SizedEntry {
    std::string name;
    std::uint64_t size = 0;
    bool folder = false;
};

/// A folder that a walk of sizes has opened, and its entries.
struct SizedFolder {
    OsHandle handle;
    std::vector<SizedEntry> entries;
};

/// Opens the folder `name` of the folder open at `at` as itself (the empty name: that folder, by a
/// handle of its own) and lists its entries with their sizes, each operation counted as
/// fault::Kind::Room; `path` names it in failure texts.
Result<SizedFolder> openSized(std::intptr_t at, const std::string& name, const std::string& path);

/// A number from the OS's random generator.
Result<std::uint64_t> randomNumber();

}  // namespace platform::fs
