#include "zip_oracle.hpp"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "archive/utf8.hpp"
#include "archive/zip_directory.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"

namespace testing_support {
namespace {

namespace fs = platform::fs;
namespace zip = archive::zip;

using ArchiveHandle = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using MemberHandle = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

std::string libzipText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The member's raw data as libzip reads it, when it opens the member raw and the file holds it.
std::optional<std::string> rawData(zip_t* archive, zip_uint64_t index, std::uint64_t compressed,
                                   std::uint64_t fileSize) {
    if (compressed > fileSize) return std::nullopt;
    MemberHandle file(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED | ZIP_FL_ENCRYPTED),
                      zip_fclose);
    if (!file) return std::nullopt;
    std::string data;
    char buffer[65536];
    for (zip_int64_t got; (got = zip_fread(file.get(), buffer, sizeof buffer)) != 0;) {
        // libzip tests a stored member's CRC-32 even raw, once its data is read whole.
        if (got < 0) return data.size() == compressed ? std::optional(data) : std::nullopt;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

// The first `count` characters of UTF-8 text.
std::string_view leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count-- == 0) break;
    }
    return text.substr(0, at);
}

// The name that the reader took from libzip's for a member stored as `stored`: libzip's strict
// decoding, which turns each NUL into a space, ending at the stored name's first NUL.
std::string decodedAsBefore(const OracleMember& member, std::string_view stored) {
    const bool asStored = member.name == member.raw;
    const std::size_t nul = stored.find('\0');
    if (nul == std::string_view::npos) return member.name;
    std::string withSpaces(stored);
    std::replace(withSpaces.begin(), withSpaces.end(), '\0', ' ');
    // libzip's name came from an Info-ZIP Unicode Path field: it holds no NUL.
    if (withSpaces != member.raw) return member.name;
    // Code page 437 gives one character for each stored byte.
    return std::string(asStored ? std::string_view(member.name).substr(0, nul)
                                : leadingCharacters(member.name, nul));
}

// The reader looks for the end record among the file's last bytes that a record with the longest
// comment (65,535 bytes) fills; libzip one byte further.
constexpr std::uint64_t endSearchSize = 22 + 0xFFFF;

// libzip's reading of the archive at `path`, of `size` bytes, without the end record that starts
// in the one byte where libzip looks and the walk doesn't (its signature broken in a copy): what
// libzip reads of the part of the file that the walk looks at. Nothing where no record starts
// there.
std::optional<OracleReading> libzipWithinTheEndSearch(const std::string& path, std::uint64_t size) {
    if (size <= endSearchSize) return std::nullopt;
    std::string bytes(size, '\0');
    std::ifstream(testing_support::fromUtf8(path), std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(size));
    const std::size_t onlyLibzips = static_cast<std::size_t>(size - endSearchSize - 1);
    if (bytes.compare(onlyLibzips, 4, "PK\x05\x06") != 0) return std::nullopt;
    bytes[onlyLibzips] = 'X';
    const std::string copy = path + ".within-the-end-search";
    std::ofstream(testing_support::fromUtf8(copy), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(size));
    OracleReading reading = readWithLibzip(copy);
    std::filesystem::remove(testing_support::fromUtf8(copy));
    return reading;
}

std::string invalidNameText(std::size_t index) {
    return "the name of member " + std::to_string(index + 1) +
           " is flagged as UTF-8 but isn't valid UTF-8";
}

}  // namespace

OracleReading readWithLibzip(const std::string& path) {
    OracleReading reading;
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(testing_support::fromUtf8(path), error);
    // The reader never took an empty file for an empty archive; libzip's own file source does.
    if (!error && size == 0) {
        reading.refusal = libzipText(ZIP_ER_NOZIP);
        return reading;
    }
    int code = 0;
    const ArchiveHandle archive(zip_open(path.c_str(), ZIP_RDONLY, &code), zip_discard);
    if (!archive) {
        reading.refusal = libzipText(code);
        return reading;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        const char* strict = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        if (strict == nullptr || raw == nullptr || zip_stat_index(archive.get(), index, 0, &stat) != 0) {
            reading.refusal = zip_strerror(archive.get());
            reading.members.clear();
            return reading;
        }
        OracleMember member;
        member.name = strict;
        member.raw = raw;
        member.method = stat.comp_method;
        member.compressedSize = stat.comp_size;
        member.size = stat.size;
        if ((stat.valid & ZIP_STAT_CRC) != 0) member.crc = stat.crc;
        member.encrypted = stat.encryption_method != ZIP_EM_NONE;
        member.data = rawData(archive.get(), index, stat.comp_size, size);
        reading.members.push_back(std::move(member));
    }
    return reading;
}

Comparison compareReaders(const std::string& path) {
    Comparison comparison;
    const OracleReading oracle = readWithLibzip(path);
    const platform::Result<fs::InputFile> file = fs::InputFile::open(path);
    if (!file.ok()) return {"the walk can't open the archive: " + file.failure().text, "", ""};
    const platform::Result<std::uint64_t> size = file.value().size();
    if (!size.ok()) return {"the walk can't size the archive: " + size.failure().text, "", ""};
    const platform::Result<zip::Directory> walked =
        zip::readDirectory(file.value(), size.value(), zip::StoredNames::kept);

    if (!walked.ok()) {
        const std::string& text = walked.failure().text;
        if (oracle.refusal) {
            if (text != *oracle.refusal) {
                comparison.refusalTexts =
                    "both refuse it, the walk with \"" + text + "\", libzip with \"" +
                    *oracle.refusal + "\"";
            }
            return comparison;
        }
        // The reader's own rules, which libzip doesn't apply: each local header has its entry's
        // name (libzip compares them only under ZIP_CHECKCONS, which also refuses a name stored
        // twice); a name flagged as UTF-8 is valid UTF-8 (libzip's test lets overlong forms and
        // surrogates through); a ZIP64 directory ends before the ZIP64 end record; the end record
        // stands where its comment can reach the file's end (libzip looks one byte further).
        if (text.starts_with("the local header of member ") &&
            text.ends_with(" doesn't match its central-directory entry")) {
            comparison.refusedByRule = "a local header without its entry's name";
        } else if (text == "its central directory can't be read") {
            comparison.refusedByRule = "a ZIP64 directory that runs into the ZIP64 end record";
        } else if (const auto within = libzipWithinTheEndSearch(path, size.value());
                   within && within->refusal) {
            comparison.refusedByRule = "an end record that no comment reaches the end from";
        } else if (text.ends_with(" is flagged as UTF-8 but isn't valid UTF-8")) {
            // Only where the name that libzip gives as UTF-8 is the invalid one.
            for (std::size_t i = 0; i < oracle.members.size(); ++i) {
                const OracleMember& member = oracle.members[i];
                if (member.name == member.raw && !archive::isUtf8(member.name)) {
                    if (text == invalidNameText(i)) comparison.refusedByRule = "strict UTF-8";
                    break;
                }
            }
        }
        if (comparison.refusedByRule.empty()) {
            comparison.difference = "the walk refuses it with \"" + text + "\"; libzip opens it";
        }
        return comparison;
    }
    const zip::Directory& directory = walked.value();
    // Where libzip takes an end record that the walk doesn't look at (the reader's own rule
    // above), the walk reads what libzip reads without it.
    const std::optional<OracleReading> within = libzipWithinTheEndSearch(path, size.value());
    const OracleReading& compared = within ? *within : oracle;
    if (compared.refusal) {
        return {"the walk opens it; libzip refuses it with \"" + *compared.refusal + "\"", "", ""};
    }
    if (directory.members.size() != compared.members.size()) {
        return {"the walk finds " + std::to_string(directory.members.size()) +
                    " members, libzip " + std::to_string(compared.members.size()),
                "", ""};
    }
    for (std::size_t i = 0; i < compared.members.size(); ++i) {
        const OracleMember& expected = compared.members[i];
        const zip::Member& member = directory.members[i];
        const std::string stored(directory.storedNameOf(i));
        std::string spaced = stored;
        std::replace(spaced.begin(), spaced.end(), '\0', ' ');
        const std::string name(directory.nameOf(i));
        const std::string what = "member " + std::to_string(i + 1) + ": ";
        std::string differs;
        if (expected.name == expected.raw && !archive::isUtf8(expected.name)) {
            differs = "the walk takes a name that isn't valid UTF-8";
        } else if (name != decodedAsBefore(expected, stored) &&
                   // An Info-ZIP Unicode Path field of a name that holds a NUL: libzip took the
                   // CRC-32 of the name with its NULs turned into spaces, which no writer does;
                   // the walk takes that of the name as stored.
                   stored.find('\0') == std::string::npos) {
            differs = "name \"" + name + "\", libzip's \"" + decodedAsBefore(expected, stored) + "\"";
        } else if (spaced != expected.raw && name != expected.raw) {
            // libzip's raw name is the stored one, or the Unicode Path field's text.
            differs = "stored name \"" + stored + "\", libzip's \"" + expected.raw + "\"";
        } else if (member.method != expected.method) {
            differs = "method " + std::to_string(member.method) + ", libzip's " +
                      std::to_string(expected.method);
        } else if (member.compressedSize != expected.compressedSize ||
                   member.size != expected.size) {
            differs = "sizes " + std::to_string(member.compressedSize) + "/" +
                      std::to_string(member.size) + ", libzip's " +
                      std::to_string(expected.compressedSize) + "/" +
                      std::to_string(expected.size);
        } else if (expected.crc && member.crc != *expected.crc) {
            differs = "CRC-32 " + std::to_string(member.crc) + ", libzip's " +
                      std::to_string(*expected.crc);
        } else if (member.encrypted != expected.encrypted) {
            differs = member.encrypted ? "encrypted, not by libzip" : "encrypted by libzip only";
        } else if (expected.data) {
            // Where libzip opens the member raw (it reads the local header's extra field, which
            // the reader skips by its length), its data begins where the walk's does.
            std::string data(expected.data->size(), '\0');
            const platform::Result<std::size_t> got = file.value().readAt(member.dataOffset, data);
            if (!got.ok() || got.value() != data.size() || data != *expected.data) {
                differs = "data at " + std::to_string(member.dataOffset) + " isn't libzip's";
            }
        }
        if (!differs.empty()) return {what + differs, "", ""};
    }
    return comparison;
}

}  // namespace testing_support
