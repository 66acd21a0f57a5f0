#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

// The reader's own walk of the archive's structure: the end record, the ZIP64 records, the central
// directory and the local headers. libzip reads the central directory itself, but it turns each
// NUL of a stored name into a space, and it compares a local header with the central directory
// only under ZIP_CHECKCONS, which also refuses a name stored twice. So the stored names are read
// here once more, from the central directory, and each local header's name is compared with its
// entry's. The local header also tells where the member's data begins: the members are decoded by
// readers that each read the file through a handle of their own, which libzip's archive handle
// can't share.
namespace archive::zip {

using platform::Failure;
using platform::Result;

/// Reads of the archive's structure, served from a window of the file that is refilled where a
/// read falls outside it: libzip reads each central-directory entry in two small reads, and the
/// reader each local header in one, which would each take a system call.
class WindowedReads {
  public:
    WindowedReads(const platform::fs::InputFile& file, std::uint64_t size, std::size_t windowSize)
        : file_(file), size_(size), window_(windowSize) {}

    /// Reads up to `count` bytes at `offset`: fewer only at the end of the file.
    Result<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t count);

  private:
    const platform::fs::InputFile& file_;
    std::uint64_t size_;
    std::vector<char> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

/// One entry of the central directory: its fixed header, its name as stored and its extra field.
struct CentralEntry {
    std::string_view header;
    std::string_view name;
    std::string_view extra;
};

/// The archive's central directory, read whole, with where each entry's data begins after its
/// local header.
struct Directory {
    std::uint64_t offset = 0;  // in the file
    std::string bytes;
    std::vector<std::size_t> entryStarts;  // in the bytes, in the directory's order
    std::vector<std::uint64_t> dataOffsets;

    std::size_t size() const { return entryStarts.size(); }
    CentralEntry entry(std::size_t index) const;
};

/// The central directory of the archive `file` of `size` bytes, found as libzip finds it, each
/// local header read once and its name checked against its entry's. Fails with the reason alone
/// as its text: the directory can't be read, or the local header of a member doesn't match.
Result<Directory> readDirectory(const platform::fs::InputFile& file, std::uint64_t size);

/// The failure of an archive whose central directory can't be read.
Failure unreadableDirectory();

}  // namespace archive::zip
