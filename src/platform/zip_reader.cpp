#include "platform/zip_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include <zip.h>

#include "platform/fs.hpp"
#include "platform/zip_lzma.hpp"
#ifdef _WIN32
#include "platform/text_win32.hpp"
#endif

namespace platform::zip {
namespace {

// Members are copied through this much memory, whatever their size.
constexpr std::size_t copyBufferSize = 256 * 1024;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The length of a UNC prefix at the start of `name`: two separators, a server name, a separator
// and a share name; 0 when the name has none.
std::size_t uncPrefixLength(std::string_view name) {
    if (name.size() < 2 || !isSeparator(name[0]) || !isSeparator(name[1])) return 0;
    const std::size_t serverEnd = name.find_first_of("/\\", 2);
    if (serverEnd == std::string_view::npos || serverEnd == 2) return 0;
    const std::size_t shareEnd = std::min(name.find_first_of("/\\", serverEnd + 1), name.size());
    return shareEnd == serverEnd + 1 ? 0 : shareEnd;
}

// The name without its drive prefix (any character and a colon) or UNC prefix.
std::string_view withoutPrefix(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':') return name.substr(2);
    return name.substr(uncPrefixLength(name));
}

// The component with every character that Windows forbids in a name replaced, and its trailing
// dots cut. That leaves "." and ".." empty as well, so no component can climb out.
std::string cleanComponent(std::string_view component) {
    std::string cleaned(component);
    for (char& c : cleaned) {
        if (std::string_view(":<>|\"?*").find(c) != std::string_view::npos) c = '_';
    }
    while (!cleaned.empty() && cleaned.back() == '.') cleaned.pop_back();
    return cleaned;
}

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

Failure failure(const std::string& action, const Failure& reason) {
    return Failure{reason.code, action + ": " + reason.text};
}

std::string extractAction(const std::string& name) { return "extract member \"" + name + "\""; }

zip_source_t* archiveSource(const std::string& path, zip_error_t* error) {
#ifdef _WIN32
    return zip_source_win32w_create(widenPath(path).c_str(), 0, -1, error);
#else
    return zip_source_file_create(path.c_str(), 0, -1, error);
#endif
}

// libzip reads the central directory itself, but it turns each NUL of a stored name into a space,
// and it compares a local header with the central directory only under ZIP_CHECKCONS, which also
// refuses a name stored twice. So the stored names are read here once more, from the central
// directory, and each local header's name is compared with its entry's.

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

// The archive file, read through the source that the open archive reads: libzip seeks before
// each of its own reads, so reads here don't disturb it.
class ArchiveBytes {
  public:
    explicit ArchiveBytes(zip_source_t* source) : source_(source) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0) {
            size_ = stat.size;
        }
    }

    std::uint64_t size() const { return size_; }

    // `count` bytes at `offset`, or nothing when the file doesn't hold them.
    std::optional<std::string> read(std::uint64_t offset, std::uint64_t count) {
        if (offset > size_ || count > size_ - offset) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(count), '\0');
        if (zip_source_seek(source_, static_cast<zip_int64_t>(offset), SEEK_SET) != 0 ||
            zip_source_read(source_, bytes.data(), count) != static_cast<zip_int64_t>(count)) {
            return std::nullopt;
        }
        return bytes;
    }

  private:
    zip_source_t* source_;
    std::uint64_t size_ = 0;
};

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The central directory named by the last end record in the file (by its ZIP64 record when one
// precedes it).
std::optional<Directory> findDirectory(ArchiveBytes& file) {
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

// Whether a local header stands at `offset` with the name `name`.
bool localHeaderNames(ArchiveBytes& file, std::uint64_t offset, std::string_view name) {
    const std::optional<std::string> header = file.read(offset, localHeaderSize + name.size());
    return header && startsWith(*header, 0, "PK\x03\x04") &&
           littleEndian(*header, 26, 2) == name.size() &&
           std::string_view(*header).substr(localHeaderSize) == name;
}

// Every member's name as stored, in central-directory order, each checked against its local
// header. Fails with the reason alone as its text.
Result<std::vector<std::string>> storedNames(ArchiveBytes& file) {
    const Failure unreadable{std::errc::bad_message, "its central directory can't be read"};
    const std::optional<Directory> directory = findDirectory(file);
    if (!directory) return unreadable;
    const std::optional<std::string> bytes = file.read(directory->offset, directory->size);
    if (!bytes) return unreadable;
    std::vector<std::string> names;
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
        if (!local || !localHeaderNames(file, *local, name)) {
            return Failure{std::errc::bad_message,
                           "the local header of member " + std::to_string(i + 1) +
                               " doesn't match its central-directory entry"};
        }
        names.push_back(std::move(name));
        at += entrySize;
    }
    return names;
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

// Fills a buffer from a member: the count of bytes, 0 at its end.
using MemberReader = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

}  // namespace

MemberPath memberPath(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    MemberPath path;
    path.isFolder = !name.empty() && isSeparator(name.back());
    std::string_view rest = withoutPrefix(name);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find_first_of("/\\"), rest.size());
        std::string component = cleanComponent(rest.substr(0, end));
        if (!component.empty()) path.components.push_back(std::move(component));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return path;
}

struct Archive::State {
    zip_t* archive = nullptr;
    std::vector<std::string> names;
    // For each member, the index of the last member stored under the same name.
    std::vector<zip_uint64_t> contentsOf;
    std::vector<char> buffer = std::vector<char>(copyBufferSize);

    ~State() {
        if (archive != nullptr) zip_discard(archive);
    }

    Status writeFile(const std::string& name, const std::string& path, zip_uint64_t index);
    Status copy(const std::string& name, const std::string& path, std::uint64_t size,
                const MemberReader& read);
};

Result<Archive> Archive::open(const std::string& path) {
    const std::string action = "open archive \"" + path + "\"";
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = archiveSource(path, &error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (archive == nullptr) {
        if (source != nullptr) zip_source_free(source);
        const Failure opened = failure(action, reason(&error));
        zip_error_fini(&error);
        return opened;
    }
    auto state = std::make_unique<State>();
    state->archive = archive;

    ArchiveBytes file(source);
    const Result<std::vector<std::string>> stored = storedNames(file);
    if (!stored.ok()) return failure(action, stored.failure());
    if (stored.value().size() != static_cast<zip_uint64_t>(zip_get_num_entries(archive, 0))) {
        return Failure{std::errc::bad_message, action + ": its central directory can't be read"};
    }
    std::unordered_map<std::string, zip_uint64_t> lastOfName;
    for (zip_uint64_t i = 0; i < stored.value().size(); ++i) {
        Result<std::string> name = decodedName(archive, i, stored.value()[i]);
        if (!name.ok()) return failure(action, name.failure());
        lastOfName[name.value()] = i;
        state->names.push_back(std::move(name.value()));
    }
    for (const std::string& name : state->names) state->contentsOf.push_back(lastOfName[name]);
    return Archive(std::move(state));
}

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

const std::vector<std::string>& Archive::memberNames() const {
    static const std::vector<std::string> none;
    return state_ ? state_->names : none;
}

Status Archive::extractMember(std::size_t index, const std::string& folder) {
    if (!state_ || state_->archive == nullptr || index >= state_->names.size()) {
        return Failure{std::errc::invalid_argument,
                       "extract member " + std::to_string(index + 1) + ": no such member"};
    }
    const std::string& name = state_->names[index];
    const MemberPath member = memberPath(name);
    if (member.components.empty()) {
        if (member.isFolder) return {};
        return Failure{std::errc::invalid_argument,
                       extractAction(name) + ": no path remains after its name is cleaned"};
    }
    std::string parent = folder;
    for (std::size_t i = 0; i + 1 < member.components.size(); ++i) {
        parent = fs::join(parent, member.components[i]);
    }
    const std::string path = fs::join(parent, member.components.back());
    if (member.isFolder) return fs::makeFolders(path);
    const Status madeParent = fs::makeFolders(parent);
    if (!madeParent.ok()) return madeParent;
    return state_->writeFile(name, path, state_->contentsOf[index]);
}

void Archive::close() {
    if (state_ && state_->archive != nullptr) {
        zip_discard(state_->archive);
        state_->archive = nullptr;
    }
}

Status Archive::State::writeFile(const std::string& name, const std::string& path,
                                 zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) {
        return failure(extractAction(name), reason(zip_get_error(archive)));
    }
    const bool lzma = stat.comp_method == ZIP_CM_LZMA;
    if (!lzma && stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE &&
        stat.comp_method != ZIP_CM_BZIP2) {
        return Failure{std::errc::not_supported, extractAction(name) +
                                                     ": unsupported compression method " +
                                                     std::to_string(stat.comp_method)};
    }
    // libzip decodes the other methods; an LZMA member is read raw and decoded here.
    zip_file_t* file = zip_fopen_index(archive, index, lzma ? ZIP_FL_COMPRESSED : 0);
    if (file == nullptr) return failure(extractAction(name), reason(zip_get_error(archive)));
    const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closeFile(file, zip_fclose);

    const auto readFile = [file](void* buffer, std::size_t capacity) -> Result<std::size_t> {
        const zip_int64_t count = zip_fread(file, buffer, capacity);
        if (count < 0) return reason(zip_file_get_error(file));
        return static_cast<std::size_t>(count);
    };
    if (!lzma) return copy(name, path, stat.size, readFile);
    LzmaDecoder decoder(readFile, stat.size, stat.crc);
    return copy(name, path, stat.size, [&decoder](char* buffer, std::size_t capacity) {
        return decoder.read(buffer, capacity);
    });
}

Status Archive::State::copy(const std::string& name, const std::string& path, std::uint64_t size,
                            const MemberReader& read) {
    Result<fs::OutputFile> opened = fs::OutputFile::open(path, fs::OutputFile::Mode::Replace);
    if (!opened.ok()) return opened.failure();
    fs::OutputFile& file = opened.value();
    std::uint64_t written = 0;
    // A failed read (a CRC mismatch at the end above all) comes after everything read before it
    // has been written: the file stays as far as it got.
    Status copied;
    for (;;) {
        const Result<std::size_t> count = read(buffer.data(), buffer.size());
        if (!count.ok()) {
            copied = failure(extractAction(name), count.failure());
            break;
        }
        if (count.value() == 0) break;
        copied = file.write(std::string_view(buffer.data(), count.value()));
        if (!copied.ok()) break;
        written += count.value();
    }
    const Status closed = file.close();
    if (!copied.ok()) return copied;
    if (!closed.ok()) return closed;
    if (written != size) {
        return Failure{std::errc::bad_message,
                       extractAction(name) + ": its data doesn't match its stored size"};
    }
    return {};
}

}  // namespace platform::zip
