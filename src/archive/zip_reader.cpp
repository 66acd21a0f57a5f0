#include "archive/zip_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "archive/flat_records.hpp"
#include "archive/zip_decode.hpp"
#include "archive/zip_directory.hpp"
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

// Fills `buffer` with the bytes at `offset`. Fails when the file can't be read or doesn't hold
// them all.
Status readExactly(const fs::InputFile& file, std::uint64_t offset, std::span<char> buffer) {
    const Result<std::size_t> got = file.readAt(offset, buffer);
    if (!got.ok()) return got.failure();
    if (got.value() != buffer.size()) return prematureEnd();
    return {};
}

// The failure of a member read to its end: its CRC-32 is tested first.
Status verified(const std::string& name, const Member& member, std::uint32_t crc,
                std::uint64_t size) {
    if (crc != member.crc) return failure(extractAction(name), crcMismatch());
    if (size != member.size) return failure(extractAction(name), sizeMismatch());
    return {};
}

// Gives each member the contents of the last member stored under the same name, keeping its own
// name: from the last member to the first, so that the first of a name met is its last member.
void lastOfEachName(Directory& directory) {
    std::vector<Member>& members = directory.members;
    if (members.size() >= none) throw std::bad_alloc();
    const auto memberOf = [&directory](std::uint32_t index) {
        return std::make_pair(std::uint32_t{0}, directory.nameOf(index));
    };
    EntryTable<decltype(memberOf)> lastOfName(memberOf, members.size());
    for (auto index = static_cast<std::uint32_t>(members.size()); index-- > 0;) {
        std::uint32_t& slot = lastOfName.find(0, directory.nameOf(index));
        if (slot == none) {
            lastOfName.insert(slot, index);
            continue;
        }
        const Text name = members[index].name;
        members[index] = members[slot];
        members[index].name = name;
    }
}

}  // namespace

// What every reader of one archive shares, fixed once it is open: its members, each with the
// contents of the last member stored under the same name, and its own name.
struct ArchiveMembers {
    std::string path;
    Directory directory;
};

std::size_t MemberNames::size() const {
    return members_ ? members_->directory.members.size() : 0;
}

std::string_view MemberNames::operator[](std::size_t index) const {
    return members_->directory.nameOf(index);
}

struct Archive::State {
    std::shared_ptr<const ArchiveMembers> members;
    std::optional<fs::InputFile> file;  // this reader's own handle; empty once closed
    std::vector<char> input = std::vector<char>(pieceSize);
    std::vector<char> output = std::vector<char>(pieceSize);

    Status copy(const std::string& name, const Member& member, Decoder& decoder,
                fs::OutputFile& file);
    RawReader rawData(const Member& member);
};

Result<Archive> Archive::open(fs::InputFile file) {
    const std::string& path = file.path();
    const Result<std::uint64_t> size = file.size();
    if (!size.ok()) return failure(openAction(path), size.failure());

    Result<Directory> directory = readDirectory(file, size.value());
    if (!directory.ok()) return failure(openAction(path), directory.failure());
    auto members = std::make_shared<ArchiveMembers>(
        ArchiveMembers{path, std::move(directory.value())});
    lastOfEachName(members->directory);
    return Archive(std::make_unique<State>(State{std::move(members), std::move(file)}));
}

Result<Archive> Archive::anotherReader() const {
    if (!state_ || !state_->file) {
        return Failure{std::errc::invalid_argument, "open archive: no archive is open"};
    }
    Result<fs::InputFile> file = state_->file->reopen();
    if (!file.ok()) return failure(openAction(state_->members->path), file.failure());
    return Archive(std::make_unique<State>(State{state_->members, std::move(file.value())}));
}

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

MemberNames Archive::memberNames() const {
    MemberNames names;
    if (state_) names.members_ = state_->members.get();
    return names;
}

std::uint64_t Archive::memberSize(std::size_t index) const {
    return state_->members->directory.members[index].size;
}

Status Archive::writeFile(std::size_t index, fs::OutputFile& file) {
    if (!state_ || !state_->file || index >= state_->members->directory.members.size()) {
        return Failure{std::errc::invalid_argument,
                       "extract member " + std::to_string(index + 1) + ": no such member"};
    }
    const Directory& directory = state_->members->directory;
    const std::string name(directory.nameOf(index));
    const Member& member = directory.members[index];
    const std::unique_ptr<Decoder> decoder =
        decoderFor(member.method, state_->rawData(member), member.size);
    if (!decoder) {
        return Failure{std::errc::not_supported, extractAction(name) +
                                                     ": unsupported compression method " +
                                                     std::to_string(member.method)};
    }
    // No password is ever given.
    if (member.encrypted) {
        return failure(extractAction(name),
                       withNote(passwordNeeded(), ": the member is encrypted"));
    }
    // A failed member's file stays as far as it got.
    return state_->copy(name, member, *decoder, file);
}

void Archive::close() {
    if (state_) state_->file.reset();
}

Status Archive::State::copy(const std::string& name, const Member& member, Decoder& decoder,
                            fs::OutputFile& file) {
    std::uint32_t crc = 0;
    std::uint64_t written = 0;
    for (;;) {
        const Result<std::size_t> count = decoder.read(output);
        if (!count.ok()) return failure(extractAction(name), count.failure());
        if (count.value() == 0) break;
        const std::string_view data(output.data(), count.value());
        if (Status wrote = file.write(data); !wrote.ok()) return wrote;
        crc = crc32(crc, data);
        written += data.size();
    }
    return verified(name, member, crc, written);
}

RawReader Archive::State::rawData(const Member& member) {
    return [this, at = member.dataOffset,
            remaining = member.compressedSize]() mutable -> Result<std::string_view> {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
        const std::span<char> piece = std::span(input).first(count);
        if (Status read = readExactly(*file, at, piece); !read.ok()) return read.failure();
        at += count;
        remaining -= count;
        return std::string_view(piece.data(), piece.size());
    };
}

}  // namespace archive::zip
