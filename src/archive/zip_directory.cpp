#include "archive/zip_directory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "archive/utf8.hpp"
#include "archive/zip_decode.hpp"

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
constexpr Field disks{4, 4};  // this disk's number and the directory's disk, read as one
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

// The fields that central and local headers share, at their own offsets.
struct HeaderLayout {
    std::string_view signature;
    std::size_t size;
    Field versionNeeded;
    Field flags;
    Field method;
    Field time;  // and date
    Field crc;
    Field compressedSize;
    Field uncompressedSize;
    Field nameLength;
    Field extraLength;
};

constexpr HeaderLayout centralHeader{"PK\x01\x02", 46,       {6, 2},  {8, 2},  {10, 2}, {12, 4},
                                     {16, 4},      {20, 4},  {24, 4}, {28, 2}, {30, 2}};
constexpr Field centralCommentLength{32, 2};
constexpr Field centralDiskStart{34, 2};
constexpr Field centralLocalHeaderOffset{42, 4};

constexpr HeaderLayout localHeader{"PK\x03\x04", 30,      {4, 2},  {6, 2},  {8, 2}, {10, 4},
                                   {14, 4},      {18, 4}, {22, 4}, {26, 2}, {28, 2}};

namespace flag {
constexpr std::uint64_t encrypted = 0x01;
constexpr std::uint64_t dataDescriptor = 0x08;  // the CRC-32 and sizes follow the data
constexpr std::uint64_t utf8 = 0x800;
}  // namespace flag

// The extra-field blocks that the reader reads.
namespace extraId {
constexpr std::uint64_t zip64 = 0x0001;
constexpr std::uint64_t unicodePath = 0x7075;  // Info-ZIP
constexpr std::uint64_t winzipAes = 0x9901;
}  // namespace extraId

constexpr std::uint16_t winzipAesMethod = 99;
constexpr std::uint64_t zip64Marker = 0xFFFFFFFF;
constexpr std::uint64_t diskMarker = 0xFFFF;
constexpr std::uint64_t largestOffset = 0x7FFFFFFFFFFFFFFF;  // the furthest libzip seeks
// An end record without ZIP64 records counts the entries in 16 bits: writers that have more
// store their number modulo this.
constexpr std::uint64_t countModulus = 0x10000;
constexpr std::size_t longestComment = 0xFFFF;
// The end record is looked for among this many last bytes of the file: a ZIP64 locator, the
// record and the longest comment. In a file at least as long, no record is taken that starts
// where the locator would stand. The reader's own rule: libzip looks one byte further (it counts
// 65,536 bytes for the longest comment), and so takes a record that 65,536 bytes follow, which no
// comment length reaches the end from; unzip and Python's zipfile don't.
constexpr std::size_t endSearchSize = zip64Locator::size + endRecord::size + longestComment;

// Why a place of the file holds no central directory that can be read: libzip's reasons, with
// its texts, so that an archive refused reads as it did when libzip read the structure, and the
// reader's own where it is stricter than libzip.
enum class Refusal {
    notZip,
    inconsistent,
    multiDisk,
    noZip64Field,  // a header field holds the ZIP64 marker, and no ZIP64 field follows
    encryptionUnknown,
    offsetTooLarge,
    endOfFile,
    readersRule,
};

Failure failureOf(Refusal refusal) {
    switch (refusal) {
        case Refusal::notZip:
            return Failure{std::errc::bad_message, "Not a zip archive"};
        case Refusal::inconsistent:
            return Failure{std::errc::bad_message, "Zip archive inconsistent"};
        case Refusal::multiDisk:
            return Failure{std::errc::not_supported, "Multi-disk zip archives not supported"};
        case Refusal::noZip64Field:
            return Failure{std::errc::no_such_file_or_directory, "No such file"};
        case Refusal::encryptionUnknown:
            return Failure{std::errc::not_supported, "Encryption method not supported"};
        case Refusal::offsetTooLarge:
            return Failure{std::errc::file_too_large,
                           std::string("Seek error: ") + std::strerror(EFBIG)};
        case Refusal::endOfFile:
            return prematureEnd();
        case Refusal::readersRule:
            break;
    }
    return Failure{std::errc::bad_message, "its central directory can't be read"};
}

// The archive file, read through a window that is refilled where a read falls outside it: the
// central directory's entries and the local headers are each a small read.
class ArchiveBytes {
  public:
    ArchiveBytes(const fs::InputFile& file, std::uint64_t size, std::size_t windowSize)
        : file_(file), size_(size), windowSize_(windowSize) {}

    std::uint64_t size() const { return size_; }

    // The `count` bytes at `offset`, valid until the next call (which may refill the window);
    // nothing when the file doesn't hold them all or a read failed, which failure() then gives.
    std::optional<std::string_view> view(std::uint64_t offset, std::uint64_t count) {
        if (offset > size_ || count > size_ - offset) return std::nullopt;
        if (offset < start_ || offset - start_ + count > filled_) {
            if (failure_) return std::nullopt;
            const auto wanted = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max<std::uint64_t>(windowSize_, count), size_ - offset));
            if (window_.size() < wanted) window_.resize(wanted);
            const Result<std::size_t> got = file_.readAt(offset, std::span(window_).first(wanted));
            if (!got.ok()) {
                failure_ = got.failure();
                filled_ = 0;
                return std::nullopt;
            }
            start_ = offset;
            filled_ = got.value();
            if (filled_ < count) return std::nullopt;
        }
        return std::string_view(window_.data() + (offset - start_), static_cast<std::size_t>(count));
    }

    const std::optional<Failure>& failure() const { return failure_; }

  private:
    const fs::InputFile& file_;
    std::uint64_t size_;
    std::size_t windowSize_;
    std::vector<char> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
    std::optional<Failure> failure_;
};

// The directory's entries are read from end to end; local headers follow one another closely
// where members are small, and where they are large a window much larger than a header would be
// read for each.
constexpr std::size_t directoryWindow = 256 * 1024;
constexpr std::size_t headerWindow = 4 * 1024;

// Values read one after another from a block, as libzip reads them: past the block's end a read
// gives 0 and the reader is no longer at its end.
class BlockReader {
  public:
    explicit BlockReader(std::string_view block) : block_(block) {}

    std::uint64_t next(std::size_t width) {
        if (!ok_ || block_.size() - at_ < width) {
            ok_ = false;
            return 0;
        }
        at_ += width;
        return valueOf(block_, {at_ - width, width});
    }
    void skip(std::size_t width) {
        if (block_.size() - at_ < width) ok_ = false;
        else at_ += width;
    }
    bool atEnd() const { return ok_ && at_ == block_.size(); }

  private:
    std::string_view block_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Whether `extra` parses as libzip parses an extra field: blocks of an id, a length and that many
// bytes, and after the last fewer than 4 bytes, all zero (the padding of aligned Android packages).
bool extraParses(std::string_view extra) {
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        const std::size_t length = valueOf(extra.substr(at), {2, 2});
        if (extra.size() - at - 4 < length) return false;
        at += 4 + length;
    }
    return std::all_of(extra.begin() + at, extra.end(), [](char c) { return c == '\0'; });
}

// The data of the first block `id` of an extra field that parses.
std::optional<std::string_view> extraBlock(std::string_view extra, std::uint64_t id) {
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        const std::size_t length = valueOf(extra.substr(at), {2, 2});
        if (valueOf(extra.substr(at), {0, 2}) == id) return extra.substr(at + 4, length);
        at += 4 + length;
    }
    return std::nullopt;
}

// libzip's guess of a text's encoding, which decides how a name is read: ASCII (bytes 32 to 127,
// tab, CR and LF; a stored name's NULs count as the spaces that libzip turns them into), UTF-8 as
// far as the lengths of its sequences show, or neither.
enum class Guess { ascii, utf8, neither };

Guess guessOf(std::string_view text, bool nulIsSpace) {
    Guess guess = Guess::ascii;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte > 31 && byte < 128) || byte == '\r' || byte == '\n' || byte == '\t' ||
            (byte == 0 && nulIsSpace)) {
            continue;
        }
        guess = Guess::utf8;
        std::size_t following = 0;
        if ((byte & 0xE0) == 0xC0) following = 1;
        else if ((byte & 0xF0) == 0xE0) following = 2;
        else if ((byte & 0xF8) == 0xF0) following = 3;
        else return Guess::neither;
        if (i + following >= text.size()) return Guess::neither;
        for (std::size_t k = 1; k <= following; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return Guess::neither;
        }
        i += following;
    }
    return guess;
}

// Code page 437 as Unicode, bytes 0x01 to 0x1F and 0x7F as their graphic characters.
constexpr char16_t cp437Low[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr char16_t cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Appends `stored`, read as code page 437, to `text` as UTF-8.
void appendCp437(std::string_view stored, std::string& text) {
    for (const char c : stored) {
        const auto byte = static_cast<unsigned char>(c);
        const char16_t code = byte < 32 ? cp437Low[byte] : byte == 0x7F ? u'\x2302'
                              : byte < 128                          ? byte
                                                                    : cp437High[byte - 128];
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | code >> 6);
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | code >> 12);
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
}

// A central-directory or local header, read as libzip reads it.
struct Header {
    std::uint64_t versionNeeded = 0;
    std::uint64_t flags = 0;
    std::uint64_t method = 0;
    std::uint64_t time = 0;  // as stored: the reader converts no time
    std::uint64_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localHeaderOffset = 0;  // 0 in a local header
    bool encrypted = false;
    std::string_view name;  // as stored
    std::string_view extra;
    // The text of the Info-ZIP Unicode Path field, when its CRC-32 matches the stored name.
    std::optional<std::string_view> unicodeName;

    // The name by which libzip compares a central header with a local one.
    bool sameNameAs(const Header& other) const {
        const std::string_view mine = unicodeName.value_or(name);
        const std::string_view theirs = other.unicodeName.value_or(other.name);
        const auto asLibzip = [](char c, bool stored) { return c == '\0' && stored ? ' ' : c; };
        return mine.size() == theirs.size() &&
               std::equal(mine.begin(), mine.end(), theirs.begin(), [&](char a, char b) {
                   return asLibzip(a, !unicodeName) == asLibzip(b, !other.unicodeName);
               });
    }
    std::size_t libzipNameLength() const { return unicodeName.value_or(name).size(); }
};

// The length of the header whose fixed part is `fixed`: the fixed part, the name, the extra field
// and, in the central directory, the comment.
std::uint64_t headerLength(std::string_view fixed, const HeaderLayout& layout) {
    return layout.size + valueOf(fixed, layout.nameLength) + valueOf(fixed, layout.extraLength) +
           (&layout == &centralHeader ? valueOf(fixed, centralCommentLength) : 0);
}

// Reads the header `bytes` (its whole length) by libzip's rules, into `header`: nothing, or why
// libzip refuses it.
std::optional<Refusal> readHeader(std::string_view bytes, const HeaderLayout& layout,
                                  Header& header) {
    const bool central = &layout == &centralHeader;
    header.versionNeeded = valueOf(bytes, layout.versionNeeded);
    header.flags = valueOf(bytes, layout.flags);
    header.method = valueOf(bytes, layout.method);
    header.time = valueOf(bytes, layout.time);
    header.crc = valueOf(bytes, layout.crc);
    header.compressedSize = valueOf(bytes, layout.compressedSize);
    header.size = valueOf(bytes, layout.uncompressedSize);
    header.localHeaderOffset = central ? valueOf(bytes, centralLocalHeaderOffset) : 0;
    std::uint64_t disk = central ? valueOf(bytes, centralDiskStart) : 0;
    header.encrypted = (header.flags & flag::encrypted) != 0;
    const std::size_t nameLength = valueOf(bytes, layout.nameLength);
    const std::size_t extraLength = valueOf(bytes, layout.extraLength);
    header.name = bytes.substr(layout.size, nameLength);
    header.extra = bytes.substr(layout.size + nameLength, extraLength);
    const std::string_view comment = bytes.substr(layout.size + nameLength + extraLength);
    header.unicodeName.reset();

    const bool utf8 = (header.flags & flag::utf8) != 0;
    if (utf8 && guessOf(header.name, true) == Guess::neither) return Refusal::inconsistent;
    if (!extraParses(header.extra)) return Refusal::inconsistent;
    if (utf8 && guessOf(comment, false) == Guess::neither) return Refusal::inconsistent;

    // A version (1), the CRC-32 of the stored name, the name in UTF-8. libzip took the CRC-32 of
    // the name with its NULs turned into spaces; the reader takes that of the name as stored,
    // which is what the writer took it of.
    if (const auto unicode = extraBlock(header.extra, extraId::unicodePath);
        unicode && unicode->size() > 5 && (*unicode)[0] == 1 &&
        valueOf(*unicode, {1, 4}) == crc32(0, header.name) &&
        guessOf(unicode->substr(5), false) != Guess::neither) {
        header.unicodeName = unicode->substr(5);
    }

    const bool marked = header.size == zip64Marker || header.compressedSize == zip64Marker ||
                        header.localHeaderOffset == zip64Marker;
    if (marked) {
        const auto zip64 = extraBlock(header.extra, extraId::zip64);
        if (!zip64) return Refusal::noZip64Field;
        // The marked fields' values, in this order; a local header's field holds both sizes.
        BlockReader values(*zip64);
        if (header.size == zip64Marker) header.size = values.next(8);
        else if (!central) values.skip(8);
        if (header.compressedSize == zip64Marker) header.compressedSize = values.next(8);
        if (central && header.localHeaderOffset == zip64Marker) {
            header.localHeaderOffset = values.next(8);
        }
        if (central && disk == diskMarker) disk = values.next(4);
        // More than the marked fields: libzip takes a field that holds all three values (and
        // the disk's number) when they agree with the header's.
        if (!values.atEnd()) {
            const bool whole = zip64->size() == 24 || zip64->size() == 28;
            BlockReader all(*zip64);
            if (!whole || all.next(8) != header.size || all.next(8) != header.compressedSize ||
                all.next(8) != header.localHeaderOffset ||
                (zip64->size() == 28 && all.next(4) != disk)) {
                return Refusal::inconsistent;
            }
        }
    }
    if (header.localHeaderOffset > largestOffset) return Refusal::offsetTooLarge;

    // WinZip's AES: a version (1, or 2 without a CRC-32), "AE", a key strength (1 to 3) and the
    // method beneath.
    if (header.method == winzipAesMethod) {
        const auto aes = extraBlock(header.extra, extraId::winzipAes);
        if (!aes || aes->size() < 7) return Refusal::inconsistent;
        const std::uint64_t version = valueOf(*aes, {0, 2});
        const std::uint64_t strength = valueOf(*aes, {4, 1});
        if ((version != 1 && version != 2) || aes->substr(2, 2) != "AE" || strength < 1 ||
            strength > 3) {
            return Refusal::encryptionUnknown;
        }
        if (aes->size() != 7) return Refusal::inconsistent;
        header.encrypted = true;
        header.method = valueOf(*aes, {5, 2});
    }
    return std::nullopt;
}

// Whether a local header agrees with its central one as libzip compares them when it weighs one
// directory against another: version needed, method, time, name, and the CRC-32 and sizes unless
// the local header leaves them to a data descriptor. libzip compared the times once converted
// to its clock; the reader compares them as stored.
bool agrees(const Header& central, const Header& local) {
    if (central.versionNeeded < local.versionNeeded || central.method != local.method ||
        central.time != local.time || !central.sameNameAs(local)) {
        return false;
    }
    if (central.crc == local.crc && central.compressedSize == local.compressedSize &&
        central.size == local.size) {
        return true;
    }
    return (local.flags & flag::dataDescriptor) != 0 && local.crc == 0 &&
           local.compressedSize == 0 && local.size == 0;
}

// Where an end record places the central directory.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    bool zip64 = false;
};

// Either a value, or why there is none.
template <class T>
struct Found {
    std::optional<T> value;
    Refusal refusal = Refusal::notZip;

    Found(T found) : value(std::move(found)) {}
    Found(Refusal why) : refusal(why) {}
};

// The place that the ZIP64 end record named by `locator`, which stands at `locatorOffset`, gives;
// `tailStart` is where the bytes searched for the end record begin.
Found<DirectoryPlace> zip64Place(ArchiveBytes& file, std::string_view locator,
                                 std::uint64_t locatorOffset, std::uint64_t tailStart) {
    std::uint64_t disks = valueOf(locator, zip64Locator::disks);
    std::uint64_t recordDisk = valueOf(locator, zip64Locator::recordDisk);
    const std::uint64_t recordOffset = valueOf(locator, zip64Locator::recordOffset);
    if (recordOffset > largestOffset) return Refusal::offsetTooLarge;
    if (recordOffset + zip64EndRecord::size > locatorOffset) return Refusal::inconsistent;
    const std::optional<std::string_view> record = file.view(recordOffset, zip64EndRecord::size);
    if (!record) return Refusal::endOfFile;
    if (!startsWith(*record, 0, zip64EndRecord::signature)) return Refusal::inconsistent;
    if (disks == diskMarker) disks = valueOf(*record, zip64EndRecord::disk);
    if (recordDisk == diskMarker) recordDisk = valueOf(*record, zip64EndRecord::directoryDisk);
    if (disks != 0 || recordDisk != 0) return Refusal::multiDisk;
    const DirectoryPlace place{valueOf(*record, zip64EndRecord::directoryOffset),
                               valueOf(*record, zip64EndRecord::directorySize),
                               valueOf(*record, zip64EndRecord::entries), true};
    if (valueOf(*record, zip64EndRecord::diskEntries) != place.entries) return Refusal::multiDisk;
    if (place.offset > largestOffset || place.offset + place.size < place.offset) {
        return Refusal::offsetTooLarge;
    }
    // A directory inside the file, before the ZIP64 end record. libzip set the directory's end
    // against the record's offset plus that of the bytes searched for the end record, which lets
    // a directory run into the ZIP64 records: the reader takes the record's offset alone.
    if (place.offset + place.size > tailStart + recordOffset) return Refusal::inconsistent;
    // An entry count that the directory's size can hold.
    if (place.entries > place.size / centralHeader.size) return Refusal::inconsistent;
    if (place.offset + place.size > recordOffset) return Refusal::readersRule;
    return place;
}

// The place that the end record at `at` of `tail` (the file's last bytes, from `tailStart`) gives,
// by its ZIP64 records when a locator precedes it.
Found<DirectoryPlace> directoryPlace(ArchiveBytes& file, std::string_view tail,
                                     std::uint64_t tailStart, std::size_t at) {
    const std::uint64_t recordOffset = tailStart + at;
    const std::string_view record = tail.substr(at, endRecord::size);
    Found<DirectoryPlace> place = Refusal::notZip;
    if (at >= zip64Locator::size &&
        startsWith(tail, at - zip64Locator::size, zip64Locator::signature)) {
        place = zip64Place(file, tail.substr(at - zip64Locator::size, zip64Locator::size),
                           recordOffset - zip64Locator::size, tailStart);
    } else if (valueOf(record, endRecord::disks) != 0) {
        place = Refusal::multiDisk;
    } else if (valueOf(record, endRecord::diskEntries) != valueOf(record, endRecord::entries)) {
        place = Refusal::notZip;
    } else {
        place = DirectoryPlace{valueOf(record, endRecord::directoryOffset),
                               valueOf(record, endRecord::directorySize),
                               valueOf(record, endRecord::entries), false};
    }
    if (!place.value) return place;
    // A directory inside the file, before the end record, and a comment that the file holds.
    const std::size_t commentRoom = tail.size() - at - endRecord::size;
    if (place.value->offset + place.value->size > recordOffset ||
        valueOf(record, endRecord::commentLength) > commentRoom) {
        return Refusal::inconsistent;
    }
    return place;
}

// A directory read, with what its local headers say: the first member whose local header doesn't
// have the entry's name (the reader refuses the archive for it), the first whose name is flagged
// as UTF-8 and isn't, and how far the members reach, from the first local header to the end of the
// furthest data, as libzip weighs one directory against another: -1, and why, when one of them
// reaches into the directory or its local header disagrees with its entry.
struct Candidate {
    DirectoryPlace place;
    bool weighed = false;  // the span is known
    Directory directory;
    std::optional<std::size_t> mismatch;
    std::optional<std::size_t> invalidName;
    std::int64_t span = 0;
    Refusal spanRefusal = Refusal::notZip;
};

enum class Weighing { skipped, done };

// Walks the directory at `place`, member by member; the members' reach is weighed only where two
// directories are, as libzip weighs them.
class DirectoryWalk {
  public:
    DirectoryWalk(ArchiveBytes& directory, ArchiveBytes& headers, const DirectoryPlace& place,
                  StoredNames storedNames, Weighing weighing)
        : directory_(directory),
          headers_(headers),
          place_(place),
          storedNames_(storedNames),
          weighing_(weighing) {
        candidate_.place = place;
        candidate_.weighed = weighing == Weighing::done;
    }

    // The directory, its entries walked as libzip walks them: to the directory's end, the count
    // of a directory without ZIP64 records taken modulo 65,536; each entry's fields by libzip's
    // rules, and each local header read once.
    Found<Candidate> walk() {
        std::uint64_t count = place_.entries;
        candidate_.directory.members.reserve(
            static_cast<std::size_t>(std::min(count, place_.size / centralHeader.size)));
        std::uint64_t at = place_.offset;
        std::uint64_t left = place_.size;
        std::size_t index = 0;
        while (left > 0) {
            bool grown = false;
            if (index == count) {
                if (place_.zip64 || left < centralHeader.size) break;
                count += countModulus;
                grown = true;
            }
            // An entry that begins at an entry's place; where the count was just passed, a
            // directory that holds more than it.
            const Refusal misplaced = grown ? Refusal::inconsistent : Refusal::notZip;
            const std::optional<std::string_view> fixed =
                left < centralHeader.size ? std::nullopt : directory_.view(at, centralHeader.size);
            if (!fixed || !startsWith(*fixed, 0, centralHeader.signature)) return misplaced;
            const std::uint64_t length = headerLength(*fixed, centralHeader);
            // Entries that fill the directory exactly.
            if (length > left) return Refusal::inconsistent;
            const std::optional<std::string_view> entry = directory_.view(at, length);
            if (!entry) return Refusal::notZip;
            Header header;
            if (const std::optional<Refusal> refused = readHeader(*entry, centralHeader, header)) {
                return *refused;
            }
            add(index, header);
            at += length;
            left -= length;
            ++index;
        }
        // As many entries as the count says.
        if (index != count || left > 0) return Refusal::inconsistent;
        return std::move(candidate_);
    }

  private:
    void add(std::size_t index, const Header& header) {
        Directory& directory = candidate_.directory;
        Member member;
        member.compressedSize = header.compressedSize;
        member.size = header.size;
        member.crc = static_cast<std::uint32_t>(header.crc);
        member.method = static_cast<std::uint16_t>(header.method);
        member.encrypted = header.encrypted;
        member.name = decodedName(index, header);
        if (storedNames_ == StoredNames::kept) {
            directory.stored.push_back(keep(directory.storedNames, header.name));
        }
        if (!candidate_.mismatch) member.dataOffset = checkLocalHeader(index, header);
        directory.members.push_back(member);
    }

    // Appends `text` to `to`: where it went.
    static Text keep(std::string& to, std::string_view text) {
        if (to.size() + text.size() > UINT32_MAX) throw std::bad_alloc();
        const Text kept{static_cast<std::uint32_t>(to.size()),
                        static_cast<std::uint32_t>(text.size())};
        to.append(text);
        return kept;
    }

    // The entry's name, decoded into the directory's names: UTF-8 when flag bit 11 is set or the
    // Unicode Path field gave it, which must be valid UTF-8; as code page 437 otherwise, unless
    // the whole stored name is ASCII. A stored name ends at its first NUL.
    Text decodedName(std::size_t index, const Header& header) {
        std::string& names = candidate_.directory.names;
        if (header.unicodeName) return keepUtf8(index, *header.unicodeName);
        const std::string_view name = header.name.substr(0, header.name.find('\0'));
        if ((header.flags & flag::utf8) != 0) {
            if (!isUtf8(header.name) && !candidate_.invalidName) candidate_.invalidName = index;
            return keep(names, name);
        }
        if (guessOf(header.name, true) == Guess::ascii) return keep(names, name);
        const std::size_t start = names.size();
        appendCp437(name, names);
        if (names.size() > UINT32_MAX) throw std::bad_alloc();
        return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(names.size() - start)};
    }

    Text keepUtf8(std::size_t index, std::string_view name) {
        if (!isUtf8(name) && !candidate_.invalidName) candidate_.invalidName = index;
        return keep(candidate_.directory.names, name);
    }

    // Reads the entry's local header: where the member's data begins, when the header has the
    // entry's name (the reader's check; else the candidate's mismatch), and the weighing of the
    // members' reach, as far as no member has failed it.
    std::uint64_t checkLocalHeader(std::size_t index, const Header& central) {
        const std::uint64_t offset = central.localHeaderOffset;
        if (weighing_ == Weighing::done && candidate_.span >= 0) weigh(index, central);
        const std::optional<std::string_view> fixed = headers_.view(offset, localHeader.size);
        if (!fixed || !startsWith(*fixed, 0, localHeader.signature)) return mismatch(index);
        // Read before the name, which may refill the window.
        const std::uint64_t nameLength = valueOf(*fixed, localHeader.nameLength);
        const std::uint64_t extraLength = valueOf(*fixed, localHeader.extraLength);
        const std::uint64_t held = headers_.size() - offset - localHeader.size;
        const std::optional<std::string_view> name =
            headers_.view(offset + localHeader.size, std::min(nameLength, held));
        if (!name || nameLength != central.name.size() || *name != central.name) {
            return mismatch(index);
        }
        return offset + localHeader.size + nameLength + extraLength;
    }

    std::uint64_t mismatch(std::size_t index) {
        candidate_.mismatch = index;
        failSpan(Refusal::inconsistent);
        return 0;
    }

    void failSpan(Refusal why) {
        if (candidate_.span < 0) return;
        candidate_.span = -1;
        candidate_.spanRefusal = why;
    }

    // libzip's weighing of one member: its local header, from the first local header on, comes
    // before the directory, and so does the end of its data; its local header reads and agrees
    // with its entry.
    void weigh(std::size_t index, const Header& central) {
        const std::uint64_t offset = central.localHeaderOffset;
        if (index == 0) first_ = last_ = offset;
        first_ = std::min(first_, offset);
        if (first_ > place_.offset) return failSpan(Refusal::notZip);
        last_ = std::max(last_, offset + central.compressedSize + central.libzipNameLength() +
                                    localHeader.size);
        if (last_ > place_.offset) return failSpan(Refusal::notZip);
        const std::optional<std::string_view> fixed = headers_.view(offset, localHeader.size);
        if (!fixed) return failSpan(Refusal::endOfFile);
        if (!startsWith(*fixed, 0, localHeader.signature)) return failSpan(Refusal::notZip);
        const std::optional<std::string_view> whole =
            headers_.view(offset, headerLength(*fixed, localHeader));
        if (!whole) return failSpan(Refusal::endOfFile);
        Header local;
        if (const std::optional<Refusal> refused = readHeader(*whole, localHeader, local)) {
            return failSpan(*refused);
        }
        if (!agrees(central, local)) return failSpan(Refusal::inconsistent);
        candidate_.span = static_cast<std::int64_t>(
            std::min<std::uint64_t>(last_ - first_, static_cast<std::uint64_t>(INT64_MAX)));
    }

    ArchiveBytes& directory_;
    ArchiveBytes& headers_;
    const DirectoryPlace& place_;
    StoredNames storedNames_;
    Weighing weighing_;
    Candidate candidate_;
    std::uint64_t first_ = 0;
    std::uint64_t last_ = 0;
};

// The central directory, found as libzip finds it: of the end records among the file's last
// bytes whose directories read, the first, unless the members of a later one reach further.
// Nothing, and libzip's last reason, when none reads or the one found is weighed and its members
// reach into it or disagree.
Found<Candidate> findDirectory(ArchiveBytes& directory, ArchiveBytes& headers,
                               StoredNames storedNames) {
    const std::uint64_t size = directory.size();
    if (size < endRecord::size) return Refusal::notZip;
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, endSearchSize);
    const std::uint64_t tailStart = size - tailSize;
    std::string tail;
    if (const std::optional<std::string_view> read = directory.view(tailStart, tailSize)) {
        tail.assign(*read);
    } else {
        return Refusal::notZip;
    }
    std::optional<Candidate> chosen;
    std::int64_t best = -1;
    Refusal refusal = Refusal::notZip;  // libzip's last
    for (std::size_t at =
             tail.find(endRecord::signature, tailSize == endSearchSize ? zip64Locator::size : 0);
         at != std::string::npos && at + endRecord::size <= tail.size() && !directory.failure() &&
         !headers.failure();
         at = tail.find(endRecord::signature, at + 1)) {
        const Found<DirectoryPlace> place = directoryPlace(directory, tail, tailStart, at);
        if (!place.value) {
            refusal = place.refusal;
            continue;
        }
        const auto walked = [&](const DirectoryPlace& at, Weighing weighing) {
            return DirectoryWalk(directory, headers, at, storedNames, weighing).walk();
        };
        Found<Candidate> candidate =
            walked(*place.value, chosen ? Weighing::done : Weighing::skipped);
        if (!candidate.value) {
            refusal = candidate.refusal;
            continue;
        }
        if (!chosen) {
            chosen = std::move(candidate.value);
            best = 0;  // a lone directory isn't weighed
            continue;
        }
        if (best <= 0) {
            if (!chosen->weighed) {
                // The walk again reads what the first one read, but a read may fail this time.
                Found<Candidate> weighed = walked(chosen->place, Weighing::done);
                if (!weighed.value) return weighed.refusal;
                chosen = std::move(weighed.value);
            }
            best = chosen->span;
            if (best < 0) refusal = chosen->spanRefusal;
        }
        if (candidate.value->span < 0) refusal = candidate.value->spanRefusal;
        if (best < candidate.value->span) {
            best = candidate.value->span;
            chosen = std::move(candidate.value);
        }
    }
    if (best < 0) return refusal;
    return std::move(*chosen);
}

}  // namespace

Result<Directory> readDirectory(const fs::InputFile& file, std::uint64_t size,
                                StoredNames storedNames) {
    ArchiveBytes directory(file, size, directoryWindow);
    ArchiveBytes headers(file, size, headerWindow);
    Found<Candidate> found = findDirectory(directory, headers, storedNames);
    if (directory.failure()) return *directory.failure();
    if (headers.failure()) return *headers.failure();
    if (!found.value) return failureOf(found.refusal);
    if (found.value->mismatch) {
        return Failure{std::errc::bad_message, "the local header of member " +
                                                   std::to_string(*found.value->mismatch + 1) +
                                                   " doesn't match its central-directory entry"};
    }
    if (found.value->invalidName) {
        return Failure{std::errc::illegal_byte_sequence,
                       "the name of member " + std::to_string(*found.value->invalidName + 1) +
                           " is flagged as UTF-8 but isn't valid UTF-8"};
    }
    return std::move(found.value->directory);
}

}  // namespace archive::zip
