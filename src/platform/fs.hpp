#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fault.hpp"

// The file-system operations of the update run. Paths are UTF-8 text, used as the caller passes
// them; the Windows layer widens them to UTF-16 itself. Every failure carries the operation, the
// path and the OS's own description.
namespace platform::fs {

/// The separator with which the run joins a folder and an entry name.
#ifdef _WIN32
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

/// folder + separator + name, a plain join of text.
std::string join(std::string_view folder, std::string_view name);

/// True when a file, a folder or a link stands at `path`; false when nothing does or when the
/// path can't be examined.
bool exists(const std::string& path);

/// True when a folder (not a link to one) stands at `path`.
bool isFolder(const std::string& path);

/// The names of the folder's immediate entries, hidden ones included, in the file system's
/// order. Fails when the path is missing, names a file or can't be read.
Result<std::vector<std::string>> listFolder(const std::string& path);

/// Makes exactly one folder. Fails when the parent is missing or something stands at `path`.
Status makeFolder(const std::string& path);

/// Makes the folder and any missing enclosing folders; an existing folder is no failure.
Status makeFolders(const std::string& path);

/// Removes the folder with all it holds, depth first in listing order, the folder itself last.
/// Links are removed as links and never followed. Stops at the first entry that can't be
/// removed. A path that names a file fails with nothing removed.
Status removeTree(const std::string& path);

/// Moves the entry `folder` + separator + `name` into `destination`, where it keeps its name.
/// Fails with nothing changed when that name already stands in the destination (compared as the
/// file system compares names), or when a folder would move into itself or below itself. When a
/// rename is impossible (another volume), the entry is copied, keeping times, the read-only flag
/// and links, and the source removed. A failed move changes nothing: a partial copy is removed,
/// and a source that could not be removed completely is made whole again from the copy. Only if
/// that repair fails too are both left in place, and the failure says so.
Status moveInto(const std::string& folder, const std::string& name, const std::string& destination);

/// Removes the empty folder `path`, then each enclosing folder (by the text of the path) that is
/// left empty, stopping silently at the first that can't be removed. Fails only when `path`
/// itself can't be removed; never removes a file or a folder that holds anything.
Status pruneUpwards(const std::string& path);

/// Removes one file or link. `kind` is what the operation counts as for fault injection.
Status removeFile(const std::string& path, fault::Kind kind = fault::Kind::Change);

/// Renames a file; fails when something already stands at `to`.
Status renameFile(const std::string& from, const std::string& to,
                  fault::Kind kind = fault::Kind::Change);

/// The size in bytes of the file at `path`.
Result<std::uint64_t> fileSize(const std::string& path, fault::Kind kind = fault::Kind::Inspect);

/// The whole contents of the file at `path`.
Result<std::string> readFile(const std::string& path, fault::Kind kind = fault::Kind::Inspect);

/// The text under which the file system compares two names or paths: the text itself on POSIX; on
/// Windows upper-cased as NTFS folds letter case, so that "a" and "A" give the same key.
std::string nameKey(std::string_view name);

/// A file opened for reading only.
class InputFile {
  public:
    /// Opens the file at `path`; a folder fails here or at the first read. `kind` is what its
    /// operations count as for fault injection.
    static Result<InputFile> open(const std::string& path, fault::Kind kind = fault::Kind::Inspect);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    const std::string& path() const { return path_; }
    /// The file's size in bytes.
    Result<std::uint64_t> size() const;
    /// Reads up to `count` bytes from where the last read() ended: fewer only at the end.
    Result<std::size_t> read(char* buffer, std::size_t count);
    /// Reads up to `count` bytes at `offset`: fewer only at the end. Not to be mixed with read(),
    /// whose place it may move; one thread at a time.
    Result<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t count) const;

  private:
    InputFile(std::string path, std::intptr_t handle, fault::Kind kind)
        : path_(std::move(path)), handle_(handle), kind_(kind) {}

    std::string path_;
    std::intptr_t handle_;  // a file descriptor on POSIX, a HANDLE on Windows; -1 when closed
    fault::Kind kind_;
};

/// A file opened for writing, unbuffered: every write() goes to the OS at once.
class OutputFile {
  public:
    enum class Mode { Append, Replace };

    /// Opens (creating it when missing) the file at `path`. Replace empties an existing file.
    /// `kind` is what its operations count as for fault injection.
    static Result<OutputFile> open(const std::string& path, Mode mode,
                                   fault::Kind kind = fault::Kind::Change);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    /// Writes all of `data`.
    Status write(std::string_view data);
    /// Closes the file; a failure to close (a delayed write error) is reported.
    Status close();

  private:
    OutputFile(std::string path, std::intptr_t handle, fault::Kind kind)
        : path_(std::move(path)), handle_(handle), kind_(kind) {}

    std::string path_;
    std::intptr_t handle_;  // a file descriptor on POSIX, a HANDLE on Windows; -1 when closed
    fault::Kind kind_;
};

}  // namespace platform::fs
