#include "archive/zip_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include <zip.h>

#include "archive/utf8.hpp"
#include "archive/zip_decode.hpp"
#include "platform/fs.hpp"

namespace archive::zip {
namespace {

namespace fs = platform::fs;
using platform::quoted;
using platform::withNote;

// A member streams through two buffers of this size, one for its raw and one for its decoded
// data, whatever its size.
constexpr std::size_t pieceSize = 256 * 1024;

std::errc errcOf(zip_error_t* error) {
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
        return static_cast<std::errc>(zip_error_code_system(error));
    }
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_MEMORY:
            return std::errc::not_enough_memory;
        case ZIP_ER_NOENT:
            return std::errc::no_such_file_or_directory;
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_MULTIDISK:
            return std::errc::not_supported;
        case ZIP_ER_NOZIP:
        case ZIP_ER_INCONS:
        case ZIP_ER_CRC:
        case ZIP_ER_EOF:
        case ZIP_ER_COMPRESSED_DATA:
        case ZIP_ER_ZLIB:
            return std::errc::bad_message;
        default:
            return std::errc::io_error;
    }
}

// libzip's error as a failure whose text is the reason alone.
Failure reason(zip_error_t* error) { return Failure{errcOf(error), zip_error_strerror(error)}; }

// libzip's own failure for one of its error codes, for the same faults met here.
Failure libzipFailure(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const Failure failure = reason(&error);
    zip_error_fini(&error);
    return failure;
}

Failure failure(const std::string& action, const Failure& reason) {
    return Failure{reason.code, action + ": " + reason.text};
}

std::string openAction(const std::string& path) { return "open archive " + quoted(path); }

Failure unreadableDirectory() {
    return Failure{std::errc::bad_message, "its central directory can't be read"};
}

std::string extractAction(const std::string& name) { return "extract member " + quoted(name); }

// Reads exactly `count` bytes at `offset` into `buffer`. Fails when the file can't be read or
// doesn't hold them.
Status readExactly(const fs::InputFile& file, std::uint64_t offset, char* buffer,
                   std::size_t count) {
    const Result<std::size_t> got = file.readAt(offset, buffer, count);
    if (!got.ok()) return got.failure();
    if (got.value() != count) return libzipFailure(ZIP_ER_EOF);
    return {};
}

// Reads of the archive's structure, served from a window of the file that is refilled where a
// read falls outside it: libzip reads each central-directory entry in two small reads, and the
// reader each local header in one, which would each take a system call.
class WindowedReads {
  public:
    WindowedReads(const fs::InputFile& file, std::uint64_t size, std::size_t windowSize)
        : file_(file), size_(size), window_(windowSize) {}

    // Reads up to `count` bytes at `offset`: fewer only at the end of the file.
    Result<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t count) {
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

  private:
    const fs::InputFile& file_;
    std::uint64_t size_;
    std::vector<char> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// libzip's view of the archive file: a source over the seam's file, which libzip reads for the
// archive's structure alone.
class LibzipSource {
  public:
    LibzipSource(const fs::InputFile& file, std::uint64_t size)
        : reads_(file, size, libzipWindow), size_(size) {
        zip_error_init(&error_);
    }
    ~LibzipSource() { zip_error_fini(&error_); }
    LibzipSource(const LibzipSource&) = delete;
    LibzipSource& operator=(const LibzipSource&) = delete;

    // The source for zip_open_from_source(), which takes it over; this outlives it.
    zip_source_t* create(zip_error_t* error) {
        return zip_source_function_create(&LibzipSource::command, this, error);
    }

    // The seam's failure behind libzip's last read error, if one was.
    const std::optional<Failure>& readFailure() const { return readFailure_; }

  private:
    static zip_int64_t command(void* state, void* data, zip_uint64_t length,
                               zip_source_cmd_t command) {
        return static_cast<LibzipSource*>(state)->serve(data, length, command);
    }

    zip_int64_t serve(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
            case ZIP_SOURCE_OPEN:
                position_ = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                const auto count = static_cast<std::size_t>(
                    std::min<std::uint64_t>(length, size_ - std::min(position_, size_)));
                const Result<std::size_t> got =
                    reads_.readAt(position_, static_cast<char*>(data), count);
                if (!got.ok()) {
                    readFailure_ = got.failure();
                    zip_error_set(&error_, ZIP_ER_READ, static_cast<int>(got.failure().code));
                    return -1;
                }
                position_ += got.value();
                return static_cast<zip_int64_t>(got.value());
            }
            case ZIP_SOURCE_CLOSE:
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
                if (stat == nullptr) return -1;
                zip_stat_init(stat);
                stat->size = size_;
                stat->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, length);
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t at =
                    zip_source_seek_compute_offset(position_, size_, data, length, &error_);
                if (at < 0) return -1;
                position_ = static_cast<std::uint64_t>(at);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(position_);
            case ZIP_SOURCE_ACCEPT_EMPTY:
                return 0;  // an empty file is no archive
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    // libzip reads the central directory from end to end, entry by entry.
    static constexpr std::size_t libzipWindow = 64 * 1024;

    WindowedReads reads_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    zip_error_t error_;
    std::optional<Failure> readFailure_;
};

// libzip reads the central directory itself, but it turns each NUL of a stored name into a space,
// and it compares a local header with the central directory only under ZIP_CHECKCONS, which also
// refuses a name stored twice. So the stored names are read here once more, from the central
// directory, and each local header's name is compared with its entry's. The local header also
// tells where the member's data begins: the members are decoded here, by readers that each read
// the file through a handle of their own, which libzip's archive handle can't share.

constexpr std::size_t endRecordSize = 22;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndRecordSize = 56;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t longestComment = 0xFFFF;
// libzip looks for the end record among this many last bytes of the file: a ZIP64 locator, the
// record and the longest comment. In a file at least as long, it takes no record that starts
// where the locator would stand.
constexpr std::size_t endSearchSize = zip64LocatorSize + endRecordSize + longestComment;
constexpr std::uint64_t zip64Marker = 0xFFFFFFFF;
constexpr std::uint64_t largestOffset = 0x7FFFFFFFFFFFFFFF;  // the furthest libzip seeks
// An end record without ZIP64 records counts the entries in 16 bits: writers that have more
// store their number modulo this.
constexpr std::uint64_t countModulus = 0x10000;

// `width` bytes at `at`, least significant first.
std::uint64_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

bool startsWith(std::string_view bytes, std::size_t at, std::string_view signature) {
    return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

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
        if (offset > size_ || count > size_ - offset) return false;
        bytes.resize(static_cast<std::size_t>(count));
        const Result<std::size_t> got = reads_.readAt(offset, bytes.data(), bytes.size());
        return got.ok() && got.value() == bytes.size();
    }

  private:
    // Local headers follow one another closely where members are small; where they are large,
    // a window much larger than a header would be read for each.
    static constexpr std::size_t headerWindow = 4 * 1024;

    WindowedReads reads_;
    std::uint64_t size_;
};

// The value of a header field that holds the ZIP64 marker, from the ZIP64 extra field (id 1)
// among `extra`, where `before` other marked fields precede it.
std::optional<std::uint64_t> zip64Value(std::string_view extra, std::size_t before) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::size_t length = littleEndian(extra, at + 2, 2);
        if (at + 4 + length > extra.size()) break;
        if (littleEndian(extra, at, 2) == 1 && 8 * (before + 1) <= length) {
            return littleEndian(extra, at + 4 + 8 * before, 8);
        }
        at += 4 + length;
    }
    return std::nullopt;
}

// One entry of the central directory: its fixed header, its name and its extra field.
struct CentralEntry {
    std::string_view header;
    std::string_view name;
    std::string_view extra;
};

constexpr std::size_t sizeField = 24;
constexpr std::size_t compressedSizeField = 20;
constexpr std::size_t localHeaderField = 42;

// A central-directory field of the three above: from the ZIP64 extra field when the header holds
// the marker, after those of the others that come before it there and are marked too.
std::optional<std::uint64_t> centralField(const CentralEntry& entry, std::size_t field) {
    const std::uint64_t value = littleEndian(entry.header, field, 4);
    if (value != zip64Marker) return value;
    std::size_t before = 0;
    for (const std::size_t earlier : {sizeField, compressedSizeField, localHeaderField}) {
        if (earlier == field) break;
        if (littleEndian(entry.header, earlier, 4) == zip64Marker) ++before;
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

// The place that the ZIP64 end record named by the locator at `locator` gives, as libzip reads
// it: nothing when libzip would find the records inconsistent or spread over several disks.
std::optional<DirectoryPlace> zip64Place(ArchiveBytes& file, std::string_view locatorBytes,
                                         std::uint64_t locator) {
    // libzip reads the locator's 32-bit disk number as two 16-bit ones.
    std::uint64_t disks = littleEndian(locatorBytes, 4, 2);
    std::uint64_t recordDisk = littleEndian(locatorBytes, 6, 2);
    const std::uint64_t recordOffset = littleEndian(locatorBytes, 8, 8);
    if (recordOffset > largestOffset || recordOffset + zip64EndRecordSize > locator) {
        return std::nullopt;
    }
    const std::optional<std::string> record = file.read(recordOffset, zip64EndRecordSize);
    if (!record || !startsWith(*record, 0, "PK\x06\x06")) return std::nullopt;
    if (disks == 0xFFFF) disks = littleEndian(*record, 16, 4);
    if (recordDisk == 0xFFFF) recordDisk = littleEndian(*record, 20, 4);
    const DirectoryPlace place{littleEndian(*record, 48, 8), littleEndian(*record, 40, 8),
                               littleEndian(*record, 32, 8), true};
    if (disks != 0 || recordDisk != 0 || littleEndian(*record, 24, 8) != place.entries ||
        place.size > recordOffset || place.offset > recordOffset - place.size ||
        place.entries > place.size / centralHeaderSize) {
        return std::nullopt;
    }
    return place;
}

// The place that the end record at `at` of `tail` (the file's last bytes, from `tailStart`) gives,
// by its ZIP64 records when a locator precedes it, as libzip reads them: nothing when libzip would
// find them inconsistent or spread over several disks.
std::optional<DirectoryPlace> directoryPlace(ArchiveBytes& file, std::string_view tail,
                                             std::uint64_t tailStart, std::size_t at) {
    const std::uint64_t endRecord = tailStart + at;
    std::optional<DirectoryPlace> place;
    if (at >= zip64LocatorSize && startsWith(tail, at - zip64LocatorSize, "PK\x06\x07")) {
        place = zip64Place(file, tail.substr(at - zip64LocatorSize, zip64LocatorSize),
                           endRecord - zip64LocatorSize);
    } else if (littleEndian(tail, at + 4, 4) == 0 &&
               littleEndian(tail, at + 8, 2) == littleEndian(tail, at + 10, 2)) {
        place = DirectoryPlace{littleEndian(tail, at + 16, 4), littleEndian(tail, at + 12, 4),
                               littleEndian(tail, at + 10, 2), false};
    }
    const std::size_t commentRoom = tail.size() - at - endRecordSize;
    if (!place || place->offset + place->size > endRecord ||
        littleEndian(tail, at + 20, 2) > commentRoom) {
        return std::nullopt;
    }
    return place;
}

// A central directory, read whole: where it starts, its bytes, and where each entry begins.
struct Directory {
    std::uint64_t offset = 0;
    std::string bytes;
    std::vector<std::size_t> entryStarts;

    CentralEntry entry(std::size_t index) const {
        const std::string_view all(bytes);
        const std::size_t at = entryStarts[index];
        const std::size_t nameLength = littleEndian(all, at + 28, 2);
        return {all.substr(at, centralHeaderSize), all.substr(at + centralHeaderSize, nameLength),
                all.substr(at + centralHeaderSize + nameLength, littleEndian(all, at + 30, 2))};
    }
};

// The central directory at `place`, its entries walked as libzip walks them: to the directory's
// end, the count of a directory without ZIP64 records taken modulo 65,536. Nothing when the
// entries don't fill the directory exactly, or there are more or fewer than the count.
std::optional<Directory> readDirectory(ArchiveBytes& file, const DirectoryPlace& place) {
    std::optional<std::string> bytes = file.read(place.offset, place.size);
    if (!bytes) return std::nullopt;
    Directory directory{place.offset, std::move(*bytes), {}};
    const std::string_view all(directory.bytes);
    std::uint64_t count = place.entries;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t left = all.size() - at;
        if (directory.entryStarts.size() == count) {
            if (place.zip64 || left < centralHeaderSize) return std::nullopt;
            count += countModulus;
        }
        if (left < centralHeaderSize || !startsWith(all, at, "PK\x01\x02")) return std::nullopt;
        const std::size_t entrySize = centralHeaderSize + littleEndian(all, at + 28, 2) +
                                      littleEndian(all, at + 30, 2) + littleEndian(all, at + 32, 2);
        if (left < entrySize) return std::nullopt;
        directory.entryStarts.push_back(at);
        at += entrySize;
    }
    if (directory.entryStarts.size() != count) return std::nullopt;
    return directory;
}

// Whether the local header at `offset` agrees with the central-directory entry as libzip compares
// them when it weighs one directory against another: version needed, method, time, name, and the
// CRC-32 and sizes unless the local header leaves them to a data descriptor.
bool localHeaderAgrees(ArchiveBytes& file, std::uint64_t offset, const CentralEntry& entry) {
    const std::optional<std::string> fixed = file.read(offset, localHeaderSize);
    if (!fixed || !startsWith(*fixed, 0, "PK\x03\x04")) return false;
    const std::optional<std::string> whole = file.read(
        offset, localHeaderSize + littleEndian(*fixed, 26, 2) + littleEndian(*fixed, 28, 2));
    if (!whole) return false;
    const std::string_view local(*whole);
    const std::string_view name = local.substr(localHeaderSize, littleEndian(local, 26, 2));
    if (littleEndian(entry.header, 6, 2) < littleEndian(local, 4, 2) ||
        littleEndian(entry.header, 10, 2) != littleEndian(local, 8, 2) ||
        littleEndian(entry.header, 12, 4) != littleEndian(local, 10, 4) || name != entry.name) {
        return false;
    }
    // A local header's ZIP64 extra field holds both sizes, the uncompressed one first.
    const std::string_view extra = local.substr(localHeaderSize + name.size());
    const auto localField = [&](std::size_t field, std::size_t index) {
        const std::uint64_t value = littleEndian(local, field, 4);
        return value == zip64Marker ? zip64Value(extra, index) : value;
    };
    const std::optional<std::uint64_t> size = localField(22, 0);
    const std::optional<std::uint64_t> compressed = localField(18, 1);
    if (!size || !compressed) return false;
    const std::uint64_t crc = littleEndian(local, 14, 4);
    if (crc == littleEndian(entry.header, 16, 4) && size == centralField(entry, sizeField) &&
        compressed == centralField(entry, compressedSizeField)) {
        return true;
    }
    const bool dataDescriptor = (littleEndian(local, 6, 2) & 0x08) != 0;
    return dataDescriptor && crc == 0 && *size == 0 && *compressed == 0;
}

// How far the members reach, from the first local header to the end of the furthest data, as
// libzip weighs a directory against another: -1 when one of them reaches into the directory or
// its local header disagrees with its entry.
std::int64_t membersSpan(ArchiveBytes& file, const Directory& directory) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < directory.entryStarts.size(); ++i) {
        const CentralEntry entry = directory.entry(i);
        const std::optional<std::uint64_t> offset = centralField(entry, localHeaderField);
        const std::optional<std::uint64_t> compressed = centralField(entry, compressedSizeField);
        const std::uint64_t room = directory.offset;
        if (!offset || !compressed || *offset > room || *compressed > room - *offset ||
            localHeaderSize + entry.name.size() > room - *offset - *compressed ||
            !localHeaderAgrees(file, *offset, entry)) {
            return -1;
        }
        first = i == 0 ? *offset : std::min(first, *offset);
        last = std::max(i == 0 ? *offset : last,
                        *offset + *compressed + localHeaderSize + entry.name.size());
    }
    return static_cast<std::int64_t>(last - first);
}

// The central directory, found as libzip finds it: of the end records among the file's last
// bytes whose directories read, the first, unless the members of a later one reach further.
std::optional<Directory> findDirectory(ArchiveBytes& file) {
    const std::uint64_t tailSize = std::min<std::uint64_t>(file.size(), endSearchSize);
    const std::uint64_t tailStart = file.size() - tailSize;
    const std::optional<std::string> tail = file.read(tailStart, tailSize);
    if (!tail) return std::nullopt;
    const std::string_view signature = "PK\x05\x06";
    std::optional<Directory> chosen;
    std::optional<std::int64_t> chosenSpan;  // weighed only once another candidate appears
    for (std::size_t at = tail->find(signature, tailSize == endSearchSize ? zip64LocatorSize : 0);
         at != std::string::npos && at + endRecordSize <= tail->size();
         at = tail->find(signature, at + 1)) {
        const std::optional<DirectoryPlace> place = directoryPlace(file, *tail, tailStart, at);
        std::optional<Directory> candidate = place ? readDirectory(file, *place) : std::nullopt;
        if (!candidate) continue;
        if (!chosen) {
            chosen = std::move(candidate);
            continue;
        }
        if (!chosenSpan) chosenSpan = membersSpan(file, *chosen);
        const std::int64_t span = membersSpan(file, *candidate);
        if (*chosenSpan < span) {
            chosen = std::move(candidate);
            chosenSpan = span;
        }
    }
    if (chosenSpan && *chosenSpan < 0) return std::nullopt;
    return chosen;
}

// Where the data of the member named `name` begins, when a local header with that name stands at
// `offset`; `header` is room for reading it.
std::optional<std::uint64_t> dataOffset(ArchiveBytes& file, std::uint64_t offset,
                                        std::string_view name, std::string& header) {
    if (!file.read(offset, localHeaderSize + name.size(), header) ||
        !startsWith(header, 0, "PK\x03\x04") || littleEndian(header, 26, 2) != name.size() ||
        std::string_view(header).substr(localHeaderSize) != name) {
        return std::nullopt;
    }
    return offset + localHeaderSize + name.size() + littleEndian(header, 28, 2);
}

struct StoredMember {
    std::string_view name;  // in the directory's bytes
    std::uint64_t dataOffset;
};

// Every member's name as stored in the directory, in its order, each checked against its local
// header, with where its data begins. Fails with the reason alone as its text.
Result<std::vector<StoredMember>> storedMembers(ArchiveBytes& file, const Directory& directory) {
    std::vector<StoredMember> members;
    members.reserve(directory.entryStarts.size());
    std::string header;
    for (std::size_t i = 0; i < directory.entryStarts.size(); ++i) {
        const CentralEntry entry = directory.entry(i);
        const std::optional<std::uint64_t> local = centralField(entry, localHeaderField);
        const std::optional<std::uint64_t> data =
            local ? dataOffset(file, *local, entry.name, header) : std::nullopt;
        if (!data) {
            return Failure{std::errc::bad_message,
                           "the local header of member " + std::to_string(i + 1) +
                               " doesn't match its central-directory entry"};
        }
        members.push_back({entry.name, *data});
    }
    return members;
}

// The first `count` characters of UTF-8 text.
std::string_view leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count-- == 0) break;
    }
    return text.substr(0, at);
}

// The member's name: libzip's decoding (UTF-8 by flag bit 11, else code page 437), ending at the
// first NUL of the stored name.
Result<std::string> decodedName(zip_t* archive, zip_uint64_t index, std::string_view stored) {
    // Under ZIP_FL_ENC_STRICT a name without flag bit 11 comes converted from code page 437, and
    // a flagged one as stored, after a looser test of its UTF-8 than isUtf8.
    const char* decoded = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (decoded == nullptr || raw == nullptr) return reason(zip_get_error(archive));
    const bool asStored = std::strcmp(decoded, raw) == 0;
    if (asStored && !isUtf8(decoded)) {
        return Failure{std::errc::illegal_byte_sequence,
                       "the name of member " + std::to_string(index + 1) +
                           " is flagged as UTF-8 but isn't valid UTF-8"};
    }
    const std::size_t nul = stored.find('\0');
    if (nul == std::string_view::npos) return std::string(decoded);
    std::string withSpaces(stored);
    std::replace(withSpaces.begin(), withSpaces.end(), '\0', ' ');
    // libzip's name comes from elsewhere (an Info-ZIP Unicode Path field) when it isn't the
    // stored one; that holds no NUL.
    if (withSpaces != raw) return std::string(decoded);
    // Code page 437 gives one character for each stored byte.
    return std::string(asStored ? std::string_view(decoded).substr(0, nul)
                                : leadingCharacters(decoded, nul));
}

// What reading a member's contents takes: its central-directory entry, as libzip reads it (ZIP64
// included), and where its data begins.
struct Contents {
    std::uint16_t method = 0;
    bool encrypted = false;
    std::uint64_t dataOffset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

Result<Contents> contentsOf(zip_t* archive, zip_uint64_t index, std::uint64_t dataOffset) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return reason(zip_get_error(archive));
    const bool encrypted = stat.encryption_method != ZIP_EM_NONE;
    // An encrypted member is never decoded, and libzip knows no CRC-32 of a short one under
    // WinZip's AES.
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                ZIP_STAT_ENCRYPTION_METHOD | (encrypted ? 0 : ZIP_STAT_CRC);
    if ((stat.valid & needed) != needed) return unreadableDirectory();
    return Contents{stat.comp_method, encrypted, dataOffset, stat.comp_size, stat.size, stat.crc};
}

// The failure of a member read to its end: its CRC-32 is tested first, as libzip tests it.
Status verified(const std::string& name, const Contents& contents, std::uint32_t crc,
                std::uint64_t size) {
    if (crc != contents.crc) return failure(extractAction(name), libzipFailure(ZIP_ER_CRC));
    if (size != contents.size) return failure(extractAction(name), sizeMismatch());
    return {};
}

}  // namespace

// What every reader of one archive shares, fixed once it is open.
struct Archive::Members {
    std::string path;
    std::vector<std::string> names;
    // For each member, the contents of the last member stored under the same name.
    std::vector<Contents> contents;
};

struct Archive::State {
    std::shared_ptr<const Members> members;
    std::optional<fs::InputFile> file;  // this reader's own handle; empty once closed
    std::vector<char> input = std::vector<char>(pieceSize);
    std::vector<char> output = std::vector<char>(pieceSize);

    Status copy(const std::string& name, const Contents& contents, Decoder& decoder,
                fs::OutputFile& file);
    RawReader rawData(const Contents& contents);
};

Result<Archive> Archive::open(const std::string& path) {
    Result<fs::InputFile> opened = fs::InputFile::open(path);
    if (!opened.ok()) return failure(openAction(path), opened.failure());
    const fs::InputFile& input = opened.value();
    const Result<std::uint64_t> size = input.size();
    if (!size.ok()) return failure(openAction(path), size.failure());

    LibzipSource libzipSource(input, size.value());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = libzipSource.create(&error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (archive == nullptr) {
        if (source != nullptr) zip_source_free(source);
        const Failure opening =
            libzipSource.readFailure() ? *libzipSource.readFailure() : reason(&error);
        zip_error_fini(&error);
        return failure(openAction(path), opening);
    }
    const std::unique_ptr<zip_t, decltype(&zip_discard)> discard(archive, zip_discard);

    ArchiveBytes file(input, size.value());
    const std::optional<Directory> directory = findDirectory(file);
    if (!directory) return failure(openAction(path), unreadableDirectory());
    const Result<std::vector<StoredMember>> stored = storedMembers(file, *directory);
    if (!stored.ok()) return failure(openAction(path), stored.failure());
    if (stored.value().size() != static_cast<zip_uint64_t>(zip_get_num_entries(archive, 0))) {
        return failure(openAction(path), unreadableDirectory());
    }
    const std::size_t count = stored.value().size();
    auto members = std::make_shared<Members>();
    members->path = path;
    // Reserved whole, so that the names stay where the keys of lastOfName see them.
    members->names.reserve(count);
    std::vector<Contents> contents;
    contents.reserve(count);
    std::unordered_map<std::string_view, std::size_t> lastOfName(count);
    std::vector<const std::size_t*> lastOfOwnName;  // each member's entry in lastOfName
    lastOfOwnName.reserve(count);
    for (zip_uint64_t i = 0; i < count; ++i) {
        Result<std::string> name = decodedName(archive, i, stored.value()[i].name);
        if (!name.ok()) return failure(openAction(path), name.failure());
        const Result<Contents> entry = contentsOf(archive, i, stored.value()[i].dataOffset);
        if (!entry.ok()) return failure(openAction(path), entry.failure());
        contents.push_back(entry.value());
        members->names.push_back(std::move(name.value()));
        std::size_t& last = lastOfName[members->names.back()];
        last = i;
        lastOfOwnName.push_back(&last);
    }
    members->contents.reserve(count);
    for (const std::size_t* last : lastOfOwnName) members->contents.push_back(contents[*last]);
    return Archive(std::make_unique<State>(State{std::move(members), std::move(opened.value())}));
}

Result<Archive> Archive::anotherReader() const {
    if (!state_) {
        return Failure{std::errc::invalid_argument, "open archive: no archive is open"};
    }
    return readerOf(state_->members);
}

Result<Archive> Archive::readerOf(std::shared_ptr<const Members> members) {
    Result<fs::InputFile> file = fs::InputFile::open(members->path);
    if (!file.ok()) return failure(openAction(members->path), file.failure());
    return Archive(std::make_unique<State>(State{std::move(members), std::move(file.value())}));
}

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

const std::vector<std::string>& Archive::memberNames() const {
    static const std::vector<std::string> none;
    return state_ ? state_->members->names : none;
}

Status Archive::writeFile(std::size_t index, fs::OutputFile& file) {
    if (!state_ || !state_->file || index >= state_->members->names.size()) {
        return Failure{std::errc::invalid_argument,
                       "extract member " + std::to_string(index + 1) + ": no such member"};
    }
    const std::string& name = state_->members->names[index];
    const Contents& contents = state_->members->contents[index];
    const std::unique_ptr<Decoder> decoder =
        decoderFor(contents.method, state_->rawData(contents), contents.size);
    if (!decoder) {
        return Failure{std::errc::not_supported, extractAction(name) +
                                                     ": unsupported compression method " +
                                                     std::to_string(contents.method)};
    }
    // No password is ever given.
    if (contents.encrypted) {
        return failure(extractAction(name),
                       withNote(libzipFailure(ZIP_ER_NOPASSWD), ": the member is encrypted"));
    }
    // A failed member's file stays as far as it got.
    return state_->copy(name, contents, *decoder, file);
}

void Archive::close() {
    if (state_) state_->file.reset();
}

Status Archive::State::copy(const std::string& name, const Contents& contents, Decoder& decoder,
                            fs::OutputFile& file) {
    std::uint32_t crc = 0;
    std::uint64_t written = 0;
    for (;;) {
        const Result<std::size_t> count = decoder.read(output.data(), output.size());
        if (!count.ok()) return failure(extractAction(name), count.failure());
        if (count.value() == 0) break;
        const std::string_view data(output.data(), count.value());
        if (Status wrote = file.write(data); !wrote.ok()) return wrote;
        crc = crc32(crc, data);
        written += data.size();
    }
    return verified(name, contents, crc, written);
}

RawReader Archive::State::rawData(const Contents& contents) {
    return [this, at = contents.dataOffset,
            remaining = contents.compressedSize]() mutable -> Result<std::string_view> {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
        if (Status read = readExactly(*file, at, input.data(), count); !read.ok()) {
            return read.failure();
        }
        at += count;
        remaining -= count;
        return std::string_view(input.data(), count);
    };
}

}  // namespace archive::zip
