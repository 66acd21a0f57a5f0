#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

// The adapter to libzip, which reads the archive's central directory for the reader: its errors
// as failures, a libzip source over the seam's input file, the decoded names and each member's
// contents as libzip reads its entry.
namespace archive::zip {

using platform::Failure;
using platform::Result;

/// libzip's own failures for faults that the reader meets itself, so that they read alike: data
/// that ends before its size, a CRC-32 that differs from the stored one, a password needed.
Failure prematureEnd();
Failure crcMismatch();
Failure passwordNeeded();

/// What reading a member's contents takes: its central-directory entry, as libzip reads it (ZIP64
/// included), and where its data begins.
struct Contents {
    std::uint16_t method = 0;
    bool encrypted = false;
    std::uint64_t dataOffset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

/// The archive as libzip reads it, through the seam's file.
class LibzipArchive {
  public:
    /// Opens the archive `file` of `size` bytes, which must outlive it. Fails with the reason
    /// alone as its text: the seam's failure where a read failed, else libzip's.
    static Result<LibzipArchive> open(const platform::fs::InputFile& file, std::uint64_t size);

    LibzipArchive(LibzipArchive&&) noexcept;
    ~LibzipArchive();

    /// The count of entries that libzip found in the central directory.
    std::uint64_t entryCount() const;

    /// The name of entry `index`: libzip's decoding (UTF-8 by flag bit 11, else code page 437),
    /// ending at the first NUL of `stored`, its name as stored. Fails for a name flagged as UTF-8
    /// that isn't valid UTF-8.
    Result<std::string> decodedName(std::uint64_t index, std::string_view stored) const;

    /// Entry `index`'s contents, whose data begins at `dataOffset`.
    Result<Contents> contentsOf(std::uint64_t index, std::uint64_t dataOffset) const;

  private:
    struct Opened;
    explicit LibzipArchive(std::unique_ptr<Opened> opened);
    std::unique_ptr<Opened> opened_;
};

}  // namespace archive::zip
