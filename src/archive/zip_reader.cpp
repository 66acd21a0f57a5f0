#include "archive/zip_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include <zip.h>

#include "archive/zip_decode.hpp"
#include "platform/fs.hpp"

namespace archive::zip {
namespace {

namespace fs = platform::fs;
using platform::quoted;

// A member streams through two buffers of this size, one for its raw and one for its decoded
// data, whatever its size.
constexpr std::size_t pieceSize = 256 * 1024;

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t code = lead;
        char32_t smallest = 0;
        if (lead >= 0xF0 && lead < 0xF8) {
            length = 4, code = lead & 0x07, smallest = 0x10000;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3, code = lead & 0x0F, smallest = 0x800;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2, code = lead & 0x1F, smallest = 0x80;
        } else if (lead >= 0x80) {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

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

// libzip's view of the archive file: a source over the seam's file, which libzip reads for the
// archive's structure alone.
class LibzipSource {
  public:
    LibzipSource(const fs::InputFile& file, std::uint64_t size) : file_(file), size_(size) {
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
                    file_.readAt(position_, static_cast<char*>(data), count);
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

    const fs::InputFile& file_;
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
constexpr std::uint64_t zip64Marker = 0xFFFFFFFF;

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

// The archive file, for reads of its structure.
class ArchiveBytes {
  public:
    ArchiveBytes(const fs::InputFile& file, std::uint64_t size) : file_(file), size_(size) {}

    std::uint64_t size() const { return size_; }

    // `count` bytes at `offset`, or nothing when the file doesn't hold them.
    std::optional<std::string> read(std::uint64_t offset, std::uint64_t count) const {
        if (offset > size_ || count > size_ - offset) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(count), '\0');
        if (!readExactly(file_, offset, bytes.data(), bytes.size()).ok()) return std::nullopt;
        return bytes;
    }

  private:
    const fs::InputFile& file_;
    std::uint64_t size_;
};

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The central directory named by the last end record in the file (by its ZIP64 record when one
// precedes it).
std::optional<Directory> findDirectory(const ArchiveBytes& file) {
    const std::uint64_t tailSize =
        std::min<std::uint64_t>(file.size(), endRecordSize + longestComment);
    const std::uint64_t tailStart = file.size() - tailSize;
    const std::optional<std::string> tail = file.read(tailStart, tailSize);
    if (!tail || tail->size() < endRecordSize) return std::nullopt;
    for (std::size_t at = tail->size() - endRecordSize + 1; at-- > 0;) {
        if (!startsWith(*tail, at, "PK\x05\x06") ||
            at + endRecordSize + littleEndian(*tail, at + 20, 2) > tail->size()) {
            continue;
        }
        const std::uint64_t endRecord = tailStart + at;
        const std::optional<std::string> locator =
            endRecord >= zip64LocatorSize
                ? file.read(endRecord - zip64LocatorSize, zip64LocatorSize)
                : std::nullopt;
        if (!locator || !startsWith(*locator, 0, "PK\x06\x07")) {
            return Directory{littleEndian(*tail, at + 16, 4), littleEndian(*tail, at + 12, 4),
                             littleEndian(*tail, at + 10, 2)};
        }
        const std::optional<std::string> record =
            file.read(littleEndian(*locator, 8, 8), zip64EndRecordSize);
        if (!record || !startsWith(*record, 0, "PK\x06\x06")) return std::nullopt;
        return Directory{littleEndian(*record, 48, 8), littleEndian(*record, 40, 8),
                         littleEndian(*record, 32, 8)};
    }
    return std::nullopt;
}

// The offset of an entry's local header: in its ZIP64 extra field when the header holds the
// marker, after the sizes that the header marks too.
std::optional<std::uint64_t> localHeaderOffset(std::string_view header, std::string_view extra) {
    const std::uint64_t offset = littleEndian(header, 42, 4);
    if (offset != zip64Marker) return offset;
    const std::size_t sizesBefore = (littleEndian(header, 20, 4) == zip64Marker ? 1 : 0) +
                                    (littleEndian(header, 24, 4) == zip64Marker ? 1 : 0);
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::size_t length = littleEndian(extra, at + 2, 2);
        if (at + 4 + length > extra.size()) break;
        if (littleEndian(extra, at, 2) == 1 && 8 * (sizesBefore + 1) <= length) {
            return littleEndian(extra, at + 4 + 8 * sizesBefore, 8);
        }
        at += 4 + length;
    }
    return std::nullopt;
}

// Where the data of the member named `name` begins, when a local header with that name stands at
// `offset`.
std::optional<std::uint64_t> dataOffset(const ArchiveBytes& file, std::uint64_t offset,
                                        std::string_view name) {
    const std::optional<std::string> header = file.read(offset, localHeaderSize + name.size());
    if (!header || !startsWith(*header, 0, "PK\x03\x04") ||
        littleEndian(*header, 26, 2) != name.size() ||
        std::string_view(*header).substr(localHeaderSize) != name) {
        return std::nullopt;
    }
    return offset + localHeaderSize + name.size() + littleEndian(*header, 28, 2);
}

struct StoredMember {
    std::string name;
    std::uint64_t dataOffset;
};

// Every member's name as stored, in central-directory order, each checked against its local
// header, with where its data begins. Fails with the reason alone as its text.
Result<std::vector<StoredMember>> storedMembers(const ArchiveBytes& file) {
    const Failure unreadable{std::errc::bad_message, "its central directory can't be read"};
    const std::optional<Directory> directory = findDirectory(file);
    if (!directory) return unreadable;
    const std::optional<std::string> bytes = file.read(directory->offset, directory->size);
    if (!bytes) return unreadable;
    std::vector<StoredMember> members;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < directory->entries; ++i) {
        if (!startsWith(*bytes, at, "PK\x01\x02") || bytes->size() - at < centralHeaderSize) {
            return unreadable;
        }
        const std::string_view header = std::string_view(*bytes).substr(at, centralHeaderSize);
        const std::size_t nameLength = littleEndian(header, 28, 2);
        const std::size_t extraLength = littleEndian(header, 30, 2);
        const std::size_t entrySize =
            centralHeaderSize + nameLength + extraLength + littleEndian(header, 32, 2);
        if (bytes->size() - at < entrySize) return unreadable;
        std::string name = bytes->substr(at + centralHeaderSize, nameLength);
        const std::optional<std::uint64_t> local = localHeaderOffset(
            header,
            std::string_view(*bytes).substr(at + centralHeaderSize + nameLength, extraLength));
        const std::optional<std::uint64_t> data =
            local ? dataOffset(file, *local, name) : std::nullopt;
        if (!data) {
            return Failure{std::errc::bad_message,
                           "the local header of member " + std::to_string(i + 1) +
                               " doesn't match its central-directory entry"};
        }
        members.push_back({std::move(name), *data});
        at += entrySize;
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
Result<std::string> decodedName(zip_t* archive, zip_uint64_t index, const std::string& stored) {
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
    std::string withSpaces = stored;
    std::replace(withSpaces.begin(), withSpaces.end(), '\0', ' ');
    // libzip's name comes from elsewhere (an Info-ZIP Unicode Path field) when it isn't the
    // stored one; that holds no NUL.
    if (nul == std::string::npos || withSpaces != raw) return std::string(decoded);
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
    constexpr zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                    ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((stat.valid & needed) != needed) {
        return Failure{std::errc::bad_message, "its central directory can't be read"};
    }
    return Contents{stat.comp_method, stat.encryption_method != ZIP_EM_NONE,
                    dataOffset,       stat.comp_size,
                    stat.size,        stat.crc};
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

    const ArchiveBytes file(input, size.value());
    const Result<std::vector<StoredMember>> stored = storedMembers(file);
    if (!stored.ok()) return failure(openAction(path), stored.failure());
    if (stored.value().size() != static_cast<zip_uint64_t>(zip_get_num_entries(archive, 0))) {
        return Failure{std::errc::bad_message,
                       openAction(path) + ": its central directory can't be read"};
    }
    auto members = std::make_shared<Members>();
    members->path = path;
    std::vector<Contents> contents;
    std::unordered_map<std::string, std::size_t> lastOfName;
    for (zip_uint64_t i = 0; i < stored.value().size(); ++i) {
        Result<std::string> name = decodedName(archive, i, stored.value()[i].name);
        if (!name.ok()) return failure(openAction(path), name.failure());
        const Result<Contents> entry = contentsOf(archive, i, stored.value()[i].dataOffset);
        if (!entry.ok()) return failure(openAction(path), entry.failure());
        contents.push_back(entry.value());
        lastOfName[name.value()] = i;
        members->names.push_back(std::move(name.value()));
    }
    for (const std::string& name : members->names) {
        members->contents.push_back(contents[lastOfName[name]]);
    }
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
    if (contents.encrypted) return failure(extractAction(name), libzipFailure(ZIP_ER_NOPASSWD));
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
