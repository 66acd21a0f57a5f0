#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fault.hpp"
#include "platform/retry.hpp"

// The file-system operations of the update run. Paths are UTF-8 text, used as the caller passes
// them; the Windows layer widens them to UTF-16 itself. Every failure carries the operation, the
// path and the OS's own description.
namespace platform::fs {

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

/// The names that a move across volumes gives its parts beside the entry: its copy in the
/// destination folder, until it is whole and takes the entry's name (copying()), and the source
/// once its copy is whole, until it is removed (leftover()). Each carries the tag of the run that
/// moves, which nobody can have given an entry before that run made it up, so that a name of this
/// form proves nothing by itself: a run knows its parts by its own tag, and by the entries it
/// moved. The empty tag gives the names that runs of earlier builds gave their parts.
class PartNames {
  public:
    explicit PartNames(std::string tag) : tag_(std::move(tag)) {}
    /// Names with a tag of 16 random hexadecimal digits from the OS's generator.
    static Result<PartNames> unique();

    const std::string& tag() const { return tag_; }
    std::string copying(std::string_view name) const;
    std::string leftover(std::string_view name) const;

    enum class Kind { copy, leftover };
    struct Part {
        std::string name;  // the moved entry's
        Kind kind = Kind::copy;
    };
    /// What a name of copying() or leftover() form stands for; nothing for any other name.
    /// Compared as the file system compares names.
    std::optional<Part> partOf(std::string_view name) const;

  private:
    std::string suffix(std::string_view part) const;

    std::string tag_;
};

/// Removes the empty folder `path`, then each enclosing folder (by the text of the path) that is
/// left empty, stopping silently at the first that can't be removed. Fails only when `path`
/// itself can't be removed; never removes a file or a folder that holds anything.
Status pruneUpwards(const std::string& path);

/// Whether a failed move, rename or removal has a cause that passes by itself: another program
/// (a scanner, an indexer) holding an entry for a moment. Windows: a sharing or lock violation, or
/// access denied; POSIX: EBUSY.
bool isPassing(const Failure& failure);

/// Removes one file or link. `kind` is what the operation counts as for fault injection.
Status removeFile(const std::string& path, fault::Kind kind = fault::Kind::Change);

/// Renames a file; fails when something already stands at `to`.
Status renameFile(const std::string& from, const std::string& to,
                  fault::Kind kind = fault::Kind::Change);

/// The size in bytes of the file at `path`.
Result<std::uint64_t> fileSize(const std::string& path, fault::Kind kind = fault::Kind::Inspect);

/// The failure of `action` (the operation and its quoted path) that met a link, a junction or
/// another reparse point where the seam follows none.
Failure linkFailure(const std::string& action);

/// The text under which the file system compares two names or paths: the text itself on POSIX; on
/// Windows upper-cased as NTFS folds letter case, so that "a" and "A" give the same key.
std::string nameKey(std::string_view name);

/// What tells one file or folder from every other while it exists: its volume (device) and its
/// number there (inode; file index).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity& one, const FileIdentity& other) {
        return one.volume == other.volume && one.file == other.file;
    }
};

/// What the OS gives for an open file or folder, a file descriptor (POSIX) or a HANDLE (Windows),
/// and the value that stands for none: -1, or INVALID_HANDLE_VALUE (which NtCreateFile never
/// gives).
#ifdef _WIN32
using NativeHandle = void*;
inline const NativeHandle noHandle = reinterpret_cast<NativeHandle>(std::intptr_t{-1});
#else
using NativeHandle = int;
inline const NativeHandle noHandle = -1;
#endif

/// The one owner of an open file, folder or other kernel handle, closed when it goes.
class OsHandle {
  public:
    OsHandle() = default;
    explicit OsHandle(NativeHandle value) : value_(value) {}
    OsHandle(OsHandle&& other) noexcept : value_(std::exchange(other.value_, noHandle)) {}
    OsHandle& operator=(OsHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, noHandle));
        return *this;
    }
    OsHandle(const OsHandle&) = delete;
    OsHandle& operator=(const OsHandle&) = delete;
    ~OsHandle() { reset(); }

    bool isOpen() const { return value_ != noHandle; }
    NativeHandle get() const { return value_; }
    /// Gives the handle up to the caller, who closes it.
    NativeHandle release() { return std::exchange(value_, noHandle); }
    /// Closes the handle held, if any, and holds `value` instead.
    void reset(NativeHandle value = noHandle);

  private:
    NativeHandle value_ = noHandle;
};

/// Whom an input file lets open it while it is open. On Windows `readers` keeps out (with a
/// sharing violation) whoever would write, rename or remove it, and fails itself where someone
/// holds it so; POSIX has no such exclusion, and both are the same there.
enum class Sharing { everyone, readers };

/// Whether an input file's open follows a link that stands at its path (its last component):
/// `refused` fails with linkFailure() there. On Windows a reparse point of another tag than a
/// link's (a deduplicated file) is opened all the same. Wine follows a link to a file whatever
/// the flags, and shows it as the file.
enum class Links { followed, refused };

/// A file opened for reading only.
class InputFile {
  public:
    /// Opens the file at `path`; a folder fails here or at the first read. `kind` is what its
    /// operations count as for fault injection.
    static Result<InputFile> open(const std::string& path, fault::Kind kind = fault::Kind::Inspect,
                                  Sharing sharing = Sharing::everyone,
                                  Links links = Links::followed);

    InputFile(InputFile&& other) noexcept = default;
    InputFile& operator=(InputFile&& other) noexcept = default;

    /// Another handle of this open file, whatever stands at its path now, shared with others as
    /// this one is, for another thread's readAt(), which then waits for none of this one's (POSIX:
    /// a duplicate of the descriptor; Windows: ReOpenFile, since positioned reads through one
    /// synchronous handle take turns). Counted by the fault hook as its other operations are.
    Result<InputFile> reopen() const;

    const std::string& path() const { return path_; }
    /// The file's size in bytes.
    Result<std::uint64_t> size() const;
    /// The file's identity (Folder::identity()).
    Result<FileIdentity> identity() const;
    /// Fills `buffer` from where the last read() ended: their count, fewer only at the end.
    Result<std::size_t> read(std::span<char> buffer);
    /// Fills `buffer` from `offset`: their count, fewer only at the end. Not to be mixed with
    /// read(), whose place it may move; one thread at a time.
    Result<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer) const;

  private:
    friend class Folder;
    InputFile(std::string path, NativeHandle handle, fault::Kind kind, Sharing sharing)
        : path_(std::move(path)), handle_(handle), kind_(kind), sharing_(sharing) {}

    std::string path_;
    OsHandle handle_;
    fault::Kind kind_;
    Sharing sharing_;
};

/// A file opened for writing, unbuffered: every write() goes to the OS at once.
class OutputFile {
  public:
    /// Opens for appending (creating it when missing) the file at `path`. A link at `path` is not
    /// followed: it fails with linkFailure(). `kind` is what its operations count as for fault
    /// injection.
    static Result<OutputFile> open(const std::string& path, fault::Kind kind = fault::Kind::Change);

    OutputFile(OutputFile&& other) noexcept = default;
    OutputFile& operator=(OutputFile&& other) noexcept = default;

    /// Writes all of `data`.
    Status write(std::string_view data);
    /// Empties the file: the next write() begins it anew.
    Status rewind();
    /// Makes what was written durable: on the disk when it returns, as a power cut finds it
    /// (fsync; FlushFileBuffers).
    Status sync();
    /// Closes the file; a failure to close (a delayed write error) is reported.
    Status close();

  private:
    friend class Folder;
    OutputFile(std::string path, NativeHandle handle, fault::Kind kind)
        : path_(std::move(path)), handle_(handle), kind_(kind) {}

    std::string path_;
    OsHandle handle_;
    fault::Kind kind_;
};

/// The room on a volume for files still to be written, as a folder there shows it.
struct VolumeRoom {
    std::uint64_t free = 0;  // the bytes that this process may still write there
    std::uint64_t unit = 1;  // the allocation unit: a file takes its size in whole units
    // Where the volume is mounted, to name it in texts: its root folder as Windows names it
    // ("D:\", or the folder where it is mounted); empty where the OS doesn't say (POSIX).
    std::string mountedAt;
};

/// A folder opened as itself, never through a link, in which entries are made by name. Its
/// operations act on the folder that it opened, whatever comes to stand at its path meanwhile, and
/// may run on several threads at once. Each Folder holds an open handle; on POSIX the first open
/// raises the process's soft limit of open files to the hard limit, since an extraction holds one
/// for each of its folders.
class Folder {
  public:
    /// Opens the folder at `path`. Fails with linkFailure() when a link stands there, and when no
    /// folder does; the enclosing folders of `path` are taken as the OS resolves them.
    static Result<Folder> open(const std::string& path);

    /// Opens the folder at `path`, or the folder that a link standing there leads to (a folder
    /// that an operator linked). Fails when no folder is found there.
    static Result<Folder> openThroughLink(const std::string& path);

    Folder(Folder&& other) noexcept = default;
    Folder& operator=(Folder&& other) noexcept = default;

    /// The path by which the folder was opened or made, for failure texts.
    const std::string& path() const { return path_; }

    /// Makes the folder `name` in this one, unless a folder stands there already, and opens it.
    /// Fails with linkFailure() when a link stands there, and when a file does.
    Result<Folder> makeFolder(const std::string& name) const;

    /// Makes the new file `name` in this one and opens it for writing. Fails when anything stands
    /// there already: with linkFailure() for a link. Nothing that stood there is changed (Wine
    /// shows a link to a file as a file, and removing it there would remove the link's target).
    Result<OutputFile> createFile(const std::string& name) const;

    /// Opens the file `name` of this folder for reading, as InputFile::open() opens a path, by its
    /// name relative to the folder's handle: a file that stands in the folder opened, whatever
    /// stands at the folder's path meanwhile.
    Result<InputFile> openFile(const std::string& name, fault::Kind kind = fault::Kind::Inspect,
                               Sharing sharing = Sharing::everyone,
                               Links links = Links::followed) const;

    /// The names of this folder's entries, as listFolder() gives them, read through the handle.
    Result<std::vector<std::string>> list() const;

    /// Moves the entry `name` of this folder into `destination`, where it keeps its name, from
    /// handle to handle: both folders are the ones opened, whatever stands at their paths
    /// meanwhile, and the entry is moved itself, a link as a link. Fails with nothing changed when
    /// that name already stands in the destination (compared as the file system compares names),
    /// or when a folder would move into itself or below itself. Where no rename reaches (another
    /// volume), the entry is copied into the destination under parts.copying(name), keeping times,
    /// the mode or read-only flag and links, every entry of the copy examined, read and made
    /// relative to its folder's handle (POSIX) or below folders that the copy holds without delete
    /// sharing (Windows); once the copy is whole the source steps aside under
    /// parts.leftover(name), the copy takes the entry's name (finishCopy()), and the leftover is
    /// removed (removeEntry()). A failure before the copy has the entry's name changes nothing:
    /// the copy is removed (or the failure says that it remains) and the source is whole under its
    /// name. Once the copy has the name it is the entry: a leftover that can't be removed stays
    /// under its name for the run to remove later, and the move has succeeded.
    Status moveEntry(const std::string& name, const Folder& destination,
                     const PartNames& parts) const;

    /// Renames the entry `from` of this folder to `to` in it, a link as a link; fails when
    /// anything stands at `to` (compared as the file system compares names). A cause that passes
    /// (isPassing()) is waited through as the standard policy lets it, or, given `waits`, for as
    /// long as that allowance lasts (none: tried once).
    Status rename(const std::string& from, const std::string& to,
                  retry::Allowance* waits = nullptr) const;

    /// Gives the whole copy parts.copying(name) of a move by copy its entry's name `name`, waiting
    /// through a cause that passes for as long as the run's allowance for renames into place lasts
    /// (retry::placing()): a scanner that holds a fresh copy keeps it only for a while.
    Status finishCopy(const std::string& name, const PartNames& parts) const;

    /// Removes the entry `name` of this folder by handles, never through a link: a file, a link as
    /// a link, a folder with all it holds, depth first in listing order. Each entry is examined,
    /// opened and removed by its name relative to its folder's handle, so that a link put in place
    /// of a folder meanwhile is never entered and the depth has no limit; a folder that another
    /// entry replaced between its listing and its opening fails ("another entry took its place
    /// while it was removed"). On Windows read-only flags are cleared first, as a rename moves a
    /// read-only entry, and the name of an entry removed is free at once, even while another
    /// program holds the entry open with delete sharing. Stops at the first entry that can't be
    /// removed.
    Status removeEntry(const std::string& name) const;

    /// Removes everything that this folder holds, as removeEntry() removes each entry, but for the
    /// read-only flags: on Windows a read-only file stops it where it stands, as it stops a removal
    /// of the tree. The folder stays, empty.
    Status removeContents() const;

    /// The folder's identity: its volume and its file number there.
    Result<FileIdentity> identity() const;

    /// The room on the folder's volume, asked through its handle: what the OS lets this process
    /// still write there, quotas and a reserve for the administrator taken off (fstatvfs's
    /// f_bavail; FileFsFullSizeInformation's units available to the caller, which
    /// GetDiskFreeSpaceExW gives too), and the allocation unit. Counted as fault::Kind::Room.
    Result<VolumeRoom> room() const;

    /// Calls `each` with the size of every entry below this folder, but of the top-level entries
    /// that `skipped` names and all below them: a file's length, 0 for a folder, a link or
    /// anything else. Depth first, each entry examined and each folder opened and listed relative
    /// to its folder's handle, never through a link, so that the depth has no limit. Stops at the
    /// first entry that can't be examined, opened or listed. Counted as fault::Kind::Room.
    Status eachSize(const std::function<bool(const std::string& name)>& skipped,
                    const std::function<void(std::uint64_t size)>& each) const;

  private:
    friend Result<Folder> makeFolderLike(const std::string& path, const std::string& model);
    friend Status removeFolder(Folder folder);
    friend Status moveAcrossVolumes(const Folder& from, const std::string& name, const Folder& into,
                                    const PartNames& parts);
    Folder(std::string path, NativeHandle handle) : path_(std::move(path)), handle_(handle) {}

    std::string path_;
    OsHandle handle_;
};

/// Removes the held `folder` itself: empties it through its handle (removeContents()), then removes
/// it by the name it was opened or made with, where that name still names this folder (its file
/// identity); whatever another folder put at that name holds is never touched, and the failure
/// says that another folder stands there.
Status removeFolder(Folder folder);

/// Makes exactly one folder, as makeFolder does, that has from its creation on the permissions of
/// the folder `model`, for a folder made beside it: on Windows the entries of its DACL that are its
/// own, with what the shared parent passes on inherited after them (canonical order), and
/// protected only where its DACL is; on POSIX its mode bits, whatever the umask. At no moment is
/// the new folder more open than that. When `model` is no folder, the folder is made as
/// makeFolder makes it. Gives the folder made, held by the handle it was made with (Windows) or
/// opened with right after, never through a link (POSIX). Fails when `model` can't be examined; a
/// failure leaves nothing at `path`.
Result<Folder> makeFolderLike(const std::string& path, const std::string& model);

}  // namespace platform::fs
