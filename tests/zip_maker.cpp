#include "zip_maker.hpp"

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "archive/zip_decode.hpp"
#include "scratch.hpp"

namespace testing_support {
namespace {

// Appends `value` to `bytes` in `width` bytes, least significant first.
void put(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> 8 * i);
}

// `data` as raw deflate, by ISA-L.
std::string deflated(const std::string& data) {
    std::string out(data.size() + data.size() / 8 + 1024, '\0');
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<std::uint32_t>(data.size());
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = static_cast<std::uint32_t>(out.size());
    stream.end_of_stream = 1;
    if (isal_deflate_stateless(&stream) != COMP_OK) {
        throw std::runtime_error("makeZip: cannot deflate a member");
    }
    out.resize(stream.total_out);
    return out;
}

bool isAscii(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

void makeZip(const std::string& path, const std::vector<Member>& members) {
    constexpr std::uint64_t dosTime = 0x50213456;
    std::string bytes;
    std::string directory;
    for (const Member& member : members) {
        const bool folder = !member.name.empty() && member.name.back() == '/';
        const std::string data = folder ? "" : deflated(member.contents);
        const std::uint64_t method = folder ? 0 : 8;
        const std::uint64_t flags = isAscii(member.name) ? 0 : 0x800;  // UTF-8
        const std::uint32_t crc = archive::zip::crc32(0, member.contents);
        std::string shared;  // from the version needed to the extra field's length
        put(shared, 20, 2);
        put(shared, flags, 2);
        put(shared, method, 2);
        put(shared, dosTime, 4);
        put(shared, crc, 4);
        put(shared, data.size(), 4);
        put(shared, member.contents.size(), 4);
        put(shared, member.name.size(), 2);
        put(shared, 0, 2);
        const std::uint64_t offset = bytes.size();
        bytes += "PK\x03\x04" + shared + member.name + data;
        directory += "PK\x01\x02";
        put(directory, 20, 2);
        directory += shared;
        put(directory, 0, 2);                     // comment length
        put(directory, 0, 2);                     // disk
        put(directory, 0, 2);                     // internal attributes
        put(directory, folder ? 0x10 : 0, 4);     // external attributes: the folder flag
        put(directory, offset, 4);
        directory += member.name;
    }
    std::string end = "PK\x05\x06";
    put(end, 0, 4);
    put(end, members.size(), 2);
    put(end, members.size(), 2);
    put(end, directory.size(), 4);
    put(end, bytes.size(), 4);
    put(end, 0, 2);
    writeFile(testing_support::fromUtf8(path), bytes + directory + end);
}

}  // namespace testing_support
