// The reader's own walk of an archive's structure, on archives written here byte by byte: each
// record is a table of its fields, so that one field can be set to what a case needs.
#include "archive/zip_directory.hpp"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"
#ifdef UPDATE_LIBZIP_ORACLE
#include "zip_oracle.hpp"
#endif

namespace {

// One field of a record: its value and its width in bytes.
struct FieldValue {
    std::uint64_t value;
    int width;
};

// A record: its signature, then its fields, each least significant byte first.
std::string record(std::string_view signature, std::initializer_list<FieldValue> fields) {
    std::string bytes(signature);
    for (const FieldValue field : fields) {
        for (int i = 0; i < field.width; ++i) bytes += static_cast<char>(field.value >> 8 * i);
    }
    return bytes;
}

constexpr std::uint64_t marker = 0xFFFFFFFF;  // a 32-bit field whose value is in a ZIP64 field
constexpr std::uint64_t stored = 0;
constexpr std::uint64_t deflate = 8;
constexpr std::uint64_t dosTime = 0x50213456;
constexpr std::uint64_t someCrc = 0x12345678;  // never tested by the walk

// A stored member, and how its headers deviate from a plain one's.
struct Member {
    std::string name;
    std::string data;
    std::string localName = name;        // the local header's
    std::uint64_t localMethod = stored;  // the local header's
    std::uint64_t localExtraLength = 0;  // the local header's, with no extra field written
    std::vector<int> zip64Fields = {};   // of the central header: 0 size, 1 compressed, 2 offset
};

std::string localHeader(const Member& member) {
    return record("PK\x03\x04", {{20, 2},
                                 {0, 2},
                                 {member.localMethod, 2},
                                 {dosTime, 4},
                                 {someCrc, 4},
                                 {member.data.size(), 4},
                                 {member.data.size(), 4},
                                 {member.localName.size(), 2},
                                 {member.localExtraLength, 2}}) +
           member.localName;
}

// The central header of `member`, whose local header stands at `offset`: each field that
// `zip64Fields` names holds the marker, and its value is in the ZIP64 extra field, in their order.
std::string centralHeader(const Member& member, std::uint64_t offset) {
    const std::uint64_t values[] = {member.data.size(), member.data.size(), offset};
    std::uint64_t fields[] = {values[0], values[1], values[2]};
    std::string zip64;
    for (const int field : member.zip64Fields) {
        fields[field] = marker;
        zip64 += record("", {{values[field], 8}});
    }
    const std::string extra = zip64.empty() ? "" : record("", {{1, 2}, {zip64.size(), 2}}) + zip64;
    return record("PK\x01\x02", {{20, 2},
                                 {20, 2},
                                 {0, 2},
                                 {stored, 2},
                                 {dosTime, 4},
                                 {someCrc, 4},
                                 {fields[1], 4},
                                 {fields[0], 4},
                                 {member.name.size(), 2},
                                 {extra.size(), 2},
                                 {0, 2},
                                 {0, 2},
                                 {0, 2},
                                 {0, 4},
                                 {fields[2], 4}}) +
           member.name + extra;
}

std::string endRecord(std::uint64_t entries, std::uint64_t size, std::uint64_t offset,
                      std::string_view comment = "") {
    return record("PK\x05\x06", {{0, 2},
                                 {0, 2},
                                 {entries, 2},
                                 {entries, 2},
                                 {size, 4},
                                 {offset, 4},
                                 {comment.size(), 2}}) +
           std::string(comment);
}

const std::string emptyEndRecord = endRecord(0, 0, 0);

std::string zip64EndRecord(std::uint64_t entries, std::uint64_t size, std::uint64_t offset) {
    return record("PK\x06\x06", {{44, 8},
                                 {45, 2},
                                 {45, 2},
                                 {0, 4},
                                 {0, 4},
                                 {entries, 8},
                                 {entries, 8},
                                 {size, 8},
                                 {offset, 8}});
}

std::string zip64Locator(std::uint64_t recordOffset, std::uint64_t recordDisk = 0) {
    return record("PK\x06\x07", {{recordDisk, 4}, {recordOffset, 8}, {1, 4}});
}

// What the walk is to give: each member's stored name and where its data begins.
using Found = std::vector<std::pair<std::string, std::uint64_t>>;

// Members' local headers and data, then their central directory, then the end records that
// `ending` writes for the directory's entry count, size and offset.
struct Layout {
    std::string bytes;
    Found found;
};

template <class Ending>
Layout layout(const std::vector<Member>& members, Ending ending) {
    Layout made;
    std::vector<std::uint64_t> offsets;
    for (const Member& member : members) {
        offsets.push_back(made.bytes.size());
        made.bytes += localHeader(member);
        made.found.push_back({member.name, made.bytes.size() + member.localExtraLength});
        made.bytes += member.data;
    }
    const std::uint64_t directoryOffset = made.bytes.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
        made.bytes += centralHeader(members[i], offsets[i]);
    }
    made.bytes += ending(members.size(), made.bytes.size() - directoryOffset, directoryOffset,
                         made.bytes.size());
    return made;
}

// The end record alone, with `comment`.
auto plainEnd(std::string comment = "") {
    return [comment](std::uint64_t entries, std::uint64_t size, std::uint64_t offset,
                     std::uint64_t) { return endRecord(entries, size, offset, comment); };
}

// The ZIP64 end record, its locator on `recordDisk` and an end record whose fields all hold
// their markers.
auto zip64End(std::uint64_t recordedEntries, std::uint64_t recordDisk = 0) {
    return [=](std::uint64_t, std::uint64_t size, std::uint64_t offset, std::uint64_t recordAt) {
        return zip64EndRecord(recordedEntries, size, offset) + zip64Locator(recordAt, recordDisk) +
               endRecord(0xFFFF, marker, marker);
    };
}

const std::vector<Member> pair = {{"a.txt", "a\n"}, {"b.txt", "b\n"}};

std::vector<Member> withFirst(Member first) { return {std::move(first), pair[1]}; }

// `archive`, where the walk is to find no member.
Layout foundEmpty(Layout archive) {
    archive.found = {};
    return archive;
}

// libzip's texts, which the walk keeps where libzip refused an archive too.
const std::string inconsistent = "Zip archive inconsistent";
const std::string multiDisk = "Multi-disk zip archives not supported";

class ZipDirectory : public testing_support::ScratchTest {
  protected:
    // The members that the walk finds in `bytes`, or its failure's text.
    std::pair<Found, std::string> walk(const std::string& bytes) {
        testing_support::writeFile(scratch.root() / "archive.zip", bytes);
        const platform::Result<platform::fs::InputFile> file =
            platform::fs::InputFile::open(scratch.path("archive.zip"));
        if (!file.ok()) return {{}, "opening the test's archive: " + file.failure().text};
        const platform::Result<archive::zip::Directory> directory = archive::zip::readDirectory(
            file.value(), bytes.size(), archive::zip::StoredNames::kept);
#ifdef UPDATE_LIBZIP_ORACLE
        const testing_support::Comparison comparison =
            testing_support::compareReaders(scratch.path("archive.zip"));
        EXPECT_EQ(comparison.difference, "");
        EXPECT_EQ(comparison.refusalTexts, "");
        refusedByRule = comparison.refusedByRule;
#endif
        if (!directory.ok()) return {{}, directory.failure().text};
        Found found;
        for (std::size_t i = 0; i < directory.value().members.size(); ++i) {
            found.push_back({std::string(directory.value().storedNameOf(i)),
                             directory.value().members[i].dataOffset});
        }
        return {found, ""};
    }

    // The reader's own rule by which the last archive walked was refused where libzip opens it.
    std::string refusedByRule;
};

TEST_F(ZipDirectory, WalksTheStructureAsLibzipReadsIt) {
    struct Case {
        std::string what;
        Layout archive;
        std::string failure;  // empty: the archive's members are found
        // The reader's own rule, where it refuses what libzip opens.
        std::string readersRule = "";
    };
    const Case cases[] = {
        {"two members", layout(pair, plainEnd()), ""},
        {"no member", layout({}, plainEnd()), ""},
        {"a comment that holds an empty archive's end record: the real one's members reach "
         "further",
         layout(pair, plainEnd("holds " + emptyEndRecord)), ""},
        {"a first local header that names another method: the empty archive's record in the "
         "comment wins",
         foundEmpty(layout(withFirst({"a.txt", "a\n", "a.txt", deflate}),
                           plainEnd("holds " + emptyEndRecord))),
         ""},
        {"the same local header without a second end record: a lone directory isn't weighed",
         layout(withFirst({"a.txt", "a\n", "a.txt", deflate}), plainEnd()), ""},
        {"a local header's extra field that runs past the file's end: the data still begins "
         "after it",
         layout(withFirst({"a.txt", "a\n", "a.txt", stored, 0xFFFF}), plainEnd()), ""},
        {"the same local header, weighed against an empty archive's record in the comment: the "
         "empty one wins",
         foundEmpty(layout(withFirst({"a.txt", "a\n", "a.txt", stored, 0xFFFF}),
                           plainEnd("holds " + emptyEndRecord))),
         ""},
        {"a comment that holds a copy of the end record, and a local header that disagrees: no "
         "directory is taken",
         layout(withFirst({"a.txt", "a\n", "a.txt", deflate}),
                [](std::uint64_t entries, std::uint64_t size, std::uint64_t offset, std::uint64_t) {
                    const std::string copy = endRecord(entries, size, offset);
                    return endRecord(entries, size, offset, copy);
                }),
         inconsistent},
        {"a local header with another name",
         layout(withFirst({"a.txt", "a\n", "c.txt"}), plainEnd()),
         "the local header of member 1 doesn't match its central-directory entry",
         "a local header without its entry's name"},
        {"a comment longer than what follows the end record",
         [] {
             Layout cut = layout(pair, plainEnd("comment"));
             cut.bytes.pop_back();
             return cut;
         }(),
         inconsistent},
        {"entries that don't fill the directory",
         layout(pair,
                [](std::uint64_t entries, std::uint64_t size, std::uint64_t offset, std::uint64_t) {
                    return std::string(1, '\0') + endRecord(entries, size + 1, offset);
                }),
         inconsistent},
        {"ZIP64 records, the sizes and the offset in the ZIP64 extra field",
         layout({{"a.txt", "a\n", "a.txt", stored, 0, {0, 1, 2}},
                 {"b.txt", "b\n", "b.txt", stored, 0, {0, 2}}},
                zip64End(2)),
         ""},
        {"a ZIP64 locator that places its record on another disk", layout(pair, zip64End(2, 1)),
         multiDisk},
        {"a ZIP64 end record that counts fewer entries than the directory holds",
         layout(pair, zip64End(1)), inconsistent},
        {"an entry count that wrapped, where the directory holds too few for it",
         layout(pair, [](std::uint64_t, std::uint64_t size, std::uint64_t offset,
                         std::uint64_t) { return endRecord(1, size, offset); }),
         inconsistent},
    };
    for (const Case& c : cases) {
        const auto [found, failure] = walk(c.archive.bytes);
        EXPECT_EQ(failure, c.failure) << c.what;
#ifdef UPDATE_LIBZIP_ORACLE
        EXPECT_EQ(refusedByRule, c.readersRule) << c.what;
#endif
        EXPECT_EQ(found, c.failure.empty() ? c.archive.found : Found{}) << c.what;
    }
}

// A read that fails anywhere in the walk fails it with that read's failure. The archive's comment
// holds a second end record, so the first directory is walked again to weigh the two, and its
// local headers lie further apart than the window through which they are read.
TEST_F(ZipDirectory, AFailedReadFailsTheWalkWhereverItComes) {
#ifdef _WIN32
    constexpr int readFault = 30;  // ERROR_READ_FAULT
#else
    constexpr int readFault = EIO;
#endif
    const Layout archive = layout({{"a.txt", std::string(1 << 20, 'a')}, pair[1]},
                                  plainEnd("holds " + emptyEndRecord));
    testing_support::writeFile(scratch.root() / "archive.zip", archive.bytes);
    const platform::Result<platform::fs::InputFile> file =
        platform::fs::InputFile::open(scratch.path("archive.zip"));
    ASSERT_TRUE(file.ok()) << file.failure().text;
    const auto read = [&] {
        return archive::zip::readDirectory(file.value(), archive.bytes.size(),
                                           archive::zip::StoredNames::kept);
    };
    const unsigned inspections = static_cast<unsigned>(platform::fault::Kind::Inspect);
    platform::fault::arm(0, 0, platform::fault::Effect::Fail, inspections);
    ASSERT_TRUE(read().ok());
    const std::uint64_t reads = platform::fault::count();
    ASSERT_GE(reads, 3u);  // the file's tail and directory, and each local header
    for (std::uint64_t k = 1; k <= reads; ++k) {
        platform::fault::arm(k, readFault, platform::fault::Effect::Fail, inspections);
        const platform::Result<archive::zip::Directory> directory = read();
        platform::fault::disarm();
        ASSERT_FALSE(directory.ok()) << "read " << k;
        EXPECT_EQ(directory.failure().code, std::errc::io_error) << directory.failure().text;
    }
}

// More entries than an end record without ZIP64 records can count: it holds their number modulo
// 65,536, and the walk takes every entry that fills the directory. A ZIP64 end record's count is
// taken as it stands.
TEST_F(ZipDirectory, TakesACountWrappedAt16BitsOnlyWithoutZip64Records) {
    for (const std::size_t count : {65536u, 65537u}) {
        const Layout wrapped = layout(std::vector<Member>(count, Member{"m", ""}), plainEnd());
        const auto [found, failure] = walk(wrapped.bytes);
        EXPECT_EQ(failure, "") << count;
        EXPECT_EQ(found, wrapped.found) << count;
    }
    const Layout zip64 = layout(std::vector<Member>(65536, Member{"m", ""}), zip64End(0));
    EXPECT_EQ(walk(zip64.bytes), std::make_pair(Found{}, inconsistent));
}

// The local headers are read through a window of the file: a header whose fixed part ends inside
// the window and whose name runs past its end is read whole all the same.
TEST_F(ZipDirectory, ReadsALocalHeaderAcrossTheEndOfItsWindow) {
    constexpr std::size_t window = 4 * 1024;
    const std::size_t secondHeader = window - localHeader({"b.txt", ""}).size() + 3;
    const std::size_t firstData = secondHeader - localHeader({"a.txt", ""}).size();
    // A third member after it, large enough for the window to be refilled whole.
    const Layout across = layout({{"a.txt", std::string(firstData, 'a')},
                                  {"b.txt", "b\n"},
                                  {"c.txt", std::string(2 * window, 'c')}},
                                 plainEnd());
    EXPECT_EQ(walk(across.bytes), std::make_pair(across.found, std::string()));
}

}  // namespace
