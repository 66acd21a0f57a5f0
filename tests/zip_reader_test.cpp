#include "archive/zip_reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"
#include "zip_fixture.hpp"

namespace {

using archive::zip::Archive;
using platform::Result;
using platform::Status;
using testing_support::fixture;
using testing_support::namesOf;
using testing_support::readFile;
using testing_support::sampleData;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;
using testing_support::ZipArchive;
using testing_support::ZipExtraction;

TEST_P(ZipExtraction, ExtractsEveryMethodIntoWhatIsThere) {
    OPEN_FIXTURE(archive, "methods.zip");
    EXPECT_EQ(namesOf(archive),
              (std::vector<std::string>{"stored.bin", "deflate.bin", "bzip2.bin", "lzma.bin",
                                        "empty.bin", "sub/", "sub/deep/nested.txt"}));
    // A folder already there is taken as it stands.
    std::filesystem::create_directories(scratch.root() / "sub" / "deep");

    const Status extracted = extractAll(archive);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    const std::string data = sampleData();
    EXPECT_EQ(snapshot(scratch.root()), (Tree{{"stored.bin", data},
                                              {"deflate.bin", data},
                                              {"bzip2.bin", data},
                                              {"lzma.bin", data},
                                              {"empty.bin", ""},
                                              {"sub/", ""},
                                              {"sub/deep/", ""},
                                              {"sub/deep/nested.txt", "nested\n"}}));
}

TEST_P(ZipExtraction, ReadsZip64Records) {
    OPEN_FIXTURE(archive, "zip64.zip");
    const Status extracted = extractAll(archive);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_EQ(snapshot(scratch.root()),
              (Tree{{"first.bin", sampleData()}, {"second.txt", "second\n"}}));
}

// End records that aren't the archive's, in its comment or in a member's data: the archive is read
// by the one that libzip takes, its real one unless the real one's local headers disagree with it.
TEST_P(ZipExtraction, TakesTheEndRecordThatLibzipTakes) {
    const std::string emptyRecord = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    const std::pair<std::string, Tree> cases[] = {
        {"comment_empty_record.zip", {{"a.txt", "a\n"}, {"b.txt", "b\n"}}},
        {"comment_multidisk_record.zip", {{"a.txt", "a\n"}, {"b.txt", "b\n"}}},
        {"member_empty_record.zip", {{"a.txt", "a\n"}, {"b.bin", emptyRecord}}},
        // The first local header names another method than its entry: the empty record wins.
        {"disagreeing_local_header.zip", {}},
    };
    for (const auto& [name, expected] : cases) {
        const std::string folder = scratch.path(name);
        std::filesystem::create_directories(testing_support::fromUtf8(folder));
        OPEN_FIXTURE(archive, name);
        const Status extracted = extractAll(archive, folder);
        ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
        EXPECT_EQ(snapshot(testing_support::fromUtf8(folder)), expected) << name;
    }
}

// More members than an end record without ZIP64 records can count: its count holds their number
// modulo 65,536, and the central directory holds them all.
TEST_F(ZipArchive, ReadsEveryMemberPastAWrappedCount) {
    OPEN_FIXTURE(archive, "wrapped_count.zip");
    const std::vector<std::string> names = namesOf(archive);
    ASSERT_EQ(names.size(), 65537u);
    EXPECT_EQ(names[0], "m/000000");
    EXPECT_EQ(names[65535], "m/065535");
    EXPECT_EQ(names[65536], "m/065536");
    const Status written = writeMember(archive, 65536, "last");
    ASSERT_TRUE(written.ok()) << written.failure().text;
    EXPECT_EQ(readFile(scratch.root() / "last"), "last\n");
}

TEST_F(ZipArchive, EmptyArchiveHasNoMembers) {
    OPEN_FIXTURE(archive, "empty.zip");
    EXPECT_TRUE(archive.memberNames().empty());
}

// An extra field may end with up to three bytes of zero padding, as aligned Android packages do.
TEST_F(ZipArchive, TakesAnExtraFieldPaddedWithZeros) {
    OPEN_FIXTURE(archive, "extra_padded.zip");
    EXPECT_EQ(namesOf(archive), std::vector<std::string>{"data.bin"});
}

TEST_P(ZipExtraction, DecodesNamesByTheirFlag) {
    OPEN_FIXTURE(archive, "names.zip");
    // Code page 437 without flag bit 11 (0x82 is "é"), UTF-8 with it; a name ends at its first NUL.
    EXPECT_EQ(namesOf(archive),
              (std::vector<std::string>{"café.txt", "中文/文件.txt", "cut", "trés", "über"}));
    const Status extracted = extractAll(archive);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_EQ(snapshot(scratch.root()), (Tree{{"café.txt", "cp437\n"},
                                              {"中文/", ""},
                                              {"中文/文件.txt", "utf-8\n"},
                                              {"cut", "cut\n"},
                                              {"trés", "cp437 cut\n"},
                                              {"über", "utf-8 cut\n"}}));
}

// Names from elsewhere than flag bit 11: an Info-ZIP Unicode Path field whose CRC-32 is the stored
// name's (one that names another name's CRC-32 is ignored), and code page 437's graphic
// characters for control bytes and 0x7F.
TEST_F(ZipArchive, DecodesNamesFromTheUnicodePathFieldAndCodePage437) {
    {
        OPEN_FIXTURE(archive, "unicode_path.zip");
        EXPECT_EQ(namesOf(archive), (std::vector<std::string>{"中文/文件.txt", "stale.txt"}));
    }
    OPEN_FIXTURE(archive, "cp437_controls.zip");
    EXPECT_EQ(namesOf(archive), std::vector<std::string>{"a☺b⌂c.txt"});
}

TEST_P(ZipExtraction, EveryOccurrenceOfANameGetsTheLastContents) {
    OPEN_FIXTURE(archive, "duplicates.zip");
    EXPECT_EQ(namesOf(archive), (std::vector<std::string>{"dup.txt", "other.txt", "dup.txt"}));
    const Status first = writeMember(archive, 0, "first.txt");
    ASSERT_TRUE(first.ok()) << first.failure().text;
    EXPECT_EQ(readFile(scratch.root() / "first.txt"), "last\n");
    std::filesystem::remove(scratch.root() / "first.txt");
    const Status extracted = extractAll(archive);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_EQ(snapshot(scratch.root()), (Tree{{"dup.txt", "last\n"}, {"other.txt", "other\n"}}));
}

TEST_F(ZipArchive, CloseReleasesTheArchive) {
    const std::filesystem::path copy = scratch.root() / "copy.zip";
    std::filesystem::copy_file(fixture("duplicates.zip"), copy);
    Result<Archive> opened = testing_support::openArchive(testing_support::utf8(copy.u8string()));
    ASSERT_TRUE(opened.ok()) << opened.failure().text;
    opened.value().close();
    // Windows refuses to remove a file that is still open.
    std::error_code error;
    EXPECT_TRUE(std::filesystem::remove(copy, error)) << error.message();
    EXPECT_EQ(opened.value().memberNames().size(), 3u);
    const Status written = writeMember(opened.value(), 0, "dup.txt");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.failure().code, std::errc::invalid_argument);
    // Another reader would read the file released.
    EXPECT_FALSE(opened.value().anotherReader().ok());
}

// Every reader reads the file that was opened, whatever comes to stand at its path meanwhile:
// another reader takes a handle of that open file, never the path. One that can't have its handle
// fails with the reason.
TEST_P(ZipExtraction, EveryReaderReadsTheFileOpened) {
    // Wine's ReOpenFile opens the path at which the file was opened.
    if (testing_support::underWine() && GetParam() > 1)
        GTEST_SKIP() << "under Wine another handle of a file opens its path again";
    const std::string path = scratch.path("package.zip");
    std::vector<testing_support::Member> opened;
    std::vector<testing_support::Member> planted;
    Tree unpacked;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        opened.push_back({name, std::string(40000 + i, 'o')});
        planted.push_back({name, "planted"});
        unpacked[name] = opened.back().contents;
    }
    testing_support::makeZip(path, opened);
    OPEN_ARCHIVE(archive, path);
    std::filesystem::rename(testing_support::fromUtf8(path), scratch.root() / "moved.zip");
    testing_support::makeZip(path, planted);
    const std::string folder = scratch.path("out");
    std::filesystem::create_directories(testing_support::fromUtf8(folder));
    const Status extracted = extractAll(archive, folder);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_EQ(snapshot(testing_support::fromUtf8(folder)), unpacked);

#ifdef _WIN32
    constexpr int refusal = 5;  // ERROR_ACCESS_DENIED
#else
    constexpr int refusal = EACCES;
#endif
    platform::fault::arm(1, refusal, platform::fault::Effect::Fail,
                         static_cast<unsigned>(platform::fault::Kind::Inspect));
    const Result<Archive> another = archive.anotherReader();
    platform::fault::disarm();
    ASSERT_FALSE(another.ok());
    EXPECT_EQ(another.failure().code, std::errc::permission_denied) << another.failure().text;
    EXPECT_TRUE(another.failure().text.starts_with(
                           "open archive \"" + path + "\": reopen \"" + path + "\": "))
        << another.failure().text;
}

TEST_F(ZipArchive, OpenFailsForWhatIsNoReadableArchive) {
    writeFile(scratch.root() / "empty", "");
    writeFile(scratch.root() / "text.zip", "just some text, no archive at all\n");
    writeFile(scratch.root() / "data.rar", std::string("Rar!\x1A\x07\x01\x00", 8) + "more");
    struct Case {
        std::string path;
        std::errc code;
        std::string reason;
    };
    const Case cases[] = {
        {scratch.path("text.zip"), std::errc::bad_message, "Not a zip archive"},
        {scratch.path("data.rar"), std::errc::bad_message, "Not a zip archive"},
        {fixture("truncated.zip"), std::errc::bad_message, "Not a zip archive"},
        {scratch.path("empty"), std::errc::bad_message, "Not a zip archive"},
        {fixture("local_name_mismatch.zip"), std::errc::bad_message,
         "the local header of member 2 doesn't match its central-directory entry"},
        // Two entries that name the same local header.
        {fixture("overlapping.zip"), std::errc::bad_message,
         "the local header of member 2 doesn't match its central-directory entry"},
        // libzip itself refuses "\xff"; an overlong form passes its test but not the reader's.
        {fixture("utf8_invalid.zip"), std::errc::bad_message, "inconsistent"},
        {fixture("utf8_overlong.zip"), std::errc::illegal_byte_sequence,
         "the name of member 1 is flagged as UTF-8 but isn't valid UTF-8"},
        // An extra field with three bytes after its last block that aren't padding.
        {fixture("extra_garbled.zip"), std::errc::bad_message, "Zip archive inconsistent"},
        {fixture("aes_strength.zip"), std::errc::not_supported, "Encryption method not supported"},
    };
    for (const Case& c : cases) {
        const Result<Archive> opened = testing_support::openArchive(c.path);
        ASSERT_FALSE(opened.ok()) << c.path;
        EXPECT_EQ(opened.failure().code, c.code) << opened.failure().text;
        const std::string& text = opened.failure().text;
        EXPECT_TRUE(text.starts_with("open archive \"" + c.path + "\": ")) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

TEST_P(ZipExtraction, DamagedOrRefusedMemberFails) {
    struct Case {
        std::string archive;
        std::errc code;
        std::string reason;  // empty: whatever libzip says
        bool writtenWhole;   // the CRC test comes after the member's file has been written
    };
    const Case cases[] = {
        {"crc_deflate.zip", std::errc::bad_message, "CRC error", true},
        {"crc_lzma.zip", std::errc::bad_message, "CRC error", true},
        {"damaged_deflate.zip", std::errc::bad_message, "", false},
        {"damaged_lzma.zip", std::errc::bad_message, "", false},
        {"method_98.zip", std::errc::not_supported, "unsupported compression method 98", false},
        {"encrypted.zip", std::errc::not_supported, "No password provided: the member is encrypted",
         false},
        {"aes_1.zip", std::errc::not_supported, "No password provided: the member is encrypted",
         false},
        {"aes_2.zip", std::errc::not_supported, "No password provided: the member is encrypted",
         false},
    };
    const std::string data = sampleData();
    for (const Case& c : cases) {
        const std::string folder = scratch.path(c.archive);
        std::filesystem::create_directories(testing_support::fromUtf8(folder));
        OPEN_FIXTURE(archive, c.archive);
        const Status extracted = extractAll(archive, folder);
        ASSERT_FALSE(extracted.ok()) << c.archive;
        EXPECT_EQ(extracted.failure().code, c.code) << extracted.failure().text;
        const std::string& text = extracted.failure().text;
        EXPECT_TRUE(text.starts_with("extract member \"data.bin\": ")) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        if (c.writtenWhole) {
            EXPECT_EQ(readFile(scratch.root() / c.archive / "data.bin"), data);
        }
    }
}

TEST_F(ZipArchive, FailedWriteIsReported) {
#ifdef _WIN32
    constexpr int diskFull = 112;  // ERROR_DISK_FULL
#else
    constexpr int diskFull = ENOSPC;
#endif
    OPEN_FIXTURE(archive, "methods.zip");
    // The stored member is written piece by piece, the deflate member inflated whole at once.
    for (const std::size_t member : {0u, 1u}) {
        const std::string name = std::to_string(member);
        // Count the changes that one member makes: opening its file, its writes, closing it.
        // Writing it again, over the file, takes more: removing it first.
        platform::fault::arm(0, 0, platform::fault::Effect::Fail,
                             static_cast<unsigned>(platform::fault::Kind::Change));
        ASSERT_TRUE(writeMember(archive, member, name).ok());
        const std::uint64_t changes = platform::fault::count();
        ASSERT_GE(changes, 3u);

        for (std::uint64_t k = 1; k <= changes; ++k) {
            platform::fault::arm(k, diskFull, platform::fault::Effect::Fail,
                                 static_cast<unsigned>(platform::fault::Kind::Change));
            const Status written = writeMember(archive, member, name);
            platform::fault::disarm();
            ASSERT_FALSE(written.ok()) << "member " << member << ", change " << k;
            EXPECT_EQ(written.failure().code, std::errc::no_space_on_device)
                << written.failure().text;
        }
    }
}

// Members larger than a piece stream through it, their CRC-32 tested at the end; a damaged one
// fails after what was decoded before the damage has been written.
TEST_P(ZipExtraction, LargeMembersStream) {
    std::string data;
    for (int i = 0; i < 24; ++i) data += sampleData();
    const std::string whole = scratch.path("whole");
    std::filesystem::create_directories(testing_support::fromUtf8(whole));
    OPEN_FIXTURE(large, "large.zip");
    const Status extracted = extractAll(large, whole);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_TRUE(readFile(scratch.root() / "whole" / "large.bin") == data);
    EXPECT_EQ(readFile(scratch.root() / "whole" / "random.bin").size(), 555313u);

    OPEN_FIXTURE(damaged, "damaged_large.zip");
    const Status failed = extractAll(damaged);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().code, std::errc::bad_message) << failed.failure().text;
    const std::string written = readFile(scratch.root() / "large.bin");
    const std::size_t intact = 1024 * 1024;
    ASSERT_GE(written.size(), intact);
    EXPECT_TRUE(written.compare(0, intact, data, 0, intact) == 0);
}

}  // namespace
