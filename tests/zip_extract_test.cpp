// The extraction of whole archives: where each member lands, a file that meets a folder, the order
// of failures across threads, and the hostile member names and memory that runs out while a
// package is unpacked.
#include "archive/zip_extract.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "allocation_limit.hpp"
#include "platform/fs.hpp"
#include "folder_moves.hpp"
#include "scratch.hpp"
#include "update/phases.hpp"
#include "zip_fixture.hpp"
#include "zip_maker.hpp"

namespace {
namespace fs = platform::fs;
namespace path = platform::path;
using platform::Status;
using testing_support::extractPackageAt;
using testing_support::HostileArchive;
using testing_support::makeZip;
using testing_support::Member;
using testing_support::namesOf;
using testing_support::readFile;
using testing_support::sampleData;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;
using testing_support::ZipExtraction;

TEST(ZipMemberPath, FollowsTheExtractionRules) {
    struct Case {
        std::string name;
        std::vector<std::string> components;
        bool isFolder;
    };
    const Case cases[] = {
        {"plain.txt", {"plain.txt"}, false},
        {"../../app.dll", {"app.dll"}, false},
        {"..\\..\\x", {"x"}, false},
        {"C:/Windows/app.dll", {"Windows", "app.dll"}, false},
        {"a:b", {"b"}, false},
        {"/:../x", {"x"}, false},
        {"\\\\server\\share\\x", {"x"}, false},
        {"//server/share/dir/x", {"dir", "x"}, false},
        {"//server", {"server"}, false},
        {"/absolute/x", {"absolute", "x"}, false},
        {"a/../b", {"a", "b"}, false},
        {"./a/./b/", {"a", "b"}, true},
        {"a\\b\\", {"a", "b"}, true},
        {"a?b.txt", {"a_b.txt"}, false},
        {"a<b>c|d\"e*f", {"a_b_c_d_e_f"}, false},
        {"run.bat:hidden", {"run.bat_hidden"}, false},
        {"dir.", {"dir"}, false},
        {"dots../x..", {"dots", "x"}, false},
        {"a/..../b", {"a", "b"}, false},
        {"..:", {".._"}, false},
        {"...", {}, false},
        {"", {}, false},
        {"/", {}, true},
        {"C:", {}, false},
        {std::string("a\0b/c", 5), {"a"}, false},
        {std::string("dir/\0x", 6), {"dir"}, true},
    };
    for (const Case& c : cases) {
        const archive::zip::MemberPath path = archive::zip::memberPath(c.name);
        EXPECT_EQ(path.components, c.components) << c.name;
        EXPECT_EQ(path.isFolder, c.isFolder) << c.name;
    }
}

// The run's extraction folder is new: a file there that no member wrote is someone else's, and
// is neither written over nor removed.
TEST_P(ZipExtraction, AFileAlreadyThereFailsItsMemberAndStays) {
    writeFile(scratch.root() / "sub" / "deep" / "nested.txt", "someone else's");
    OPEN_FIXTURE(archive, "methods.zip");
    const Status extracted = extractAll(archive);
    ASSERT_FALSE(extracted.ok());
    const std::string nested = platform::path::join(
        platform::path::join(platform::path::join(scratch.path(), "sub"), "deep"), "nested.txt");
    EXPECT_TRUE(extracted.failure().text.starts_with("open \"" + nested + "\": "))
        << extracted.failure().text;
    EXPECT_EQ(readFile(scratch.root() / "sub" / "deep" / "nested.txt"), "someone else's");
    EXPECT_EQ(readFile(scratch.root() / "stored.bin"), sampleData());
}

TEST_P(ZipExtraction, HostileNamesLandInsideTheFolder) {
    // Three levels deep, so that a name that climbed out would show in the snapshot.
    const std::string folder = scratch.path("a/b/c");
    std::filesystem::create_directories(testing_support::fromUtf8(folder));
    OPEN_FIXTURE(archive, "hostile.zip");
    const Status extracted = extractAll(archive, folder);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_EQ(snapshot(scratch.root()), (Tree{{"a/", ""},
                                              {"a/b/", ""},
                                              {"a/b/c/", ""},
                                              {"a/b/c/up3.txt", "up3\n"},
                                              {"a/b/c/up2.txt", "up2\n"},
                                              {"a/b/c/absolute.txt", "absolute\n"},
                                              {"a/b/c/Windows/", ""},
                                              {"a/b/c/Windows/app.dll", "app\n"},
                                              {"a/b/c/unc.txt", "unc\n"},
                                              {"a/b/c/drive.txt", "drive\n"},
                                              {"a/b/c/a/", ""},
                                              {"a/b/c/a/b.txt", "b\n"},
                                              {"a/b/c/a_b_c.txt", "forbidden\n"},
                                              {"a/b/c/run.bat_hidden", "stream\n"},
                                              {"a/b/c/dir/", ""},
                                              {"a/b/c/dir/file", "dots\n"}}));
}

// Names that spell their folders in different ways land in the same folders, whichever spelling
// comes first; a drive prefix is taken off once ("C:a:/x" lands in "a_", "a:/y" in the folder).
TEST_P(ZipExtraction, FoldersSpelledInManyWaysAreOneFolder) {
    makeZip(scratch.path("spellings.zip"), {{"a/b/one", "1"},
                                            {"a\\b\\two", "2"},
                                            {"./a/b./three", "3"},
                                            {"C:a/b/four", "4"},
                                            {"//server/share/a/b/five", "5"},
                                            {"a//b/six", "6"},
                                            {"a/b/one", "one again"},
                                            {"C:a:/x", "x"},
                                            {"a:/y", "y"},
                                            {"a/b/../c/seven", "7"}});
    OPEN_ARCHIVE(archive, scratch.path("spellings.zip"));
    const std::string folder = scratch.path("out");
    std::filesystem::create_directories(testing_support::fromUtf8(folder));
    const Status extracted = extractAll(archive, folder);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_EQ(snapshot(testing_support::fromUtf8(folder)), (Tree{{"a/", ""},
                                                               {"a/b/", ""},
                                                               {"a/b/one", "one again"},
                                                               {"a/b/two", "2"},
                                                               {"a/b/three", "3"},
                                                               {"a/b/four", "4"},
                                                               {"a/b/five", "5"},
                                                               {"a/b/six", "6"},
                                                               {"a/b/c/", ""},
                                                               {"a/b/c/seven", "7"},
                                                               {"a_/", ""},
                                                               {"a_/x", "x"},
                                                               {"y", "y"}}));
}

TEST_P(ZipExtraction, NameWithNoPathLeft) {
    OPEN_FIXTURE(archive, "no_path.zip");
    ASSERT_EQ(namesOf(archive), (std::vector<std::string>{"./", "..."}));
    // The folder member "./" is the extraction folder itself: nothing to do. The file member fails.
    const Status extracted = extractAll(archive);
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.failure().code, std::errc::invalid_argument);
    EXPECT_EQ(extracted.failure().text,
              "extract member \"...\": no path remains after its name is cleaned");
    EXPECT_TRUE(snapshot(scratch.root()).empty());
}

// A member that fails before any file is written: nothing after it is begun, on any thread.
TEST_P(ZipExtraction, NothingAfterAFailureMetFirstIsBegun) {
    std::vector<Member> members = {{"...", "no path"}};
    for (int i = 0; i < 20; ++i) {
        members.push_back({"f" + std::to_string(i % 4) + "/" + std::to_string(i), "later"});
    }
    members.push_back({"folder/", ""});
    makeZip(scratch.path("first_fails.zip"), members);
    const std::string folder = scratch.path("x");
    std::filesystem::create_directories(testing_support::fromUtf8(folder));
    OPEN_ARCHIVE(archive, scratch.path("first_fails.zip"));
    const Status extracted = extractAll(archive, folder);
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.failure().text,
              "extract member \"...\": no path remains after its name is cleaned");
    EXPECT_TRUE(snapshot(testing_support::fromUtf8(folder)).empty());
}

// A file member that lands where another member needs a folder: what fails depends on whether
// the file or the folder comes first, so the members are extracted in archive order, and nothing
// after the failing member is written.
TEST_P(ZipExtraction, AFileWhereAFolderIsNeededFailsAsInArchiveOrder) {
    struct Case {
        std::vector<Member> members;
        std::string operation;  // the one that fails, on "a"
        Tree left;
    };
    const Case cases[] = {
        {{{"a", "file"}, {"a/b", "below"}, {"later.txt", "later"}}, "make folder", {{"a", "file"}}},
        {{{"a/b", "below"}, {"a", "file"}, {"later.txt", "later"}},
         "open",
         {{"a/", ""}, {"a/b", "below"}}},
        {{{"a", "file"}, {"a/", ""}, {"later.txt", "later"}}, "make folder", {{"a", "file"}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string folder = scratch.path(std::to_string(i));
        std::filesystem::create_directories(testing_support::fromUtf8(folder));
        makeZip(folder + ".zip", c.members);
        OPEN_ARCHIVE(archive, folder + ".zip");
        const Status extracted = extractAll(archive, folder);
        ASSERT_FALSE(extracted.ok()) << i;
        const std::string failing =
            c.operation + " \"" + platform::path::join(folder, "a") + "\": ";
        EXPECT_TRUE(extracted.failure().text.starts_with(failing)) << extracted.failure().text;
        EXPECT_EQ(snapshot(testing_support::fromUtf8(folder)), c.left) << i;
    }
}

// The earliest failing member's failure is the one returned, though members after it fail sooner:
// "late.bin" fails its CRC test only once written whole, "blocked" (a folder stands there) as
// soon as its file is opened, "..." before any file is written.
TEST_P(ZipExtraction, TheEarliestFailingMemberIsReported) {
    std::filesystem::create_directories(scratch.root() / "blocked");
    OPEN_FIXTURE(archive, "late_failure.zip");
    const Status extracted = extractAll(archive);
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.failure().text, "extract member \"late.bin\": CRC error");
    EXPECT_EQ(readFile(scratch.root() / "first.txt"), "first\n");
    std::string late;
    for (int i = 0; i < 8; ++i) late += sampleData();
    EXPECT_EQ(readFile(scratch.root() / "late.bin"), late);
}

// Names that differ only in letter case name one file on Windows, which ends with the contents of
// the last of them, written by one thread at a time; elsewhere they name different files.
TEST_P(ZipExtraction, NamesThatDifferInCaseAsTheFileSystemComparesThem) {
    std::vector<Member> members;
    Tree expected;
    for (int variant = 0; variant < 16; ++variant) {
        std::string name = "same.txt";
        for (int letter = 0; letter < 4; ++letter) {
            if (variant & 1 << letter) name[letter] = static_cast<char>(std::toupper(name[letter]));
        }
        members.push_back(
            {name, std::string((16 - variant) * 50000, static_cast<char>('a' + variant))});
#ifdef _WIN32
        expected = {{"same.txt", members.back().contents}};
#else
        expected[name] = members.back().contents;
#endif
    }
    makeZip(scratch.path("case.zip"), members);
    const std::string folder = scratch.path("x");
    std::filesystem::create_directories(testing_support::fromUtf8(folder));
    OPEN_ARCHIVE(archive, scratch.path("case.zip"));
    const Status extracted = extractAll(archive, folder);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().text;
    EXPECT_TRUE(snapshot(testing_support::fromUtf8(folder)) == expected);
}

/// The contents of the file at `path`, read through the seam.
std::string seamRead(const std::string& path) {
    auto file = fs::InputFile::open(path);
    const auto size =
        file.ok() ? file.value().size() : platform::Result<std::uint64_t>(file.failure());
    if (!size.ok()) return "<unreadable>";
    std::string contents(size.value(), '\0');
    const auto got = file.value().read(contents);
    return got.ok() && got.value() == contents.size() ? contents : "<unreadable>";
}

// Hostile member names known from advisories, unpacked by the package intake with one and with
// several workers: each lands inside the extraction folder under its cleaned name, or fails as a
// reported failure.

/// The tree below `folder` read through the seam, whose Windows paths take names such as "CON"
/// literally.
Tree seamSnapshot(const std::string& folder, const std::string& prefix = "") {
    Tree tree;
    const auto names = fs::listFolder(folder);
    EXPECT_TRUE(names.ok()) << names.failure().text;
    if (!names.ok()) return tree;
    for (const std::string& name : names.value()) {
        const std::string path = path::join(folder, name);
        if (fs::isFolder(path)) {
            tree[prefix + name + "/"] = "";
            tree.merge(seamSnapshot(path, prefix + name + "/"));
        } else {
            tree[prefix + name] = seamRead(path);
        }
    }
    return tree;
}

TEST_P(HostileArchive, NamesLandCleanedInsideTheExtractionFolder) {
    const platform::Status unpacked = unpack({
        {"../evil.txt", "dot-dot slash"},
        {"..\\..\\evil2.txt", "dot-dot backslash"},
        {"D:/Windows/system.ini", "drive"},
        {"/:../colon.txt", "slash colon"},
        {"\\\\server\\share\\unc.txt", "unc"},
        {"CON", "device"},
        {"NUL.txt", "device with extension"},
        {"aux/prn.log", "devices as folder and file"},
        {"run.bat:hidden", "alternate data stream"},
        {"trailing dots.../x..", "dots"},
        {"blank /x ", "blanks"},
    });
    ASSERT_TRUE(unpacked.ok()) << unpacked.failure().text;
    expectNothingOutside();
    EXPECT_EQ(seamSnapshot(extraction()), (Tree{{"evil.txt", "dot-dot slash"},
                                                {"evil2.txt", "dot-dot backslash"},
                                                {"Windows/", ""},
                                                {"Windows/system.ini", "drive"},
                                                {"colon.txt", "slash colon"},
                                                {"unc.txt", "unc"},
                                                {"CON", "device"},
                                                {"NUL.txt", "device with extension"},
                                                {"aux/", ""},
                                                {"aux/prn.log", "devices as folder and file"},
                                                {"run.bat_hidden", "alternate data stream"},
                                                {"trailing dots/", ""},
                                                {"trailing dots/x", "dots"},
                                                {"blank /", ""},
                                                {"blank /x ", "blanks"}}));
}

// A file member named like an earlier folder member, and the other way round: the second can't be
// made, and that is a reported failure with the path.
TEST_P(HostileArchive, AFileAndAFolderOfOneNameFail) {
    const std::vector<std::vector<Member>> archives = {
        {{"x/", ""}, {"x", "file over a folder"}},
        {{"x", "file"}, {"x/", ""}},
        {{"x", "file"}, {"x/y.txt", "below a file"}},
    };
    for (const std::vector<Member>& members : archives) {
        const platform::Status unpacked = unpack(members);
        ASSERT_FALSE(unpacked.ok()) << members[1].name;
        EXPECT_NE(unpacked.failure().text.find("x"), std::string::npos) << unpacked.failure().text;
        expectNothingOutside();
        ASSERT_TRUE(testing_support::removeTree(scratch.path("out")).ok());
    }
}

// Memory that runs out at any point of the unpacking, on any thread (a worker's own reader, a
// member's decoding), fails the archive with the failure of the member it stopped, or of the
// archive, and never ends the process.
TEST_P(HostileArchive, MemoryThatRunsOutWhileUnpackingFailsTheArchive) {
    constexpr std::size_t pieceSize = 256 * 1024;
    std::vector<Member> members;
    for (int i = 0; i < 600; ++i)
        members.push_back({"m/" + std::to_string(i), std::string(900, 'x')});
    makeZip(scratch.path("package.zip"), members);
    ASSERT_TRUE(fs::makeFolder(scratch.path("out")).ok());
    const std::string archiveFailure =
        "unpack \"" + scratch.path("package.zip") + "\": out of memory";
    std::set<std::string> failures;
    for (std::size_t from = 1;; ++from) {
        platform::Status unpacked;
        std::size_t counted = 0;
        {
            const testing_support::AllocationLimit limit(pieceSize, from);
            unpacked = extractPackageAt(scratch.path("package.zip"), extraction(),
                                        scratch.path("out"), GetParam())
                           .status();
            counted = testing_support::AllocationLimit::counted();
        }
        if (fs::exists(extraction())) {
            ASSERT_TRUE(testing_support::removeTree(extraction()).ok());
        }
        if (counted < from) {
            EXPECT_TRUE(unpacked.ok()) << from << ": " << unpacked.failure().text;
            break;
        }
        ASSERT_FALSE(unpacked.ok()) << from;
        EXPECT_EQ(unpacked.failure().code, std::errc::not_enough_memory) << from;
        const std::string& text = unpacked.failure().text;
        const std::string memberSuffix = "\": out of memory";
        const bool memberFailure = text.rfind("extract member \"m/", 0) == 0 &&
                                   text.size() > memberSuffix.size() &&
                                   text.substr(text.size() - memberSuffix.size()) == memberSuffix;
        EXPECT_TRUE(text == archiveFailure || memberFailure) << from << ": " << text;
        failures.insert(memberFailure ? "member" : "archive");
    }
    // Several workers open a reader each once the archive is read: memory runs out in them too.
    const std::set<std::string> expected = GetParam() == 1
                                               ? std::set<std::string>{"archive"}
                                               : std::set<std::string>{"archive", "member"};
    EXPECT_EQ(failures, expected);
}

}  // namespace
