#include "update/run_record.hpp"

#include <algorithm>
#include <array>

namespace update::record {
namespace {

using platform::fs::FileIdentity;

constexpr std::string_view slotMagic = "UPDRECRD";
constexpr std::size_t slotHeaderSize = 8 + 2 + 2 + 8 + 4 + 4;
constexpr std::size_t frameHeaderSize = 4 + 4;
constexpr std::uint64_t journalStart = 2 * slotSize;

enum class Kind : std::uint8_t {
    begin = 1,
    package = 2,
    folder = 3,
    newVersion = 4,
    backup = 5,
    step = 6,
    end = 7,
    leftovers = 8,
};

class Writer {
  public:
    explicit Writer(Kind kind) { number(static_cast<std::uint8_t>(kind)); }
    Writer() = default;

    template <class Number>
    Writer& number(Number value) {
        for (std::size_t i = 0; i < sizeof value; ++i)
            bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
        return *this;
    }
    Writer& text(std::string_view value) {
        number(static_cast<std::uint32_t>(value.size()));
        bytes.append(value);
        return *this;
    }
    Writer& identity(const FileIdentity& value) { return number(value.volume).number(value.file); }
    Writer& texts(const std::vector<std::string>& values) {
        number(static_cast<std::uint32_t>(values.size()));
        for (const std::string& value : values) text(value);
        return *this;
    }

    std::string bytes;
};

/// Reads fields from a piece of the record; once a read runs past its end, every read gives
/// nothing and ok() is false.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    template <class Number>
    Number number() {
        if (!ok_ || bytes_.size() - at_ < sizeof(Number)) return fail<Number>();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(Number); ++i)
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        at_ += sizeof(Number);
        return static_cast<Number>(value);
    }
    std::string text() {
        const auto size = number<std::uint32_t>();
        if (!ok_ || bytes_.size() - at_ < size) return fail<std::string>();
        std::string value(bytes_.substr(at_, size));
        at_ += size;
        return value;
    }
    FileIdentity identity() {
        FileIdentity value;
        value.volume = number<std::uint64_t>();
        value.file = number<std::uint64_t>();
        return value;
    }
    std::vector<std::string> texts() {
        const auto count = number<std::uint32_t>();
        std::vector<std::string> values;
        // Each text takes 4 bytes at least: a count beyond what is left is garbled.
        if (!ok_ || count > (bytes_.size() - at_) / 4) return fail<std::vector<std::string>>();
        for (std::uint32_t i = 0; i < count && ok_; ++i) values.push_back(text());
        return values;
    }
    bool ok() const { return ok_; }
    /// Whether every read so far was whole and nothing is left over.
    bool whole() const { return ok_ && at_ == bytes_.size(); }

  private:
    template <class Value>
    Value fail() {
        ok_ = false;
        return Value{};
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0x82f63b78u : 0);
            entries[i] = crc;
        }
        return entries;
    }();
    return table;
}

std::string sequenceBytes(std::uint64_t sequence) { return Writer().number(sequence).bytes; }

Installation& installationOf(Contents& contents, const FileIdentity& identity) {
    for (Installation& installation : contents.installations)
        if (installation.identity == identity) return installation;
    contents.installations.push_back(Installation{identity, std::nullopt, {}, {}, std::nullopt});
    return contents.installations.back();
}

/// The base that a slot holds; nothing when the slot is not a whole one of this format.
struct Base {
    std::uint64_t sequence = 0;
    std::vector<Installation> installations;
};

std::optional<Base> readSlot(std::string_view bytes) {
    if (bytes.size() < slotHeaderSize || bytes.substr(0, slotMagic.size()) != slotMagic)
        return std::nullopt;
    Reader header(bytes.substr(slotMagic.size(), slotHeaderSize - slotMagic.size()));
    const auto format = header.number<std::uint16_t>();
    header.number<std::uint16_t>();
    Base base;
    base.sequence = header.number<std::uint64_t>();
    const auto size = header.number<std::uint32_t>();
    const auto crc = header.number<std::uint32_t>();
    if (format != formatVersion || size > bytes.size() - slotHeaderSize) return std::nullopt;
    const std::string_view payload = bytes.substr(slotHeaderSize, size);
    if (crc32c(payload, crc32c(bytes.substr(0, slotHeaderSize - 4))) != crc) return std::nullopt;
    Reader entries(payload);
    const auto count = entries.number<std::uint32_t>();
    for (std::uint32_t i = 0; i < count && entries.ok(); ++i) {
        Installation installation;
        installation.identity = entries.identity();
        const auto ending = entries.number<std::uint8_t>();
        if (ending != 0) installation.lastEnding = static_cast<Ending>(ending);
        installation.release = entries.text();
        installation.leftovers = entries.texts();
        base.installations.push_back(std::move(installation));
    }
    if (!entries.whole() || base.installations.size() != count) return std::nullopt;
    return base;
}

}  // namespace

/// Applies one frame's body to what the record says; false when the body is garbled. The frames
/// after a begin frame are of the installation that it names.
bool apply(Contents& contents, std::string_view body) {
    std::optional<FileIdentity>& current = contents.current;
    Reader fields(body);
    const auto kind = static_cast<Kind>(fields.number<std::uint8_t>());
    if (kind == Kind::begin) {
        const auto purpose = static_cast<Purpose>(fields.number<std::uint8_t>());
        std::string tag = fields.text();
        const FileIdentity identity = fields.identity();
        std::string path = fields.text();
        if (!fields.whole()) return false;
        current = identity;
        Installation& installation = installationOf(contents, identity);
        if (purpose == Purpose::upgrade) {
            installation.unfinished = Unfinished{};
            installation.unfinished->installationPath = std::move(path);
        }
        if (installation.unfinished) installation.unfinished->tags.push_back(std::move(tag));
        return true;
    }
    if (!current) return true;  // a frame of no run: nothing to apply it to
    Installation& installation = installationOf(contents, *current);
    if (kind == Kind::end) {
        const auto ending = static_cast<Ending>(fields.number<std::uint8_t>());
        std::string release = fields.text();
        if (!fields.whole()) return false;
        installation.lastEnding = ending;
        if (ending == Ending::completed && !release.empty()) installation.release = std::move(release);
        installation.unfinished.reset();
        return true;
    }
    if (kind == Kind::leftovers) {
        std::vector<std::string> names = fields.texts();
        if (!fields.whole()) return false;
        installation.leftovers = std::move(names);
        return true;
    }
    if (!installation.unfinished) return true;
    Unfinished& run = *installation.unfinished;
    switch (kind) {
        case Kind::package: {
            Package package;
            package.name = fields.text();
            package.size = fields.number<std::uint64_t>();
            package.identity = fields.identity();
            package.comment = fields.text();
            run.package = std::move(package);
            break;
        }
        case Kind::folder: {
            const auto role = static_cast<Role>(fields.number<std::uint8_t>());
            const FileIdentity identity = fields.identity();
            (role == Role::backup ? run.backup : run.extraction) = identity;
            break;
        }
        case Kind::newVersion:
            run.newNames = fields.texts();
            break;
        case Kind::backup:
            run.oldNames = fields.texts();
            run.backupBegun = true;
            break;
        case Kind::step:
            switch (static_cast<Step>(fields.number<std::uint8_t>())) {
                case Step::stop:
                    run.stopped = true;
                    break;
                case Step::install:
                    run.installBegun = true;
                    break;
                case Step::rollBack:
                    run.cleanUpBegun = false;
                    break;
                case Step::cleanUp:
                    run.cleanUpBegun = true;
                    break;
                case Step::start:
                    break;
            }
            break;
        default:
            return false;
    }
    return fields.whole();
}

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
    const auto& table = crcTable();
    crc = ~crc;
    for (const char byte : bytes) crc = (crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(byte)) & 0xff];
    return ~crc;
}

Contents read(std::string_view bytes) {
    Contents contents;
    std::optional<Base> base;
    for (int slot = 0; slot < 2; ++slot) {
        if (bytes.size() <= slot * slotSize) break;
        std::optional<Base> found = readSlot(bytes.substr(slot * slotSize, slotSize));
        if (found && (!base || found->sequence > base->sequence)) {
            base = std::move(found);
            contents.slot = slot;
        }
    }
    if (!base) return contents;
    contents.ofThisFormat = true;
    contents.sequence = base->sequence;
    contents.installations = std::move(base->installations);
    contents.end = journalStart;
    const std::string salt = sequenceBytes(contents.sequence);
    while (bytes.size() > contents.end && bytes.size() - contents.end >= frameHeaderSize) {
        Reader header(bytes.substr(contents.end, frameHeaderSize));
        const auto size = header.number<std::uint32_t>();
        const auto crc = header.number<std::uint32_t>();
        if (size == 0 || size > bytes.size() - contents.end - frameHeaderSize) break;
        const std::string_view body = bytes.substr(contents.end + frameHeaderSize, size);
        if (crc32c(body, crc32c(salt)) != crc) break;
        Contents applied = contents;
        if (!apply(applied, body)) break;
        contents = std::move(applied);
        contents.end += frameHeaderSize + size;
    }
    return contents;
}

Frame begin(Purpose purpose, const std::string& tag, const FileIdentity& installation,
            const std::string& installationPath) {
    return {Writer(Kind::begin)
                .number(static_cast<std::uint8_t>(purpose))
                .text(tag)
                .identity(installation)
                .text(installationPath)
                .bytes};
}

Frame package(const Package& package) {
    return {Writer(Kind::package)
                .text(package.name)
                .number(package.size)
                .identity(package.identity)
                .text(package.comment)
                .bytes};
}

Frame folder(Role role, const FileIdentity& identity) {
    return {Writer(Kind::folder).number(static_cast<std::uint8_t>(role)).identity(identity).bytes};
}

Frame newVersion(const std::vector<std::string>& names) {
    return {Writer(Kind::newVersion).texts(names).bytes};
}

Frame backup(const std::vector<std::string>& oldNames) {
    return {Writer(Kind::backup).texts(oldNames).bytes};
}

Frame leftovers(const std::vector<std::string>& names) {
    return {Writer(Kind::leftovers).texts(names).bytes};
}

Frame step(Step step) { return {Writer(Kind::step).number(static_cast<std::uint8_t>(step)).bytes}; }

Frame end(Ending ending, const std::string& release) {
    return {Writer(Kind::end).number(static_cast<std::uint8_t>(ending)).text(release).bytes};
}

std::string framed(const Frame& frame, std::uint64_t sequence) {
    Writer header;
    header.number(static_cast<std::uint32_t>(frame.body.size()))
        .number(crc32c(frame.body, crc32c(sequenceBytes(sequence))));
    return header.bytes + frame.body;
}

std::optional<std::string> slot(const std::vector<Installation>& installations,
                                std::uint64_t sequence) {
    Writer entries;
    entries.number(static_cast<std::uint32_t>(installations.size()));
    for (const Installation& installation : installations) {
        entries.identity(installation.identity)
            .number(static_cast<std::uint8_t>(
                installation.lastEnding ? static_cast<std::uint8_t>(*installation.lastEnding) : 0))
            .text(installation.release)
            .texts(installation.leftovers);
    }
    if (slotHeaderSize + entries.bytes.size() > slotSize) return std::nullopt;
    Writer header;
    header.bytes = std::string(slotMagic);
    header.number(formatVersion)
        .number(std::uint16_t{0})
        .number(sequence)
        .number(static_cast<std::uint32_t>(entries.bytes.size()));
    header.number(crc32c(entries.bytes, crc32c(header.bytes)));
    return header.bytes + entries.bytes;
}

}  // namespace update::record

namespace update {
namespace {
using platform::Result;
using platform::Status;
}  // namespace

Result<RunRecord> RunRecord::open(platform::RunGuard guard) {
    const Result<std::string> bytes = guard.read();
    if (!bytes.ok()) return bytes.failure();
    record::Contents contents = record::read(bytes.value());
    return RunRecord(std::move(guard), std::move(contents));
}

const record::Installation* RunRecord::find(const platform::fs::FileIdentity& identity) const {
    for (const record::Installation& installation : contents_.installations)
        if (installation.identity == identity) return &installation;
    return nullptr;
}

bool RunRecord::unfinishedAt(const std::string& path) const {
    return std::any_of(contents_.installations.begin(), contents_.installations.end(),
                       [&](const record::Installation& each) {
                           return each.unfinished && each.unfinished->installationPath == path;
                       });
}

Status RunRecord::beginAnew() {
    if (Status cut = guard_.truncate(0); !cut.ok()) return cut;
    const std::optional<std::string> first = record::slot({}, 1);
    if (Status written = guard_.write(0, *first); !written.ok()) return written;
    contents_ = record::Contents{true, {}, 1, 0, 2 * record::slotSize, std::nullopt};
    return {};
}

Status RunRecord::append(const record::Frame& frame, bool durable) {
    if (!contents_.ofThisFormat) {
        if (Status begun = beginAnew(); !begun.ok()) return begun;
    }
    const std::string bytes = record::framed(frame, contents_.sequence);
    if (Status written = guard_.write(contents_.end, bytes); !written.ok()) return written;
    record::apply(contents_, frame.body);
    contents_.end += bytes.size();
    if (durable) return guard_.sync();
    return {};
}

Status RunRecord::end(record::Ending ending, const std::string& release) {
    if (Status ended = append(record::end(ending, release), true); !ended.ok()) return ended;
    const bool unfinished =
        std::any_of(contents_.installations.begin(), contents_.installations.end(),
                    [](const record::Installation& each) { return each.unfinished.has_value(); });
    return unfinished ? Status() : compact();
}

Status RunRecord::compact() {
    // The installation of this run first: where not all fit, the least recent go.
    std::vector<record::Installation> kept = contents_.installations;
    const auto current =
        std::find_if(kept.begin(), kept.end(), [&](const record::Installation& each) {
            return contents_.current && each.identity == *contents_.current;
        });
    if (current != kept.end()) std::rotate(kept.begin(), current, current + 1);
    std::optional<std::string> base = record::slot(kept, contents_.sequence + 1);
    while (!base && !kept.empty()) {
        kept.pop_back();
        base = record::slot(kept, contents_.sequence + 1);
    }
    const int slot = 1 - contents_.slot;
    if (Status written = guard_.write(slot * record::slotSize, *base); !written.ok())
        return written;
    if (Status synced = guard_.sync(); !synced.ok()) return synced;
    contents_.sequence += 1;
    contents_.slot = slot;
    contents_.installations = std::move(kept);
    contents_.end = 2 * record::slotSize;
    if (Status cut = guard_.truncate(contents_.end); !cut.ok()) return cut;
    return guard_.sync();
}

}  // namespace update
