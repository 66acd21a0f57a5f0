#include "archive/zip_directory.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace archive::zip {
namespace {

namespace fs = platform::fs;

// A field of a record: where it starts in the record, and its width in bytes.
struct Field {
    std::size_t offset;
    std::size_t width;
};

// The value of `field` in `record`, least significant byte first.
std::uint64_t valueOf(std::string_view record, Field field) {
    std::uint64_t value = 0;
    for (std::size_t i = field.width; i-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(record[field.offset + i]);
    }
    return value;
}

bool startsWith(std::string_view bytes, std::size_t at, std::string_view signature) {
    return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

// The records of the archive's structure, and the fields of each that the reader reads.
namespace endRecord {
constexpr std::string_view signature = "PK\x05\x06";
constexpr std::size_t size = 22;
constexpr Field disk{4, 2};
constexpr Field directoryDisk{6, 2};
constexpr Field diskEntries{8, 2};
constexpr Field entries{10, 2};
constexpr Field directorySize{12, 4};
constexpr Field directoryOffset{16, 4};
constexpr Field commentLength{20, 2};
}  // namespace endRecord

namespace zip64Locator {
constexpr std::string_view signature = "PK\x06\x07";
constexpr std::size_t size = 20;
// libzip reads the 32-bit number of the disk that holds the ZIP64 end record as two 16-bit
// numbers: the count of disks and the record's disk, each of which the record may give instead.
constexpr Field disks{4, 2};
constexpr Field recordDisk{6, 2};
constexpr Field recordOffset{8, 8};
}  // namespace zip64Locator

namespace zip64EndRecord {
constexpr std::string_view signature = "PK\x06\x06";
constexpr std::size_t size = 56;
constexpr Field disk{16, 4};
constexpr Field directoryDisk{20, 4};
constexpr Field diskEntries{24, 8};
constexpr Field entries{32, 8};
constexpr Field directorySize{40, 8};
constexpr Field directoryOffset{48, 8};
}  // namespace zip64EndRecord

namespace centralHeader {
constexpr std::string_view signature = "PK\x01\x02";
constexpr std::size_t size = 46;
constexpr Field versionNeeded{6, 2};
constexpr Field method{10, 2};
constexpr Field time{12, 4};  // and date
constexpr Field crc{16, 4};
constexpr Field compressedSize{20, 4};
constexpr Field uncompressedSize{24, 4};
constexpr Field nameLength{28, 2};
constexpr Field extraLength{30, 2};
constexpr Field commentLength{32, 2};
constexpr Field localHeaderOffset{42, 4};
// The fields that the ZIP64 extra field holds when they hold the marker, in its order.
constexpr Field zip64Fields[] = {uncompressedSize, compressedSize, localHeaderOffset};
}  // namespace centralHeader

namespace localHeader {
constexpr std::string_view signature = "PK\x03\x04";
constexpr std::size_t size = 30;
constexpr Field versionNeeded{4, 2};
constexpr Field flags{6, 2};
constexpr Field method{8, 2};
constexpr Field time{10, 4};  // and date
constexpr Field crc{14, 4};
constexpr Field compressedSize{18, 4};
constexpr Field uncompressedSize{22, 4};
constexpr Field nameLength{26, 2};
constexpr Field extraLength{28, 2};
// Flag bit 3: the CRC-32 and the sizes follow the data, in a data descriptor.
constexpr std::uint64_t dataDescriptorFlag = 0x08;
}  // namespace localHeader

// An extra field's blocks: an id and a length, then that many bytes.
namespace extraBlock {
constexpr std::size_t size = 4;
constexpr Field id{0, 2};
constexpr Field length{2, 2};
constexpr std::uint64_t zip64Id = 1;
constexpr std::size_t zip64ValueWidth = 8;
}  // namespace extraBlock

constexpr std::size_t longestComment = 0xFFFF;
// libzip looks for the end record among this many last bytes of the file: a ZIP64 locator, the
// record and the longest comment. In a file at least as long, it takes no record that starts
// where the locator would stand.
constexpr std::size_t endSearchSize = zip64Locator::size + endRecord::size + longestComment;
constexpr std::uint64_t zip64Marker = 0xFFFFFFFF;
constexpr std::uint64_t largestOffset = 0x7FFFFFFFFFFFFFFF;  // the furthest libzip seeks
// An end record without ZIP64 records counts the entries in 16 bits: writers that have more
// store their number modulo this.
constexpr std::uint64_t countModulus = 0x10000;

// The archive file, for the reader's own reads of its structure.
class ArchiveBytes {
  public:
    ArchiveBytes(const fs::InputFile& file, std::uint64_t size)
        : reads_(file, size, headerWindow), size_(size) {}

    std::uint64_t size() const { return size_; }

    // `count` bytes at `offset`, or nothing when the file doesn't hold them.
    std::optional<std::string> read(std::uint64_t offset, std::uint64_t count) {
        std::string bytes;
        if (!read(offset, count, bytes)) return std::nullopt;
        return bytes;
    }

    // Reads `count` bytes at `offset` into `bytes`; false when the file doesn't hold them.
    bool read(std::uint64_t offset, std::uint64_t count, std::string& bytes) {
        bytes.clear();
        return append(offset, count, bytes);
    }

    // Reads `count` bytes at `offset` onto the end of `bytes`; false when the file doesn't hold
    // them.
    bool append(std::uint64_t offset, std::uint64_t count, std::string& bytes) {
        if (offset > size_ || count > size_ - offset) return false;
        const std::size_t start = bytes.size();
        bytes.resize(start + static_cast<std::size_t>(count));
        const Result<std::size_t> got =
            reads_.readAt(offset, bytes.data() + start, static_cast<std::size_t>(count));
        return got.ok() && got.value() == count;
    }

  private:
    // Local headers follow one another closely where members are small; where they are large,
    // a window much larger than a header would be read for each.
    static constexpr std::size_t headerWindow = 4 * 1024;

    WindowedReads reads_;
    std::uint64_t size_;
};

// The value of a header field that holds the ZIP64 marker, from the ZIP64 extra field among
// `extra`, where `before` other marked fields precede it.
std::optional<std::uint64_t> zip64Value(std::string_view extra, std::size_t before) {
    for (std::size_t at = 0; at + extraBlock::size <= extra.size();) {
        const std::string_view block = extra.substr(at);
        const std::size_t length = valueOf(block, extraBlock::length);
        if (extraBlock::size + length > block.size()) break;
        const std::size_t valueAt = extraBlock::size + extraBlock::zip64ValueWidth * before;
        if (valueOf(block, extraBlock::id) == extraBlock::zip64Id &&
            valueAt + extraBlock::zip64ValueWidth <= extraBlock::size + length) {
            return valueOf(block, {valueAt, extraBlock::zip64ValueWidth});
        }
        at += extraBlock::size + length;
    }
    return std::nullopt;
}

// A central-directory field of centralHeader::zip64Fields: from the ZIP64 extra field when the
// header holds the marker, after those of the others that come before it there and are marked too.
std::optional<std::uint64_t> centralField(const CentralEntry& entry, Field field) {
    const std::uint64_t value = valueOf(entry.header, field);
    if (value != zip64Marker) return value;
    std::size_t before = 0;
    for (const Field earlier : centralHeader::zip64Fields) {
        if (earlier.offset == field.offset) break;
        if (valueOf(entry.header, earlier) == zip64Marker) ++before;
    }
    return zip64Value(entry.extra, before);
}

// Where an end record places the central directory.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    bool zip64 = false;
};

// The place that the ZIP64 end record named by `locator`, which stands at `locatorOffset`, gives,
// as libzip reads it: nothing when libzip would find the records inconsistent or spread over
// several disks.
std::optional<DirectoryPlace> zip64Place(ArchiveBytes& file, std::string_view locator,
                                         std::uint64_t locatorOffset) {
    std::uint64_t disks = valueOf(locator, zip64Locator::disks);
    std::uint64_t recordDisk = valueOf(locator, zip64Locator::recordDisk);
    const std::uint64_t recordOffset = valueOf(locator, zip64Locator::recordOffset);
    if (recordOffset > largestOffset || recordOffset + zip64EndRecord::size > locatorOffset) {
        return std::nullopt;
    }
    const std::optional<std::string> record = file.read(recordOffset, zip64EndRecord::size);
    if (!record || !startsWith(*record, 0, zip64EndRecord::signature)) return std::nullopt;
    if (disks == 0xFFFF) disks = valueOf(*record, zip64EndRecord::disk);
    if (recordDisk == 0xFFFF) recordDisk = valueOf(*record, zip64EndRecord::directoryDisk);
    const DirectoryPlace place{valueOf(*record, zip64EndRecord::directoryOffset),
                               valueOf(*record, zip64EndRecord::directorySize),
                               valueOf(*record, zip64EndRecord::entries), true};
    if (disks != 0 || recordDisk != 0 ||
        valueOf(*record, zip64EndRecord::diskEntries) != place.entries ||
        place.size > recordOffset || place.offset > recordOffset - place.size ||
        place.entries > place.size / centralHeader::size) {
        return std::nullopt;
    }
    return place;
}

// The place that the end record at `at` of `tail` (the file's last bytes, from `tailStart`) gives,
// by its ZIP64 records when a locator precedes it, as libzip reads them: nothing when libzip would
// find them inconsistent or spread over several disks.
std::optional<DirectoryPlace> directoryPlace(ArchiveBytes& file, std::string_view tail,
                                             std::uint64_t tailStart, std::size_t at) {
    const std::uint64_t recordOffset = tailStart + at;
    const std::string_view record = tail.substr(at, endRecord::size);
    std::optional<DirectoryPlace> place;
    if (at >= zip64Locator::size &&
        startsWith(tail, at - zip64Locator::size, zip64Locator::signature)) {
        place = zip64Place(file, tail.substr(at - zip64Locator::size, zip64Locator::size),
                           recordOffset - zip64Locator::size);
    } else if (valueOf(record, endRecord::disk) == 0 &&
               valueOf(record, endRecord::directoryDisk) == 0 &&
               valueOf(record, endRecord::diskEntries) == valueOf(record, endRecord::entries)) {
        place = DirectoryPlace{valueOf(record, endRecord::directoryOffset),
                               valueOf(record, endRecord::directorySize),
                               valueOf(record, endRecord::entries), false};
    }
    const std::size_t commentRoom = tail.size() - at - endRecord::size;
    if (!place || place->offset + place->size > recordOffset ||
        valueOf(record, endRecord::commentLength) > commentRoom) {
        return std::nullopt;
    }
    return place;
}

// The central directory at `place`, its entries walked as libzip walks them: to the directory's
// end, the count of a directory without ZIP64 records taken modulo 65,536. Nothing when the
// entries don't fill the directory exactly, or there are more or fewer than the count.
std::optional<Directory> directoryAt(ArchiveBytes& file, const DirectoryPlace& place) {
    std::optional<std::string> bytes = file.read(place.offset, place.size);
    if (!bytes) return std::nullopt;
    Directory directory{place.offset, std::move(*bytes), {}, {}};
    const std::string_view all(directory.bytes);
    std::uint64_t count = place.entries;
    for (std::size_t at = 0; at < all.size();) {
        const std::string_view header = all.substr(at);
        if (directory.size() == count) {
            if (place.zip64 || header.size() < centralHeader::size) return std::nullopt;
            count += countModulus;
        }
        if (header.size() < centralHeader::size ||
            !startsWith(header, 0, centralHeader::signature)) {
            return std::nullopt;
        }
        const std::size_t entrySize = centralHeader::size +
                                      valueOf(header, centralHeader::nameLength) +
                                      valueOf(header, centralHeader::extraLength) +
                                      valueOf(header, centralHeader::commentLength);
        if (header.size() < entrySize) return std::nullopt;
        directory.entryStarts.push_back(at);
        at += entrySize;
    }
    if (directory.size() != count) return std::nullopt;
    return directory;
}

// A local header, read once: its fixed part, then its name and extra field as far as the file
// holds them.
class LocalHeader {
  public:
    // The local header at `offset`, read into `bytes`; nothing when the file holds no local
    // header there.
    static std::optional<LocalHeader> read(ArchiveBytes& file, std::uint64_t offset,
                                           std::string& bytes) {
        if (!file.read(offset, localHeader::size, bytes) ||
            !startsWith(bytes, 0, localHeader::signature)) {
            return std::nullopt;
        }
        const std::uint64_t variable =
            valueOf(bytes, localHeader::nameLength) + valueOf(bytes, localHeader::extraLength);
        const std::uint64_t held = file.size() - offset - localHeader::size;
        if (!file.append(offset + localHeader::size, std::min(variable, held), bytes)) {
            return std::nullopt;
        }
        return LocalHeader(offset, bytes);
    }

    // Where the member's data begins, when this header has the entry's name: the reader's check.
    std::optional<std::uint64_t> dataOffset(const CentralEntry& entry) const {
        if (nameLength() != entry.name.size() || name() != entry.name) return std::nullopt;
        return offset_ + localHeader::size + nameLength() + extraLength();
    }

    // Whether this header agrees with the entry as libzip compares them when it weighs one
    // directory against another: version needed, method, time, name, and the CRC-32 and sizes
    // unless the local header leaves them to a data descriptor.
    bool agrees(const CentralEntry& entry) const {
        if (bytes_.size() != localHeader::size + nameLength() + extraLength() ||
            valueOf(entry.header, centralHeader::versionNeeded) <
                valueOf(bytes_, localHeader::versionNeeded) ||
            valueOf(entry.header, centralHeader::method) != valueOf(bytes_, localHeader::method) ||
            valueOf(entry.header, centralHeader::time) != valueOf(bytes_, localHeader::time) ||
            name() != entry.name) {
            return false;
        }
        // A local header's ZIP64 extra field holds both sizes, the uncompressed one first.
        const std::string_view extra = bytes_.substr(localHeader::size + nameLength());
        const auto localField = [&](Field field, std::size_t before) {
            const std::uint64_t value = valueOf(bytes_, field);
            return value == zip64Marker ? zip64Value(extra, before) : value;
        };
        const std::optional<std::uint64_t> size = localField(localHeader::uncompressedSize, 0);
        const std::optional<std::uint64_t> compressed = localField(localHeader::compressedSize, 1);
        if (!size || !compressed) return false;
        const std::uint64_t crc = valueOf(bytes_, localHeader::crc);
        if (crc == valueOf(entry.header, centralHeader::crc) &&
            size == centralField(entry, centralHeader::uncompressedSize) &&
            compressed == centralField(entry, centralHeader::compressedSize)) {
            return true;
        }
        const bool dataDescriptor =
            (valueOf(bytes_, localHeader::flags) & localHeader::dataDescriptorFlag) != 0;
        return dataDescriptor && crc == 0 && *size == 0 && *compressed == 0;
    }

  private:
    LocalHeader(std::uint64_t offset, std::string_view bytes) : offset_(offset), bytes_(bytes) {}

    std::size_t nameLength() const { return valueOf(bytes_, localHeader::nameLength); }
    std::size_t extraLength() const { return valueOf(bytes_, localHeader::extraLength); }
    // Cut short where the file ends.
    std::string_view name() const { return bytes_.substr(localHeader::size, nameLength()); }

    std::uint64_t offset_;
    std::string_view bytes_;
};

// A directory with what its local headers say: the first entry whose local header doesn't have
// the entry's name, if one hasn't (the reader refuses the archive for it), and how far the members
// reach, from the first local header to the end of the furthest data, as libzip weighs a directory
// against another: -1 when one of them reaches into the directory or its local header disagrees
// with its entry.
struct Candidate {
    Directory directory;
    std::optional<std::size_t> mismatch;
    std::int64_t span = 0;
};

// Reads each local header of the directory once, for the data offsets and the span, up to the
// first whose name doesn't match.
Candidate withLocalHeaders(ArchiveBytes& file, Directory directory) {
    Candidate candidate{std::move(directory), std::nullopt, 0};
    Directory& walked = candidate.directory;
    walked.dataOffsets.reserve(walked.size());
    bool reaches = true;  // no member reaches into the directory, each local header agrees
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string header;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const CentralEntry entry = walked.entry(i);
        const std::optional<std::uint64_t> offset =
            centralField(entry, centralHeader::localHeaderOffset);
        const std::optional<LocalHeader> local =
            offset ? LocalHeader::read(file, *offset, header) : std::nullopt;
        const std::optional<std::uint64_t> data = local ? local->dataOffset(entry) : std::nullopt;
        if (!data) {
            candidate.mismatch = i;
            candidate.span = -1;
            return candidate;
        }
        walked.dataOffsets.push_back(*data);
        if (!reaches) continue;
        const std::optional<std::uint64_t> compressed =
            centralField(entry, centralHeader::compressedSize);
        const std::uint64_t room = walked.offset;
        if (!compressed || *offset > room || *compressed > room - *offset ||
            localHeader::size + entry.name.size() > room - *offset - *compressed ||
            !local->agrees(entry)) {
            reaches = false;
            continue;
        }
        first = i == 0 ? *offset : std::min(first, *offset);
        last = std::max(i == 0 ? *offset : last,
                        *offset + *compressed + localHeader::size + entry.name.size());
    }
    candidate.span = reaches ? static_cast<std::int64_t>(last - first) : -1;
    return candidate;
}

// The central directory, found as libzip finds it: of the end records among the file's last
// bytes whose directories read, the first, unless the members of a later one reach further.
// Nothing when the one found is weighed and its members reach into it or disagree.
std::optional<Candidate> findDirectory(ArchiveBytes& file) {
    const std::uint64_t tailSize = std::min<std::uint64_t>(file.size(), endSearchSize);
    const std::uint64_t tailStart = file.size() - tailSize;
    const std::optional<std::string> tail = file.read(tailStart, tailSize);
    if (!tail) return std::nullopt;
    std::optional<Candidate> chosen;
    bool weighed = false;  // only once another candidate appears
    for (std::size_t at =
             tail->find(endRecord::signature, tailSize == endSearchSize ? zip64Locator::size : 0);
         at != std::string::npos && at + endRecord::size <= tail->size();
         at = tail->find(endRecord::signature, at + 1)) {
        const std::optional<DirectoryPlace> place = directoryPlace(file, *tail, tailStart, at);
        std::optional<Directory> directory = place ? directoryAt(file, *place) : std::nullopt;
        if (!directory) continue;
        Candidate candidate = withLocalHeaders(file, std::move(*directory));
        if (!chosen) {
            chosen = std::move(candidate);
            continue;
        }
        weighed = true;
        if (chosen->span < candidate.span) chosen = std::move(candidate);
    }
    if (weighed && chosen->span < 0) return std::nullopt;
    return chosen;
}

}  // namespace

Result<std::size_t> WindowedReads::readAt(std::uint64_t offset, char* buffer, std::size_t count) {
    if (count >= window_.size()) return file_.readAt(offset, buffer, count);
    if (offset < start_ || offset - start_ + count > filled_) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(window_.size(), size_ - std::min(offset, size_)));
        const Result<std::size_t> got = file_.readAt(offset, window_.data(), wanted);
        if (!got.ok()) return got;
        start_ = offset;
        filled_ = got.value();
    }
    const std::size_t available = std::min<std::uint64_t>(count, filled_ - (offset - start_));
    std::memcpy(buffer, window_.data() + (offset - start_), available);
    return available;
}

CentralEntry Directory::entry(std::size_t index) const {
    const std::string_view header = std::string_view(bytes).substr(entryStarts[index]);
    const std::size_t nameLength = valueOf(header, centralHeader::nameLength);
    return {header.substr(0, centralHeader::size), header.substr(centralHeader::size, nameLength),
            header.substr(centralHeader::size + nameLength,
                          valueOf(header, centralHeader::extraLength))};
}

Result<Directory> readDirectory(const fs::InputFile& file, std::uint64_t size) {
    ArchiveBytes bytes(file, size);
    std::optional<Candidate> found = findDirectory(bytes);
    if (!found) return unreadableDirectory();
    if (found->mismatch) {
        return Failure{std::errc::bad_message, "the local header of member " +
                                                   std::to_string(*found->mismatch + 1) +
                                                   " doesn't match its central-directory entry"};
    }
    return std::move(found->directory);
}

Failure unreadableDirectory() {
    return Failure{std::errc::bad_message, "its central directory can't be read"};
}

}  // namespace archive::zip
