#include "common/common.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "scratch.hpp"

namespace {
using testing_support::readFile;
using testing_support::Scratch;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;
namespace fsys = std::filesystem;
namespace fs = platform::fs;

const std::string zipBytes = std::string("PK\x03\x04", 4) + "rest of a zip";
const std::string rarBytes = std::string("Rar!\x1A\x07\x00", 7) + "rest of a rar";

TEST(CommonRecreate, LeavesAnEmptyFolderWhateverStoodThere) {
    Scratch scratch;
    writeFile(scratch.root() / "full" / "a.txt", "a");
    writeFile(scratch.root() / "full" / "sub" / "b.txt", "b");
    for (const std::string name : {"full", "missing"}) {
        ASSERT_TRUE(common::recreate(scratch.path(name)).ok()) << name;
        EXPECT_TRUE(fsys::is_directory(scratch.root() / name));
        EXPECT_TRUE(fsys::is_empty(scratch.root() / name));
    }
}

TEST(CommonRecreate, FailsToTheCallerAndMakesNothing) {
    Scratch scratch;
    writeFile(scratch.root() / "file", "keep");
    const auto missingParent = common::recreate(scratch.path("no/such/folder"));
    ASSERT_FALSE(missingParent.ok());
    EXPECT_NE(missingParent.failure().text.find("no/such"), std::string::npos);
    EXPECT_FALSE(fsys::exists(scratch.root() / "no"));

    EXPECT_FALSE(common::recreate(scratch.path("file")).ok());
    EXPECT_EQ(readFile(scratch.root() / "file"), "keep");
}

TEST(CommonRmdir, RemovesATreeAndIgnoresAMissingPath) {
    Scratch scratch;
    writeFile(scratch.root() / "tree" / "a" / "b.txt", "b");
    EXPECT_TRUE(common::rmdir(scratch.path("tree")).ok());
    EXPECT_FALSE(fsys::exists(scratch.root() / "tree"));
    EXPECT_TRUE(common::rmdir(scratch.path("tree")).ok());
}

TEST(CommonRmdir, AFileAtThePathFailsAndStays) {
    Scratch scratch;
    writeFile(scratch.root() / "file", "keep");
    EXPECT_FALSE(common::rmdir(scratch.path("file")).ok());
    EXPECT_EQ(readFile(scratch.root() / "file"), "keep");
}

class CommonNoRecreateDstMv : public testing_support::ScratchTest {
  protected:
    void SetUp() override {
        fsys::create_directories(scratch.root() / "src");
        fsys::create_directories(scratch.root() / "dst");
    }
    std::string move(const std::vector<std::string>& skipFile) {
        return common::noRecreateDstMv(scratch.path("src"), scratch.path("dst"), skipFile);
    }
    Tree src() const { return snapshot(scratch.root() / "src"); }
    Tree dst() const { return snapshot(scratch.root() / "dst"); }
};

TEST_F(CommonNoRecreateDstMv, MovesEveryEntryHiddenOnesIncluded) {
    writeFile(scratch.root() / "src" / ".hidden", "h");
    writeFile(scratch.root() / "src" / "bin" / "app.dll", "dll");
    const Tree before = src();
    EXPECT_EQ(move({}), "");
    EXPECT_EQ(dst(), before);
    EXPECT_TRUE(src().empty());
}

// One name at a time: a Windows folder can't hold names that differ only in letter case.
TEST_F(CommonNoRecreateDstMv, SkipListMatchesWholeNamesExactly) {
    for (const std::string name : {"update.log", "Update.log", "update.log.1", "other"}) {
        writeFile(scratch.root() / "src" / name, name);
        EXPECT_EQ(move({"update.log", "update.log"}), "");
        const bool skipped = name == "update.log";
        EXPECT_EQ(src().count(name), skipped ? 1u : 0u) << name;
        EXPECT_EQ(dst().count(name), skipped ? 0u : 1u) << name;
        fsys::remove_all(scratch.root() / "src" / name);
        fsys::remove_all(scratch.root() / "dst" / name);
    }
}

TEST_F(CommonNoRecreateDstMv, EmptyOrAllSkippedSourceChangesNothing) {
    EXPECT_EQ(move({}), "");
    writeFile(scratch.root() / "src" / "only", "x");
    EXPECT_EQ(move({"only"}), "");
    EXPECT_EQ(src(), (Tree{{"only", "x"}}));
    EXPECT_TRUE(dst().empty());
}

TEST_F(CommonNoRecreateDstMv, StopsAtANamesakeLeavingEarlierMovesDone) {
    for (const std::string name : {"a", "b", "c", "d", "e"})
        writeFile(scratch.root() / "src" / name, "new " + name);
    const auto listing = fs::listFolder(scratch.path("src"));
    ASSERT_TRUE(listing.ok());
    const std::vector<std::string>& order = listing.value();
    writeFile(scratch.root() / "dst" / order[2], "old");

    EXPECT_EQ(move({}), common::moveFailureText);
    Tree expectedDst{
        {order[0], "new " + order[0]}, {order[1], "new " + order[1]}, {order[2], "old"}};
    EXPECT_EQ(dst(), expectedDst);
    EXPECT_EQ(src().size(), 3u);
    for (std::size_t i = 2; i < order.size(); ++i) EXPECT_EQ(src().count(order[i]), 1u);
}

TEST_F(CommonNoRecreateDstMv, MissingSourceOrSameFolderFailsAndMovesNothing) {
    EXPECT_EQ(common::noRecreateDstMv(scratch.path("missing"), scratch.path("dst"), {}),
              common::moveFailureText);
    writeFile(scratch.root() / "src" / "a", "a");
    EXPECT_EQ(common::noRecreateDstMv(scratch.path("src"), scratch.path("src"), {}),
              common::moveFailureText);
    EXPECT_EQ(src(), (Tree{{"a", "a"}}));
}

TEST(CommonMvdir, LeavesOnlyTheMovedEntriesInTheDestination) {
    Scratch scratch;
    writeFile(scratch.root() / "src" / "new", "new");
    writeFile(scratch.root() / "src" / "skip", "skip");
    writeFile(scratch.root() / "dst" / "old", "old");
    ASSERT_TRUE(common::mvdir(scratch.path("src"), scratch.path("dst"), {"skip"}).ok());
    EXPECT_EQ(snapshot(scratch.root() / "dst"), (Tree{{"new", "new"}}));
    EXPECT_EQ(snapshot(scratch.root() / "src"), (Tree{{"skip", "skip"}}));
}

TEST(CommonErgodic, TakesArchivesByNameEndingAndContents) {
    Scratch scratch;
    const fsys::path folder = scratch.root();
    writeFile(folder / "pkg.zip", zipBytes);
    writeFile(folder / "backupzip", zipBytes);
    writeFile(folder / "a.zip", rarBytes);
    writeFile(folder / "b.rar", zipBytes);
    writeFile(folder / "PKG.ZIP", zipBytes);
    writeFile(folder / "notes.zip", "plain text");
    writeFile(folder / "archive.7z", zipBytes);

    testing::internal::CaptureStdout();
    const auto taken = common::ergodic(scratch.path(), {"zip", "rar"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(taken.ok());
    std::vector<std::string> names = taken.value();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "b.rar", "backupzip", "pkg.zip"}));
}

TEST(CommonErgodic, TroubleWithOneEntryGoesToTheConsoleAndTheScanGoesOn) {
    Scratch scratch;
    fsys::create_directories(scratch.root() / "old.zip");
    writeFile(scratch.root() / "pkg.zip", zipBytes);
    testing::internal::CaptureStdout();
    const auto taken = common::ergodic(scratch.path(), {"zip"});
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken.value(), std::vector<std::string>{"pkg.zip"});
    const std::string heading = "遍历文件夹出错！\n";
    ASSERT_EQ(console.substr(0, heading.size()), heading);
    EXPECT_NE(console.find("old.zip"), std::string::npos) << console;
}

TEST(CommonErgodic, AnEmptyKindsListTakesEveryEntryUntested) {
    Scratch scratch;
    writeFile(scratch.root() / "text.txt", "t");
    fsys::create_directories(scratch.root() / "folder");
    const auto taken = common::ergodic(scratch.path(), {});
    ASSERT_TRUE(taken.ok());
    std::vector<std::string> names = taken.value();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "text.txt"}));
    EXPECT_TRUE(common::ergodic(scratch.path("folder"), {"zip"}).value().empty());
}

TEST(CommonErgodic, AFolderThatCannotBeListedFails) {
    Scratch scratch;
    writeFile(scratch.root() / "file", "x");
    EXPECT_FALSE(common::ergodic(scratch.path("file"), {"zip"}).ok());
    EXPECT_FALSE(common::ergodic(scratch.path("missing"), {"zip"}).ok());
}

}  // namespace
