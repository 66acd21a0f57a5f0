// inflate_limit <archive> <processes>: decodes every file member of the archive and throws the
// bytes away, the members shared out over that many processes, so that bench/run.py can set an
// extractor's time against the cost of decoding alone. The raw data is read through libzip and
// decoded, CRC-32 tested, by the updater's own decoders, which are faster than libzip's (ISA-L
// rather than zlib for deflate) and cover LZMA, which libzip 1.7 leaves out.
//
// Processes rather than threads: each reader opens the archive with zip_open(), which converts
// every member's time through mktime(), and mktime() takes a lock that all threads of a process
// share; on 30,000 members, 15 threads spend most of their time waiting for it.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_decode.hpp"
#include "platform/console.hpp"
#include "processes.hpp"

namespace {

constexpr std::size_t pieceSize = 256 * 1024;

using ArchiveHandle = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using MemberHandle = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

struct Member {
    zip_uint64_t index;
    std::string name;
    std::uint16_t method;
    std::uint64_t size;
    std::uint32_t crc;
};

ArchiveHandle openArchive(const std::string& path, std::string& error) {
    int code = 0;
    ArchiveHandle archive(zip_open(path.c_str(), ZIP_RDONLY, &code), zip_discard);
    if (!archive) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, code);
        error = "open " + path + ": " + zip_error_strerror(&reason);
        zip_error_fini(&reason);
    }
    return archive;
}

/// One reader's buffers, kept from member to member.
struct Buffers {
    std::vector<char> raw = std::vector<char>(pieceSize);
    std::vector<char> decoded = std::vector<char>(pieceSize);
};

/// Decodes the member to nothing: an empty text, or what failed.
std::string decode(zip_t* archive, const Member& member, Buffers& buffers) {
    MemberHandle file(zip_fopen_index(archive, member.index, ZIP_FL_COMPRESSED), zip_fclose);
    if (!file) return zip_strerror(archive);
    const auto decoder = archive::zip::decoderFor(
        member.method,
        [&]() -> platform::Result<std::string_view> {
            const zip_int64_t count = zip_fread(file.get(), buffers.raw.data(), pieceSize);
            if (count < 0) {
                return platform::Failure{std::errc::io_error, zip_file_strerror(file.get())};
            }
            return std::string_view(buffers.raw.data(), static_cast<std::size_t>(count));
        },
        member.size);
    if (!decoder) return "unsupported compression method " + std::to_string(member.method);
    std::uint32_t crc = 0;
    for (;;) {
        const auto count = decoder->read(buffers.decoded);
        if (!count.ok()) return count.failure().text;
        if (count.value() == 0) break;
        crc = archive::zip::crc32(crc, std::string_view(buffers.decoded.data(), count.value()));
    }
    return crc == member.crc ? std::string() : "CRC error";
}

/// Decodes `share` to nothing through a reader of its own: an empty text, or what failed.
std::string decodeShare(const std::string& path, const std::vector<Member>& share) {
    std::string error;
    const ArchiveHandle archive = openArchive(path, error);
    if (!archive) return error;
    Buffers buffers;
    for (const Member& member : share) {
        error = decode(archive.get(), member, buffers);
        if (!error.empty()) return "decode " + member.name + ": " + error;
    }
    return {};
}

/// The file members, each share of about the same decoded size: the largest first, each to the
/// share that has least so far.
std::vector<std::vector<Member>> shares(zip_t* archive, unsigned count) {
    std::vector<Member> members;
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
        const std::string name = stat.name;
        if (name.empty() || name.back() == '/') continue;
        members.push_back(
            Member{static_cast<zip_uint64_t>(i), name, stat.comp_method, stat.size, stat.crc});
    }
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.size > b.size; });
    std::vector<std::vector<Member>> result(count);
    std::vector<std::uint64_t> load(count, 0);
    for (Member& member : members) {
        const auto least = std::min_element(load.begin(), load.end()) - load.begin();
        load[least] += member.size;
        result[least].push_back(std::move(member));
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int processes = argc == 3 ? std::atoi(argv[2]) : 0;
    if (processes < 1) {
        platform::printErrorLine("usage: inflate_limit <archive> <processes>");
        return 1;
    }
    const std::string path = argv[1];
    std::vector<std::vector<Member>> work;
    {
        std::string error;
        const ArchiveHandle archive = openArchive(path, error);
        if (!archive) {
            platform::printErrorLine(error);
            return 1;
        }
        work = shares(archive.get(), static_cast<unsigned>(processes));
    }
    const bool decoded = bench::inProcesses(
        work.size(), [&](std::size_t share) { return decodeShare(path, work[share]); });
    return decoded ? 0 : 1;
}
