#include "archive/zip_libzip.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <zip.h>

#include "archive/utf8.hpp"
#include "archive/zip_directory.hpp"

namespace archive::zip {
namespace {

namespace fs = platform::fs;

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

// libzip's own failure for one of its error codes.
Failure libzipFailure(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const Failure failure = reason(&error);
    zip_error_fini(&error);
    return failure;
}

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

// The first `count` characters of UTF-8 text.
std::string_view leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count-- == 0) break;
    }
    return text.substr(0, at);
}

}  // namespace

Failure prematureEnd() { return libzipFailure(ZIP_ER_EOF); }
Failure crcMismatch() { return libzipFailure(ZIP_ER_CRC); }
Failure passwordNeeded() { return libzipFailure(ZIP_ER_NOPASSWD); }

// The source, and libzip's archive over it, which is discarded first.
struct LibzipArchive::Opened {
    Opened(const fs::InputFile& file, std::uint64_t size) : source(file, size) {}
    ~Opened() {
        if (archive != nullptr) zip_discard(archive);
    }

    LibzipSource source;
    zip_t* archive = nullptr;
};

Result<LibzipArchive> LibzipArchive::open(const fs::InputFile& file, std::uint64_t size) {
    auto opened = std::make_unique<Opened>(file, size);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = opened->source.create(&error);
    opened->archive =
        source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (opened->archive == nullptr) {
        if (source != nullptr) zip_source_free(source);
        const Failure opening =
            opened->source.readFailure() ? *opened->source.readFailure() : reason(&error);
        zip_error_fini(&error);
        return opening;
    }
    zip_error_fini(&error);
    return LibzipArchive(std::move(opened));
}

LibzipArchive::LibzipArchive(std::unique_ptr<Opened> opened) : opened_(std::move(opened)) {}
LibzipArchive::LibzipArchive(LibzipArchive&&) noexcept = default;
LibzipArchive::~LibzipArchive() = default;

std::uint64_t LibzipArchive::entryCount() const {
    return static_cast<std::uint64_t>(zip_get_num_entries(opened_->archive, 0));
}

Result<std::string> LibzipArchive::decodedName(std::uint64_t index, std::string_view stored) const {
    zip_t* archive = opened_->archive;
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

Result<Contents> LibzipArchive::contentsOf(std::uint64_t index, std::uint64_t dataOffset) const {
    zip_t* archive = opened_->archive;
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

}  // namespace archive::zip
