#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/flat_records.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"

// The reader's walk of the archive's structure, its only reader of it: the end record and the
// ZIP64 records, the central directory in one pass through a window of the file, and each
// member's local header. It keeps the consistency rules of libzip, which read the structure
// before, so that every archive opens or fails as it did; where it is stricter, the rule is named
// where it is applied. What it keeps of each member is one flat record, its name in one text.
namespace archive::zip {

using platform::Failure;
using platform::Result;

/// One member, as the reader unpacks it.
struct Member {
    std::uint64_t dataOffset = 0;  // where its data begins, after its local header
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;  // under WinZip's AES, the method beneath it
    bool encrypted = false;
    Text name;  // decoded
};

/// The archive's members in central-directory order, their decoded names in one text.
struct Directory {
    std::string names;
    std::vector<Member> members;
    // Each member's name as stored, when readDirectory() is asked to keep them.
    std::string storedNames;
    std::vector<Text> stored;

    std::string_view text(const std::string& of, Text piece) const {
        return std::string_view(of).substr(piece.offset, piece.length);
    }
    std::string_view nameOf(std::size_t index) const { return text(names, members[index].name); }
    std::string_view storedNameOf(std::size_t index) const {
        return text(storedNames, stored[index]);
    }
};

enum class StoredNames { dropped, kept };

/// The members of the archive `file` of `size` bytes, their names decoded (UTF-8 by flag bit 11
/// or an Info-ZIP Unicode Path field whose CRC-32 matches the stored name, else code page 437;
/// a name ends at its first NUL). Fails with the reason alone as its text: the seam's failure
/// where a read failed, libzip's text where libzip refused the structure too, the reader's own
/// where a local header's name differs from its entry's or a name flagged as UTF-8 isn't valid
/// UTF-8, and "its central directory can't be read" where only the reader's stricter rules
/// refuse it. Throws std::bad_alloc where memory runs out.
Result<Directory> readDirectory(const platform::fs::InputFile& file, std::uint64_t size,
                                StoredNames storedNames = StoredNames::dropped);

}  // namespace archive::zip
