// Folders used through handles: entries made by name in a folder opened as itself, never through
// a link; folders made with another folder's permissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "scratch.hpp"
#include "status_assertions.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {
namespace fs = platform::fs;
namespace path = platform::path;
namespace fsys = std::filesystem;
using platform::quoted;
using platform::Result;
using platform::Status;
using testing_support::readFile;
using testing_support::snapshot;
using testing_support::succeeded;
using testing_support::Tree;
using testing_support::writeFile;

/// Writes `contents` to the new file `name` in `folder`.
Status put(const fs::Folder& folder, const std::string& name, const std::string& contents) {
    Result<fs::OutputFile> file = folder.createFile(name);
    if (!file.ok()) return file.failure();
    if (Status written = file.value().write(contents); !written.ok()) return written;
    return file.value().close();
}

class FolderTest : public testing_support::ScratchTest {
  protected:
    fs::Folder opened(const std::string& relative) const {
        Result<fs::Folder> folder = fs::Folder::open(at(relative));
        EXPECT_TRUE(succeeded(folder.status()));
        return std::move(folder.value());
    }
};

TEST_F(FolderTest, MakesFoldersAndFilesByName) {
    fsys::create_directories(file("top/kept"));
    const fs::Folder top = opened("top");
    EXPECT_EQ(top.path(), at("top"));
    const Result<fs::Folder> made = top.makeFolder("new");
    ASSERT_TRUE(succeeded(made.status()));
    EXPECT_EQ(made.value().path(), path::join(at("top"), "new"));
    // A folder there already is taken as it stands.
    const Result<fs::Folder> kept = top.makeFolder("kept");
    ASSERT_TRUE(succeeded(kept.status()));
    ASSERT_TRUE(succeeded(put(made.value(), "a.txt", "a")));
    ASSERT_TRUE(succeeded(put(kept.value(), "b.txt", "b")));
    ASSERT_TRUE(succeeded(put(top, "c.txt", "c")));
    EXPECT_EQ(
        snapshot(file("top")),
        (Tree{
            {"new/", ""}, {"new/a.txt", "a"}, {"kept/", ""}, {"kept/b.txt", "b"}, {"c.txt", "c"}}));
}

TEST_F(FolderTest, WhatStandsThereIsLeftAsItIs) {
    writeFile(file("top/old.txt"), "old");
    fsys::create_directories(file("top/folder"));
    writeFile(file("top/file"), "a file");
    const fs::Folder top = opened("top");
    const struct {
        const char* what;
        Status status;
        std::string failing;
    } cases[] = {
        {"a file over a file", top.createFile("old.txt").status(),
         "open " + quoted(path::join(at("top"), "old.txt")) + ": "},
        {"a file over a folder", top.createFile("folder").status(),
         "open " + quoted(path::join(at("top"), "folder")) + ": "},
        {"a folder over a file", top.makeFolder("file").status(),
         "make folder " + quoted(path::join(at("top"), "file")) + ": "},
        {"a folder in a missing folder", fs::Folder::open(at("missing")).status(),
         "open folder " + quoted(at("missing")) + ": "},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status.ok()) << c.what;
        EXPECT_EQ(c.status.failure().text.rfind(c.failing, 0), 0u) << c.status.failure().text;
    }
    EXPECT_EQ(snapshot(file("top")),
              (Tree{{"old.txt", "old"}, {"folder/", ""}, {"file", "a file"}}));
}

TEST_F(FolderTest, ARewoundFileIsWrittenAnew) {
    fsys::create_directories(file("top"));
    Result<fs::OutputFile> output = opened("top").createFile("file");
    ASSERT_TRUE(succeeded(output.status()));
    ASSERT_TRUE(succeeded(output.value().write("first, the longer")));
    ASSERT_TRUE(succeeded(output.value().rewind()));
    ASSERT_TRUE(succeeded(output.value().write("second")));
    ASSERT_TRUE(succeeded(output.value().close()));
    EXPECT_EQ(readFile(file("top/file")), "second");
}

// The extraction's workers make folders and files in shared folders at once.
TEST_F(FolderTest, SeveralThreadsMakeEntriesInOneFolder) {
    fsys::create_directories(file("top"));
    const fs::Folder top = opened("top");
    std::vector<std::thread> threads;
    std::vector<Status> outcomes(8);
    for (std::size_t t = 0; t < outcomes.size(); ++t) {
        threads.emplace_back([&, t] {
            const Result<fs::Folder> shared = top.makeFolder("shared");
            outcomes[t] =
                shared.ok() ? put(shared.value(), std::to_string(t), "x") : shared.status();
        });
    }
    for (std::thread& thread : threads) thread.join();
    Tree expected = {{"shared/", ""}};
    for (std::size_t t = 0; t < outcomes.size(); ++t) {
        EXPECT_TRUE(succeeded(outcomes[t])) << t;
        expected["shared/" + std::to_string(t)] = "x";
    }
    EXPECT_EQ(snapshot(file("top")), expected);
}

TEST_F(FolderTest, AFolderMadeLikeAFileOrMissingModel) {
    writeFile(file("a file"), "x");
    ASSERT_TRUE(succeeded(fs::makeFolderLike(at("like a file"), at("a file")).status()));
    EXPECT_TRUE(fsys::is_directory(file("like a file")));
    const Status missing = fs::makeFolderLike(at("like nothing"), at("missing")).status();
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.failure().text.find(quoted(at("missing"))), std::string::npos);
    EXPECT_FALSE(fsys::exists(file("like nothing")));
    EXPECT_FALSE(fs::makeFolderLike(at("a file"), at("")).ok());
    EXPECT_EQ(readFile(file("a file")), "x");
}

// The sizes below a folder, read through its handle: a file's length, 0 for a folder, every
// level reached, and the top-level entries that the caller skips left out with all below them.
// Each of the walk's operations failing in turn fails it, naming the entry below the folder.
TEST_F(FolderTest, EachSizeBelowAFolderButTheSkippedOnes) {
    writeFile(file("top/a.txt"), "abc");
    writeFile(file("top/sub/deeper/b.bin"), std::string(1000, 'b'));
    fsys::create_directories(file("top/sub/empty"));
    writeFile(file("top/update.exe"), "the updater");
    writeFile(file("top/skipped/c.bin"), std::string(5000, 'c'));
#ifndef _WIN32
    // A link counts as itself, and what it leads to is not walked.
    writeFile(file("outside/big.bin"), std::string(7000, 'x'));
    fsys::create_directory_symlink(file("outside"), file("top/sub/link"));
#endif
    const fs::Folder top = opened("top");
    const auto skipped = [](const std::string& name) {
        return name == "update.exe" || name == "skipped";
    };
    std::vector<std::uint64_t> sizes;
    const auto each = [&sizes](std::uint64_t size) { sizes.push_back(size); };
    platform::fault::arm(0, 0, platform::fault::Effect::Fail,
                         static_cast<unsigned>(platform::fault::Kind::Room));
    ASSERT_TRUE(succeeded(top.eachSize(skipped, each)));
    const std::uint64_t operations = platform::fault::count();
    std::sort(sizes.begin(), sizes.end());
#ifdef _WIN32
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{0, 0, 0, 3, 1000}));
#else
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{0, 0, 0, 0, 3, 1000}));
#endif
    for (std::uint64_t k = 1; k <= operations; ++k) {
        platform::fault::arm(k, EIO, platform::fault::Effect::Fail,
                             static_cast<unsigned>(platform::fault::Kind::Room));
        const Status walked = top.eachSize(skipped, each);
        platform::fault::disarm();
        ASSERT_FALSE(walked.ok()) << k;
        EXPECT_NE(walked.failure().text.find("\"" + at("top")), std::string::npos)
            << k << ": " << walked.failure().text;
    }
}

// The room on a folder's volume, asked through its handle: a failure names the folder.
TEST_F(FolderTest, TheRoomOnAFoldersVolume) {
    fsys::create_directories(file("top"));
    const fs::Folder top = opened("top");
    const Result<fs::VolumeRoom> room = top.room();
    ASSERT_TRUE(succeeded(room.status()));
    EXPECT_GT(room.value().free, 0u);
    // A power of two, a sector at least.
    EXPECT_GE(room.value().unit, 512u);
    EXPECT_EQ(room.value().unit & (room.value().unit - 1), 0u);
#ifdef _WIN32
    // The root folder of the volume where the folder is, with its separator.
    const std::string& root = room.value().mountedAt;
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.back(), '\\');
    EXPECT_EQ(fs::nameKey(at("top")).rfind(fs::nameKey(root), 0), 0u) << root;
#else
    EXPECT_EQ(room.value().mountedAt, "");
#endif
    platform::fault::arm(1, EIO, platform::fault::Effect::Fail,
                         static_cast<unsigned>(platform::fault::Kind::Room));
    const Status failed = top.room().status();
    platform::fault::disarm();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().text.rfind(
                  "measure the room on the volume of " + quoted(at("top")) + ": ", 0),
              0u)
        << failed.failure().text;
}

#ifndef _WIN32

// On a volume that nothing else writes to: the room is what the volume has free, and a file
// written there takes its size in whole units of it.
TEST_F(FolderTest, TheRoomOnASmallVolumeIsWhatItHasFree) {
    const testing_support::SmallVolume volume(file("volume"));
    if (!volume.mounted()) GTEST_SKIP() << "a tmpfs is mounted as root only";
    const fs::Folder folder = opened("volume");
    const Result<fs::VolumeRoom> before = folder.room();
    ASSERT_TRUE(succeeded(before.status()));
    EXPECT_EQ(before.value().free, std::uint64_t{64} << 20);
    const std::uint64_t unit = before.value().unit;
    writeFile(file("volume/f"), std::string(3 * unit + 1, 'f'));
    const Result<fs::VolumeRoom> after = folder.room();
    ASSERT_TRUE(succeeded(after.status()));
    EXPECT_EQ(before.value().free - after.value().free, 4 * unit);
}

// A folder's handle keeps to the folder it opened: renamed meanwhile, it still gets the entries,
// and what comes to stand at its old path gets none. (Windows refuses to rename a folder that
// holds an open handle.)
TEST_F(FolderTest, TheHandleKeepsToTheFolderItOpened) {
    fsys::create_directories(file("top"));
    const fs::Folder top = opened("top");
    const Result<fs::Folder> inner = top.makeFolder("inner");
    ASSERT_TRUE(succeeded(inner.status()));
    fsys::rename(file("top"), file("moved"));
    fsys::create_directories(file("top/inner"));
    ASSERT_TRUE(succeeded(put(inner.value(), "x.txt", "x")));
    ASSERT_TRUE(succeeded(top.makeFolder("second").status()));
    EXPECT_EQ(snapshot(scratch.root()), (Tree{{"moved/", ""},
                                              {"moved/inner/", ""},
                                              {"moved/inner/x.txt", "x"},
                                              {"moved/second/", ""},
                                              {"top/", ""},
                                              {"top/inner/", ""}}));
}

TEST_F(FolderTest, ALinkIsNeverFollowed) {
    writeFile(file("outside/victim.txt"), "outside");
    fsys::create_directories(file("top"));
    fsys::create_directory_symlink(file("outside"), file("top/folder-link"));
    fsys::create_symlink(file("outside/victim.txt"), file("top/file-link"));
    fsys::create_directory_symlink(file("outside"), file("link-to-folder"));
    const fs::Folder top = opened("top");
    const auto linkFound = [](const std::string& action) { return fs::linkFailure(action).text; };
    const struct {
        const char* what;
        Status status;
        std::string text;
    } cases[] = {
        {"make a folder at a link", top.makeFolder("folder-link").status(),
         linkFound("make folder " + quoted(at("top/folder-link")))},
        {"make a folder at a file link", top.makeFolder("file-link").status(),
         linkFound("make folder " + quoted(at("top/file-link")))},
        {"make a file at a link", top.createFile("file-link").status(),
         linkFound("open " + quoted(at("top/file-link")))},
        {"make a file at a folder link", top.createFile("folder-link").status(),
         linkFound("open " + quoted(at("top/folder-link")))},
        {"open a link as a folder", fs::Folder::open(at("link-to-folder")).status(),
         linkFound("open folder " + quoted(at("link-to-folder")))},
        {"append to a link", fs::OutputFile::open(at("top/file-link")).status(),
         linkFound("open " + quoted(at("top/file-link")))},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status.ok()) << c.what;
        EXPECT_EQ(c.status.failure().code, std::errc::too_many_symbolic_link_levels) << c.what;
        EXPECT_EQ(c.status.failure().text, c.text) << c.what;
    }
    EXPECT_EQ(snapshot(file("outside")), (Tree{{"victim.txt", "outside"}}));
}

// Entries move between the folders held, whatever stands at their paths meanwhile: both folders
// renamed away and links to another folder put in their places change nothing of where the
// entries go, nor of what a listing through the handle shows.
TEST_F(FolderTest, EntriesMoveBetweenTheFoldersHeldWhateverStandsAtTheirPaths) {
    writeFile(file("from/a.txt"), "a");
    writeFile(file("from/sub/b.txt"), "b");
    writeFile(file("outside/victim.txt"), "outside");
    const fs::Folder from = opened("from");
    Result<fs::Folder> into = fs::makeFolderLike(at("to"), at("from"));
    ASSERT_TRUE(succeeded(into.status()));
    for (const char* folder : {"from", "to"}) {
        fsys::rename(file(folder), file(std::string(folder) + "-moved"));
        fsys::create_directory_symlink(file("outside"), file(folder));
    }
    const auto listed = from.list();
    ASSERT_TRUE(succeeded(listed.status()));
    std::vector<std::string> names = listed.value();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
    for (const std::string& name : names)
        EXPECT_TRUE(succeeded(from.moveEntry(name, into.value(), testing_support::testParts))) << name;
    EXPECT_EQ(snapshot(file("outside")), (Tree{{"victim.txt", "outside"}}));
    EXPECT_EQ(snapshot(file("from-moved")), Tree{});
    EXPECT_EQ(snapshot(file("to-moved")), (Tree{{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}}));
    EXPECT_TRUE(into.value().list().value().size() == 2);
}

// The installation's folder may be a link that an operator made: it is followed once, to the
// folder it leads to, which the handle keeps to when the link is pointed elsewhere.
TEST_F(FolderTest, OpenThroughLinkFollowsTheLinkOnce) {
    writeFile(file("real/kept.txt"), "kept");
    writeFile(file("other/other.txt"), "other");
    writeFile(file("a file"), "x");
    fsys::create_directory_symlink(file("real"), file("linked"));
    EXPECT_FALSE(fs::Folder::open(at("linked")).ok());
    const Result<fs::Folder> linked = fs::Folder::openThroughLink(at("linked"));
    ASSERT_TRUE(succeeded(linked.status()));
    fsys::remove(file("linked"));
    fsys::create_directory_symlink(file("other"), file("linked"));
    EXPECT_EQ(linked.value().list().value(), std::vector<std::string>{"kept.txt"});
    const Result<fs::Folder> aFile = fs::Folder::openThroughLink(at("a file"));
    ASSERT_FALSE(aFile.ok());
    EXPECT_EQ(aFile.failure().code, std::errc::not_a_directory);
    EXPECT_EQ(aFile.failure().text.rfind("open folder " + quoted(at("a file")) + ": ", 0), 0u);
}

mode_t modeOf(const fsys::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Whatever the umask takes away, the folder gets the model's bits, and never more than those.
TEST_F(FolderTest, AFolderMadeLikeAnotherHasItsModeBits) {
    const mode_t umaskBefore = ::umask(0077);
    for (const mode_t mode : {0700, 0750, 0755, 0775, 02770, 0711}) {
        const std::string name = std::to_string(mode);
        fsys::create_directories(file("model " + name));
        ASSERT_EQ(::chmod(file("model " + name).c_str(), mode), 0);
        EXPECT_TRUE(
            succeeded(fs::makeFolderLike(at("made " + name), at("model " + name)).status()));
        EXPECT_EQ(modeOf(file("made " + name)), mode) << name;
    }
    ::umask(umaskBefore);
}

// Each operation that makes the folder, failed in turn: it fails, and nothing stands there.
TEST_F(FolderTest, AFolderMadeLikeAnotherIsWholeOrNothing) {
    fsys::create_directories(file("model"));
    ASSERT_EQ(::chmod(file("model").c_str(), 0750), 0);
    platform::fault::arm(0, 0);
    ASSERT_TRUE(succeeded(fs::makeFolderLike(at("made"), at("model")).status()));
    const std::uint64_t operations = platform::fault::count();
    fsys::remove(file("made"));
    for (std::uint64_t k = 1; k <= operations; ++k) {
        platform::fault::arm(k, EIO);
        EXPECT_FALSE(fs::makeFolderLike(at("made"), at("model")).ok()) << k;
        platform::fault::disarm();
        EXPECT_FALSE(fsys::exists(file("made"))) << k;
    }
}

#endif

}  // namespace
