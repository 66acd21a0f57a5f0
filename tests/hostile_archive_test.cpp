// Hostile member names known from advisories, unpacked by the package intake with one and with
// several workers: each lands inside the extraction folder under its cleaned name, or fails as a
// reported failure.
#include <gtest/gtest.h>

#include <set>

#include "allocation_limit.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"
#include "update/phases.hpp"
#include "zip_maker.hpp"

namespace {
using testing_support::makeZip;
using testing_support::Member;
using testing_support::Scratch;
using testing_support::Tree;
namespace fs = platform::fs;

/// The tree below `folder` read through the seam, whose Windows paths take names such as "CON"
/// literally.
Tree seamSnapshot(const std::string& folder, const std::string& prefix = "") {
    Tree tree;
    const auto names = fs::listFolder(folder);
    EXPECT_TRUE(names.ok()) << names.failure().text;
    if (!names.ok()) return tree;
    for (const std::string& name : names.value()) {
        const std::string path = fs::join(folder, name);
        if (fs::isFolder(path)) {
            tree[prefix + name + "/"] = "";
            tree.merge(seamSnapshot(path, prefix + name + "/"));
        } else {
            const auto contents = fs::readFile(path);
            tree[prefix + name] = contents.ok() ? contents.value() : "<unreadable>";
        }
    }
    return tree;
}

class HostileArchive : public testing::TestWithParam<unsigned> {
  protected:
    ~HostileArchive() override {
        // Entries named like Windows devices go through the seam, not through std::filesystem.
        if (fs::exists(scratch.path("out"))) {
            EXPECT_TRUE(fs::removeTree(scratch.path("out")).ok());
        }
    }

    platform::Status unpack(const std::vector<Member>& members) {
        makeZip(scratch.path("package.zip"), members);
        if (!fs::exists(scratch.path("out"))) {
            EXPECT_TRUE(fs::makeFolder(scratch.path("out")).ok());
        }
        return update::extractPackage(scratch.path("package.zip"), extraction(),
                                      scratch.path("out"), GetParam());
    }
    std::string extraction() const { return fs::join(scratch.path("out"), "extract"); }
    /// Everything in the scratch folder but the archive: the extraction folder must hold it all.
    void expectNothingOutside() const {
        const auto top = fs::listFolder(scratch.path());
        ASSERT_TRUE(top.ok());
        std::vector<std::string> names = top.value();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"out", "package.zip"}));
        EXPECT_EQ(fs::listFolder(scratch.path("out")).value(), std::vector<std::string>{"extract"});
    }

    Scratch scratch;
};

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
        ASSERT_TRUE(fs::removeTree(scratch.path("out")).ok());
    }
}

// Memory that runs out while an archive is read or its extraction planned is that archive's
// failure, reported like any other, never an exception that ends the run.
TEST_P(HostileArchive, MemoryThatRunsOutFailsTheArchive) {
    std::vector<Member> members;
    for (int i = 0; i < 3000; ++i) members.push_back({"m/" + std::to_string(i), "x"});
    makeZip(scratch.path("package.zip"), members);
    ASSERT_TRUE(fs::makeFolder(scratch.path("out")).ok());
    platform::Status unpacked;
    {
        const testing_support::AllocationLimit limit(64 * 1024);
        unpacked = update::extractPackage(scratch.path("package.zip"), extraction(), scratch.path(),
                                          GetParam());
    }
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.failure().code, std::errc::not_enough_memory);
    EXPECT_EQ(unpacked.failure().text,
              "unpack \"" + scratch.path("package.zip") + "\": out of memory");
    const platform::Status again = update::extractPackage(scratch.path("package.zip"), extraction(),
                                                          scratch.path(), GetParam());
    ASSERT_TRUE(again.ok()) << again.failure().text;
    EXPECT_EQ(fs::listFolder(fs::join(extraction(), "m")).value().size(), 3000u);
}

// Memory that runs out at any point of the unpacking, on any thread (a worker's own reader, a
// member's decoding), fails the archive with the failure of the member it stopped, or of the
// archive, and never ends the process.
TEST_P(HostileArchive, MemoryThatRunsOutWhileUnpackingFailsTheArchive) {
    constexpr std::size_t pieceSize = 256 * 1024;
    std::vector<Member> members;
    for (int i = 0; i < 600; ++i) members.push_back({"m/" + std::to_string(i), std::string(900, 'x')});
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
            unpacked = update::extractPackage(scratch.path("package.zip"), extraction(),
                                              scratch.path("out"), GetParam());
            counted = testing_support::AllocationLimit::counted();
        }
        if (fs::exists(extraction())) {
            ASSERT_TRUE(fs::removeTree(extraction()).ok());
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
    const std::set<std::string> expected =
        GetParam() == 1 ? std::set<std::string>{"archive"}
                        : std::set<std::string>{"archive", "member"};
    EXPECT_EQ(failures, expected);
}

INSTANTIATE_TEST_SUITE_P(Workers, HostileArchive, testing::Values(1u, 4u));

}  // namespace
