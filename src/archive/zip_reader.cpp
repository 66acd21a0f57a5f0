#include "archive/zip_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "archive/zip_decode.hpp"
#include "archive/zip_directory.hpp"
#include "archive/zip_libzip.hpp"
#include "platform/fs.hpp"

namespace archive::zip {
namespace {

namespace fs = platform::fs;
using platform::quoted;
using platform::withNote;

// A member streams through two buffers of this size, one for its raw and one for its decoded
// data, whatever its size.
constexpr std::size_t pieceSize = 256 * 1024;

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
    if (got.value() != count) return prematureEnd();
    return {};
}

// The failure of a member read to its end: its CRC-32 is tested first, as libzip tests it.
Status verified(const std::string& name, const Contents& contents, std::uint32_t crc,
                std::uint64_t size) {
    if (crc != contents.crc) return failure(extractAction(name), crcMismatch());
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

    const Result<LibzipArchive> archive = LibzipArchive::open(input, size.value());
    if (!archive.ok()) return failure(openAction(path), archive.failure());
    const Result<Directory> directory = readDirectory(input, size.value());
    if (!directory.ok()) return failure(openAction(path), directory.failure());
    const std::size_t count = directory.value().size();
    if (count != archive.value().entryCount()) {
        return failure(openAction(path), unreadableDirectory());
    }
    auto members = std::make_shared<Members>();
    members->path = path;
    members->names.reserve(count);
    members->contents.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Result<std::string> name = archive.value().decodedName(i, directory.value().entry(i).name);
        if (!name.ok()) return failure(openAction(path), name.failure());
        const Result<Contents> contents =
            archive.value().contentsOf(i, directory.value().dataOffsets[i]);
        if (!contents.ok()) return failure(openAction(path), contents.failure());
        members->names.push_back(std::move(name.value()));
        members->contents.push_back(contents.value());
    }
    // From the last member to the first, so that the first of a name met is its last member.
    std::unordered_map<std::string_view, std::size_t> lastOfName(count);
    for (std::size_t i = count; i-- > 0;) {
        const std::size_t last = lastOfName.try_emplace(members->names[i], i).first->second;
        members->contents[i] = members->contents[last];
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
    if (contents.encrypted) {
        return failure(extractAction(name),
                       withNote(passwordNeeded(), ": the member is encrypted"));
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
