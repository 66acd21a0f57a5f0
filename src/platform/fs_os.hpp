#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.hpp"

// The seam's own, never included above it: the sequences of the file-system operations that are
// the same on every OS, written once in fs_common.cpp, over the steps that each OS file
// (fs_posix.cpp, fs_win32.cpp) writes.
namespace platform::fs {

#ifdef _WIN32
/// The characters that end a path's components.
inline constexpr std::string_view separators = "\\/";
/// Whether a path can start with a drive's name ("C:"), which alone names the drive's current
/// folder.
inline constexpr bool drivesInPaths = true;
#else
inline constexpr std::string_view separators = "/";
inline constexpr bool drivesInPaths = false;
#endif

/// The enclosing folder by the text of `path`: cut at the last separator, separators at the end
/// and at the cut left out. Nothing for a path without a separator, one right below the root and,
/// on Windows, one right below a drive ("C:\x").
std::optional<std::string> enclosingFolder(std::string_view path);

/// The failure of `action` (a removal and its quoted path) where another entry took the place of
/// the one examined or listed there before it could be opened.
Failure replacedFailure(const std::string& action);

/// Whether a step that fails for a cause that passes by itself is tried again
/// (platform/retry.hpp).
enum class Waits { throughLocks, none };

/// Removes the empty folder `path`; fails with `remove "<path>"`.
Status removeEmptyFolder(const std::string& path, Waits waits);

/// The two entries of a move by copy.
enum class Side { source, copy };

/// A move of an entry where no rename reaches (into another volume): the entry is copied, then
/// the source removed. Each OS file writes the steps, over what it has examined of the entry;
/// moveByCopy() runs them in their order.
class CopyingMove {
  public:
    /// Copies the source to the target, where nothing stands yet: a folder with all it holds,
    /// links as links, files with their contents, each with its times and its mode or read-only
    /// flag. `made` turns true once the copy has made something at the target that a failure
    /// leaves to remove(Side::copy).
    virtual Status copy(bool& made) const = 0;
    /// Removes the source or the copy with all it holds, stopping at the first failure.
    virtual Status remove(Side side) const = 0;
    /// Copies back into the source every entry of the copy that a failed removal of the source
    /// took (entries still there stay as they are), and gives the folders back their times.
    virtual Status restoreSource() const = 0;

  protected:
    ~CopyingMove() = default;
};

/// Moves by copy from `source` to `target`, which name the two entries in failure texts. Whatever
/// fails, the source is left whole and the copy removed again, unless that repair fails as well:
/// the failure then says what remains.
Status moveByCopy(const CopyingMove& move, const std::string& source, const std::string& target);

/// Moves the entry `name` of the folder `folder` into `destination` where no rename reaches
/// (another volume), by the folders' paths: a folder that would move into itself or below itself
/// is refused, anything else copied and its source removed (moveByCopy()). The fallback of
/// Folder::moveEntry(), whose rename goes from handle to handle.
Status moveAcrossVolumes(const std::string& folder, const std::string& name,
                         const std::string& destination);

}  // namespace platform::fs
