#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>

#include "folder_moves.hpp"
#include "platform/fault.hpp"
#include "platform/path.hpp"
#include "scratch.hpp"
#include "status_assertions.hpp"
#include "waits.hpp"

#ifdef _WIN32
#include "platform/text_win32.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace {
namespace fs = platform::fs;
namespace path = platform::path;
namespace fault = platform::fault;
namespace fsys = std::filesystem;
using platform::quoted;
using platform::Status;
using testing_support::failedWith;
using testing_support::moveByHandle;
using testing_support::readFile;
using testing_support::snapshot;
using testing_support::succeeded;
using testing_support::Tree;
using testing_support::writeFile;

using FsTest = testing_support::ScratchTest;

TEST_F(FsTest, ExistsAndIsFolderTellEntriesApart) {
    writeFile(file("file"), "x");
    fsys::create_directory(file("folder"));
#ifndef _WIN32
    fsys::create_symlink("nowhere", file("dangling-link"));
    fsys::create_directory_symlink("folder", file("folder-link"));
#endif
    const struct {
        const char* name;
        bool exists;
        bool isFolder;
    } cases[] = {
        {"file", true, false},          {"folder", true, true},
        {"missing", false, false},      {"file/below", false, false},
#ifndef _WIN32
        {"dangling-link", true, false}, {"folder-link", true, false},
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(at(c.name)), c.exists) << c.name;
        EXPECT_EQ(fs::isFolder(at(c.name)), c.isFolder) << c.name;
    }
}

TEST_F(FsTest, ListFolderGivesEveryEntryHiddenOnesIncluded) {
    writeFile(file("list/.hidden"), "h");
    writeFile(file("list/b.txt"), "b");
    writeFile(file("list/sub/inner.txt"), "i");
    auto names = fs::listFolder(at("list"));
    ASSERT_TRUE(succeeded(names.status()));
    std::sort(names.value().begin(), names.value().end());
    EXPECT_EQ(names.value(), (std::vector<std::string>{".hidden", "b.txt", "sub"}));

    fsys::create_directory(file("empty"));
    auto none = fs::listFolder(at("empty"));
    ASSERT_TRUE(succeeded(none.status()));
    EXPECT_TRUE(none.value().empty());
}

TEST_F(FsTest, ListFolderFailsForAMissingPathOrAFile) {
    writeFile(file("file"), "x");
    EXPECT_TRUE(
        failedWith(fs::listFolder(at("missing")).status(), std::errc::no_such_file_or_directory));
    EXPECT_FALSE(fs::listFolder(at("file")).ok());
}

TEST_F(FsTest, MakeFolderMakesExactlyOneLevel) {
    writeFile(file("file"), "keep");
    ASSERT_TRUE(succeeded(fs::makeFolder(at("new"))));
    EXPECT_TRUE(fsys::is_directory(file("new")));

    EXPECT_TRUE(failedWith(fs::makeFolder(at("no/parent")), std::errc::no_such_file_or_directory));
    EXPECT_FALSE(fsys::exists(file("no")));
    EXPECT_TRUE(failedWith(fs::makeFolder(at("new")), std::errc::file_exists));
    EXPECT_TRUE(failedWith(fs::makeFolder(at("file")), std::errc::file_exists));
    EXPECT_EQ(readFile(file("file")), "keep");
}

TEST_F(FsTest, MakeFoldersMakesTheMissingEnclosingFolders) {
    fsys::create_directory(file("existing"));
    for (const std::string path : {"a/b/c", "a/b/c", "a", "existing", "existing/x/y/", "a//d"}) {
        EXPECT_TRUE(succeeded(fs::makeFolders(at(path)))) << path;
        EXPECT_TRUE(fsys::is_directory(file(path))) << path;
    }
}

TEST_F(FsTest, MakeFoldersFailsAtAFileInTheWay) {
    writeFile(file("file"), "keep");
    const Tree before = everything();
    for (const std::string path : {"file", "file/sub", "file/sub/deeper"}) {
        EXPECT_FALSE(fs::makeFolders(at(path)).ok()) << path;
    }
    EXPECT_EQ(everything(), before);
}

TEST_F(FsTest, RemoveTreeRemovesTheFolderWithAllItHolds) {
    writeFile(file("tree/.hidden"), "h");
    writeFile(file("tree/a.txt"), "a");
    writeFile(file("tree/sub/deeper/b.txt"), "b");
    fsys::create_directory(file("tree/empty"));
    writeFile(file("beside.txt"), "stays");

    ASSERT_TRUE(succeeded(testing_support::removeTree(at("tree"))));
    EXPECT_EQ(everything(), (Tree{{"beside.txt", "stays"}}));
}

TEST_F(FsTest, RemoveTreeOfAFileOrAMissingPathFailsWithNothingRemoved) {
    writeFile(file("file"), "keep");
    EXPECT_FALSE(testing_support::removeTree(at("file")).ok());
    EXPECT_TRUE(failedWith(testing_support::removeTree(at("missing")), std::errc::no_such_file_or_directory));
    EXPECT_EQ(everything(), (Tree{{"file", "keep"}}));
}

class FsMoveFixture : public FsTest {
  protected:
    void SetUp() override {
        writeFile(file("from/file.txt"), "file");
        writeFile(file("from/folder/inner.txt"), "inner");
        writeFile(file("from/folder/sub/.hidden"), "hidden");
        fsys::create_directory(file("to"));
    }
};

/// The moves of entries between folders, from handle to handle.
class FsMoveTest : public FsMoveFixture {
  protected:
    Status move(const std::string& folder, const std::string& name,
                const std::string& destination) const {
        return testing_support::moveByHandle(at(folder), name, at(destination));
    }
};

TEST_F(FsMoveTest, MovesAFileOrAFolderWithAllItHolds) {
    const Tree before = everything();
    ASSERT_TRUE(succeeded(move("from", "file.txt", "to")));
    ASSERT_TRUE(succeeded(move("from", "folder", "to")));

    Tree expected;
    for (const auto& [path, contents] : before) {
        expected[path.rfind("from/", 0) == 0 ? "to/" + path.substr(5) : path] = contents;
    }
    expected["from/"] = "";
    EXPECT_EQ(everything(), expected);
}

TEST_F(FsMoveTest, ANamesakeInTheDestinationFailsWithNothingChanged) {
    writeFile(file("to/file.txt"), "namesake");
    fsys::create_directory(file("to/folder"));
    writeFile(file("from/file-over-folder"), "x");
    fsys::create_directory(file("to/file-over-folder"));
    const Tree before = everything();
    for (const std::string name : {"file.txt", "folder", "file-over-folder"}) {
        EXPECT_TRUE(failedWith(move("from", name, "to"), std::errc::file_exists)) << name;
    }
    // The entry itself stands in its own folder.
    EXPECT_TRUE(failedWith(move("from", "file.txt", "from"), std::errc::file_exists));
    EXPECT_EQ(everything(), before);
}

TEST_F(FsMoveTest, AFolderIntoItselfOrBelowItselfFailsWithNothingChanged) {
    const Tree before = everything();
    for (const std::string destination : {"from/folder", "from/folder/sub"}) {
        EXPECT_TRUE(failedWith(move("from", "folder", destination), std::errc::invalid_argument))
            << destination;
    }
    EXPECT_EQ(everything(), before);
}

TEST_F(FsMoveTest, AMissingEntryFails) {
    const Tree before = everything();
    EXPECT_TRUE(failedWith(move("from", "missing", "to"), std::errc::no_such_file_or_directory));
    EXPECT_EQ(everything(), before);
}

TEST_F(FsTest, PruneUpwardsRemovesTheEmptyChainUpToTheFirstFolderInUse) {
    for (const std::string path : {"keep/a/b/c", "keep/a/b/c/"}) {
        writeFile(file("keep/file"), "x");
        fsys::create_directories(file("keep/a/b/c"));
        EXPECT_TRUE(succeeded(fs::pruneUpwards(at(path)))) << path;
        EXPECT_EQ(everything(), (Tree{{"keep/", ""}, {"keep/file", "x"}})) << path;
    }
}

TEST_F(FsTest, PruneUpwardsFailsWhenTheFolderItGetsCantBeRemoved) {
    writeFile(file("full/file"), "x");
    writeFile(file("file"), "y");
    const Tree before = everything();
    for (const std::string path : {"full", "file", "missing"}) {
        EXPECT_FALSE(fs::pruneUpwards(at(path)).ok()) << path;
    }
    EXPECT_EQ(everything(), before);
}

TEST_F(FsTest, RemoveFileAndRenameFile) {
    writeFile(file("a"), "a");
    writeFile(file("b"), "b");
    ASSERT_TRUE(succeeded(fs::renameFile(at("a"), at("c"))));
    EXPECT_TRUE(failedWith(fs::renameFile(at("b"), at("c")), std::errc::file_exists));
    EXPECT_EQ(everything(), (Tree{{"b", "b"}, {"c", "a"}}));

    ASSERT_TRUE(succeeded(fs::removeFile(at("b"))));
    EXPECT_TRUE(failedWith(fs::removeFile(at("b")), std::errc::no_such_file_or_directory));
    EXPECT_EQ(everything(), (Tree{{"c", "a"}}));
}

TEST_F(FsTest, FileSize) {
    writeFile(file("five"), "12345");
    writeFile(file("empty"), "");
    EXPECT_EQ(fs::fileSize(at("five")).value(), 5u);
    EXPECT_EQ(fs::fileSize(at("empty")).value(), 0u);
    EXPECT_TRUE(
        failedWith(fs::fileSize(at("missing")).status(), std::errc::no_such_file_or_directory));
}

TEST_F(FsTest, OutputFileAppendsAndWritesAtOnce) {
    writeFile(file("log"), "old");
    auto appended = fs::OutputFile::open(at("log"));
    ASSERT_TRUE(succeeded(appended.status()));
    ASSERT_TRUE(succeeded(appended.value().write("+1")));
    EXPECT_EQ(readFile(file("log")), "old+1");
    ASSERT_TRUE(succeeded(appended.value().write("+2")));
    ASSERT_TRUE(succeeded(appended.value().close()));
    EXPECT_EQ(readFile(file("log")), "old+1+2");

    auto created = fs::OutputFile::open(at("created"));
    ASSERT_TRUE(succeeded(created.status()));
    EXPECT_EQ(readFile(file("created")), "");

    EXPECT_TRUE(failedWith(fs::OutputFile::open(at("no/such/log")).status(),
                           std::errc::no_such_file_or_directory));
}

TEST_F(FsTest, OutputFileMovesItsHandle) {
    auto first = fs::OutputFile::open(at("first"));
    auto second = fs::OutputFile::open(at("second"));
    ASSERT_TRUE(first.ok() && second.ok());
    fs::OutputFile file = std::move(first.value());
    ASSERT_TRUE(succeeded(file.write("1")));
    file = std::move(second.value());
    ASSERT_TRUE(succeeded(file.write("2")));
    ASSERT_TRUE(succeeded(file.close()));
    EXPECT_EQ(everything(), (Tree{{"first", "1"}, {"second", "2"}}));
}

/// `what` followed by the system's description of its error `code`: an errno value on POSIX, a
/// Win32 error code on Windows.
#ifdef _WIN32
using SystemError = DWORD;
std::string describedAs(const std::string& what, DWORD code) {
    return what + ": " + platform::errorText(code);
}
#else
using SystemError = int;
std::string describedAs(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}
#endif

TEST_F(FsTest, FailuresCarryTheOperationThePathsAndTheOsDescription) {
    writeFile(file("file"), "x");
    writeFile(file("from/file"), "x");
    writeFile(file("to/file"), "namesake");
    writeFile(file("full/file"), "x");
    const struct {
        const char* what;
        std::function<Status()> operation;
        std::errc code;
        std::string action;
    } cases[] = {
        {"list missing", [&] { return fs::listFolder(at("missing")).status(); },
         std::errc::no_such_file_or_directory, "list " + quoted(at("missing"))},
        {"list a file", [&] { return fs::listFolder(at("file")).status(); },
         std::errc::not_a_directory, "list " + quoted(at("file"))},
        {"make existing", [&] { return fs::makeFolder(at("file")); }, std::errc::file_exists,
         "make folder " + quoted(at("file"))},
        {"make below a file", [&] { return fs::makeFolders(at("file/sub")); },
         std::errc::not_a_directory, "make folder " + quoted(at("file/sub"))},
        {"remove tree of a file", [&] { return testing_support::removeTree(at("file")); },
         std::errc::not_a_directory, "open folder " + quoted(at("file"))},
        {"move by handle onto namesake", [&] { return moveByHandle(at("from"), "file", at("to")); },
         std::errc::file_exists,
         "move " + quoted(path::join(at("from"), "file")) + " into " + quoted(at("to"))},
        {"move by handle into itself", [&] { return moveByHandle(at(""), "from", at("from")); },
         std::errc::invalid_argument,
         "move " + quoted(path::join(at(""), "from")) + " into " + quoted(at("from"))},
        {"prune non-empty", [&] { return fs::pruneUpwards(at("full")); },
         std::errc::directory_not_empty, "remove " + quoted(at("full"))},
        {"prune a file", [&] { return fs::pruneUpwards(at("file")); }, std::errc::not_a_directory,
         "remove " + quoted(at("file"))},
        {"remove a folder as a file", [&] { return fs::removeFile(at("full")); },
         std::errc::is_a_directory, "remove " + quoted(at("full"))},
        {"rename onto a file", [&] { return fs::renameFile(at("file"), at("to/file")); },
         std::errc::file_exists, "rename " + quoted(at("file")) + " to " + quoted(at("to/file"))},
        {"size of missing", [&] { return fs::fileSize(at("missing")).status(); },
         std::errc::no_such_file_or_directory, "size of " + quoted(at("missing"))},
        {"read missing", [&] { return fs::InputFile::open(at("missing")).status(); },
         std::errc::no_such_file_or_directory, "open " + quoted(at("missing"))},
        {"open in missing folder", [&] { return fs::OutputFile::open(at("no/log")).status(); },
         std::errc::no_such_file_or_directory, "open " + quoted(at("no/log"))},
    };
    // The system's error of each case that this system checks.
    const std::map<std::string, SystemError> errors = {
#ifdef _WIN32
        {"list missing", ERROR_PATH_NOT_FOUND},
        {"list a file", ERROR_DIRECTORY},
        {"make existing", ERROR_ALREADY_EXISTS},
        {"remove tree of a file", ERROR_DIRECTORY},
        {"move by handle onto namesake", ERROR_ALREADY_EXISTS},
        {"move by handle into itself", ERROR_INVALID_PARAMETER},
        {"prune non-empty", ERROR_DIR_NOT_EMPTY},
        {"rename onto a file", ERROR_ALREADY_EXISTS},
        {"size of missing", ERROR_FILE_NOT_FOUND},
        {"read missing", ERROR_FILE_NOT_FOUND},
        {"open in missing folder", ERROR_PATH_NOT_FOUND},
#else
        {"list missing", ENOENT},
        {"list a file", ENOTDIR},
        {"make existing", EEXIST},
        {"make below a file", ENOTDIR},
        {"remove tree of a file", ENOTDIR},
        {"prune non-empty", ENOTEMPTY},
        {"move by handle onto namesake", EEXIST},
        {"move by handle into itself", EINVAL},
        {"prune a file", ENOTDIR},
        {"remove a folder as a file", EISDIR},
        {"rename onto a file", EEXIST},
        {"size of missing", ENOENT},
        {"open in missing folder", ENOENT},
#endif
    };
    std::size_t checked = 0;
    for (const auto& c : cases) {
        const auto error = errors.find(c.what);
        if (error == errors.end()) continue;
        ++checked;
        const Status status = c.operation();
        ASSERT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(status.failure().code, c.code) << c.what;
        EXPECT_EQ(status.failure().text, describedAs(c.action, error->second)) << c.what;
    }
    EXPECT_EQ(checked, errors.size()) << "a system's error names no case";
}

#ifndef _WIN32

unsigned only(fault::Kind kind) { return static_cast<unsigned>(kind); }

struct stat lstatOf(const fsys::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

/// Gives the entry (a link itself, not its target) times of its own, derived from `seconds`.
void setTimes(const fsys::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 123456789}, {seconds + 60, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(FsTest, AnInjectedFaultActsAsTheOsFailure) {
    writeFile(file("folder/file"), "x");
    fault::arm(1, EACCES, fault::Effect::Fail, only(fault::Kind::Inspect));
    EXPECT_FALSE(fs::exists(at("folder")));

    fault::arm(1, EACCES, fault::Effect::Fail, only(fault::Kind::Inspect));
    const auto listed = fs::listFolder(at("folder"));
    EXPECT_TRUE(failedWith(listed.status(), std::errc::permission_denied));
    EXPECT_EQ(listed.failure().text, describedAs("list " + quoted(at("folder")), EACCES));

    fault::arm(1, EROFS, fault::Effect::Fail, only(fault::Kind::Change));
    EXPECT_TRUE(failedWith(fs::makeFolders(at("new/deeper")), std::errc::read_only_file_system));
    EXPECT_FALSE(fsys::exists(file("new")));
}

// An input file opened with links refused fails at a link with the link's cause; opened as links
// are followed, it reads what the link leads to.
TEST_F(FsTest, AnInputFileRefusesALinkOnlyWhereAsked) {
    writeFile(file("target"), "target");
    fsys::create_symlink(file("target"), file("link"));
    const auto refused = fs::InputFile::open(at("link"), fault::Kind::Inspect, fs::Sharing::readers,
                                             fs::Links::refused);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().code, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(refused.failure().text, fs::linkFailure("open " + quoted(at("link"))).text);
    const auto plain = fs::InputFile::open(at("target"), fault::Kind::Inspect, fs::Sharing::readers,
                                           fs::Links::refused);
    EXPECT_TRUE(succeeded(plain.status()));
    auto followed = fs::InputFile::open(at("link"));
    ASSERT_TRUE(succeeded(followed.status()));
    char buffer[16];
    const auto got = followed.value().read(buffer);
    ASSERT_TRUE(succeeded(got.status()));
    EXPECT_EQ(std::string(buffer, got.value()), "target");
}

TEST_F(FsTest, OutputFileReportsFailedWritesAndCloses) {
    const unsigned log = only(fault::Kind::Log);
    auto output = fs::OutputFile::open(at("log"), fault::Kind::Log);
    ASSERT_TRUE(succeeded(output.status()));
    fault::arm(1, ENOSPC, fault::Effect::Fail, log);
    const Status written = output.value().write("lost");
    EXPECT_TRUE(failedWith(written, std::errc::no_space_on_device));
    EXPECT_EQ(written.failure().text, describedAs("write " + quoted(at("log")), ENOSPC));
    ASSERT_TRUE(succeeded(output.value().write("kept")));

    fault::arm(1, EIO, fault::Effect::Fail, log);
    const Status closed = output.value().close();
    EXPECT_TRUE(failedWith(closed, std::errc::io_error));
    EXPECT_EQ(closed.failure().text, describedAs("close " + quoted(at("log")), EIO));
    EXPECT_EQ(readFile(file("log")), "kept");

    fault::arm(1, EACCES, fault::Effect::Fail, log);
    EXPECT_TRUE(failedWith(fs::OutputFile::open(at("log"), fault::Kind::Log).status(),
                           std::errc::permission_denied));
    EXPECT_EQ(readFile(file("log")), "kept");
}

/// The snapshot keys of `folder` and all below it, in the order that a depth-first removal in
/// listing order takes them.
void addRemovalOrder(const fsys::path& root, const fsys::path& folder,
                     std::vector<std::string>& order) {
    for (const fsys::directory_entry& entry : fsys::directory_iterator(folder)) {
        if (entry.is_directory() && !entry.is_symlink()) {
            addRemovalOrder(root, entry.path(), order);
        } else {
            order.push_back(entry.path().lexically_relative(root).generic_string());
        }
    }
    order.push_back(folder.lexically_relative(root).generic_string() + "/");
}

TEST_F(FsTest, RemoveTreeGoesDepthFirstAndStopsAtTheFirstFailure) {
    writeFile(file("outside/kept.txt"), "kept");
    for (std::size_t k = 1;; ++k) {
        writeFile(file("tree/.hidden"), "h");
        writeFile(file("tree/a.txt"), "a");
        writeFile(file("tree/sub/b.txt"), "b");
        writeFile(file("tree/sub/deeper/c.txt"), "c");
        fsys::create_directory(file("tree/empty"));
        fsys::create_directory_symlink(file("outside"), file("tree/sub/outside-link"));
        const Tree before = everything();
        std::vector<std::string> order;
        addRemovalOrder(scratch.root(), file("tree"), order);

        fault::arm(k, EBUSY, fault::Effect::Fail, only(fault::Kind::Change));
        const Status removed = testing_support::removeTree(at("tree"));
        fault::disarm();

        Tree expected = before;
        for (std::size_t i = 0; i + 1 < k && i < order.size(); ++i) expected.erase(order[i]);
        EXPECT_EQ(everything(), expected) << "failing removal " << k;
        if (k > order.size()) {
            EXPECT_TRUE(succeeded(removed));
            break;
        }
        std::string failing = order[k - 1];
        if (failing.back() == '/') failing.pop_back();
        EXPECT_TRUE(failedWith(removed, std::errc::device_or_resource_busy));
        EXPECT_EQ(removed.failure().text, describedAs("remove " + quoted(at(failing)), EBUSY));
        fsys::remove_all(file("tree"));
    }
}

TEST_F(FsTest, PruneUpwardsStopsSilentlyAtAnEnclosingFolderThatCantBeRemoved) {
    writeFile(file("keep"), "x");
    fsys::create_directories(file("a/b/c"));
    fault::arm(2, EBUSY, fault::Effect::Fail, only(fault::Kind::Change));
    EXPECT_TRUE(succeeded(fs::pruneUpwards(at("a/b/c"))));
    EXPECT_EQ(everything(), (Tree{{"a/", ""}, {"a/b/", ""}, {"keep", "x"}}));
}

TEST_F(FsMoveTest, KeepsALinkAsALinkAndTheReadOnlyMode) {
    fsys::create_directory_symlink(file("from/folder"), file("from/link"));
    fsys::permissions(file("from/file.txt"), fsys::perms::owner_read | fsys::perms::group_read);
    ASSERT_TRUE(succeeded(move("from", "link", "to")));
    ASSERT_TRUE(succeeded(move("from", "file.txt", "to")));
    EXPECT_TRUE(fsys::is_symlink(file("to/link")));
    EXPECT_EQ(fsys::read_symlink(file("to/link")), file("from/folder"));
    EXPECT_TRUE(fsys::exists(file("from/folder/inner.txt")));
    EXPECT_EQ(lstatOf(file("to/file.txt")).st_mode & 0777, 0440u);
}

// A move by handle that meets another volume at its rename moves by copy, by the folders' paths,
// and refuses there too a folder that would land below itself.
TEST_F(FsMoveFixture, AMoveByHandleThatCantRenameRefusesAFolderBelowItself) {
    const Tree before = everything();
    fault::arm(1, EXDEV, fault::Effect::Fail, only(fault::Kind::Change));
    EXPECT_TRUE(failedWith(moveByHandle(at("from"), "folder", at("from/folder/sub")),
                           std::errc::invalid_argument));
    EXPECT_EQ(everything(), before);
}

/// A tree of every kind of entry, each with a mode and times of its own.
class FsMoveByCopyTest : public FsTest {
  protected:
    struct Entry {
        const char* path;
        mode_t mode;  // 0 for a link
    };
    // Deepest first: setting a folder's times must follow the changes inside it.
    static constexpr Entry entries[] = {
        {"tree/sub/file.txt", 0640}, {"tree/sub", 0750},     {"tree/read-only.txt", 0444},
        {"tree/read-only", 0555},    {"tree/.hidden", 0600}, {"tree/link", 0},
        {"tree/dangling", 0},        {"tree", 0755},
    };

    void SetUp() override {
        writeFile(file("from/tree/sub/file.txt"), "contents");
        writeFile(file("from/tree/read-only.txt"), "read only");
        fsys::create_directory(file("from/tree/read-only"));
        writeFile(file("from/tree/.hidden"), "hidden");
        fsys::create_symlink("sub/file.txt", file("from/tree/link"));
        fsys::create_symlink("../nowhere", file("from/tree/dangling"));
        fsys::create_directory(file("to"));
        tree_ = snapshot(file("from/tree"));
        time_t seconds = 1000000000;
        for (const Entry& entry : entries) {
            const fsys::path path = file(std::string("from/") + entry.path);
            if (entry.mode != 0) {
                ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0);
            }
            setTimes(path, seconds += 3600);
        }
    }

    static void expectSameModeAndTimes(const struct stat& expected, const struct stat& actual,
                                       const char* path) {
        EXPECT_EQ(actual.st_mode, expected.st_mode) << path;
        EXPECT_EQ(actual.st_atim.tv_sec, expected.st_atim.tv_sec) << path;
        EXPECT_EQ(actual.st_atim.tv_nsec, expected.st_atim.tv_nsec) << path;
        EXPECT_EQ(actual.st_mtim.tv_sec, expected.st_mtim.tv_sec) << path;
        EXPECT_EQ(actual.st_mtim.tv_nsec, expected.st_mtim.tv_nsec) << path;
    }

    Tree tree_;
};

TEST_F(FsMoveByCopyTest, KeepsContentsModesTimesAndLinks) {
    std::vector<struct stat> before;
    for (const Entry& entry : entries)
        before.push_back(lstatOf(file(std::string("from/") + entry.path)));

    // The rename is the move's first change; failing it as if across volumes makes it copy.
    fault::arm(1, EXDEV, fault::Effect::Fail, only(fault::Kind::Change));
    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at("from"), "tree", at("to"))));
    fault::disarm();

    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const struct stat after = lstatOf(file(std::string("to/") + entries[i].path));
        EXPECT_NE(after.st_ino, before[i].st_ino) << entries[i].path << " was renamed, not copied";
        expectSameModeAndTimes(before[i], after, entries[i].path);
    }
    EXPECT_EQ(snapshot(file("to/tree")), tree_);
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(file("from/tree"))));
}

TEST_F(FsMoveByCopyTest, ANamesakeFailsWithNothingChanged) {
    writeFile(file("to/tree"), "namesake");
    const Tree before = everything();
    fault::arm(1, EXDEV, fault::Effect::Fail, only(fault::Kind::Change));
    const Status moved = testing_support::moveByHandle(at("from"), "tree", at("to"));
    fault::disarm();
    EXPECT_TRUE(failedWith(moved, std::errc::file_exists));
    EXPECT_EQ(everything(), before);
}

/// A second scratch folder in /dev/shm, when that is another volume than the first.
class FsCrossVolumeTest : public FsTest {
  protected:
    void SetUp() override {
        char pattern[] = "/dev/shm/update-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
        other_ = pattern;
        if (lstatOf(other_).st_dev == lstatOf(scratch.root()).st_dev)
            GTEST_SKIP() << "/dev/shm is on the volume of " << scratch.root();
    }
    void TearDown() override {
        if (!other_.empty()) fsys::remove_all(other_);
        FsTest::TearDown();
    }

    void makeTree() const {
        writeFile(file("from/tree/a.txt"), "a");
        writeFile(file("from/tree/.hidden"), "hidden");
        writeFile(file("from/tree/sub/b.txt"), "b");
        fsys::create_directory(file("from/tree/sub/empty"));
        fsys::create_symlink("../a.txt", file("from/tree/sub/link"));
        writeFile(file("from/tree/read-only.txt"), "read only");
        fsys::permissions(file("from/tree/read-only.txt"), fsys::perms::owner_read);
        setTimes(file("from/tree/sub"), 1000000000);
        setTimes(file("from/tree"), 1100000000);
    }

    /// The modification times of the folders, which removing and restoring entries change.
    std::vector<std::pair<time_t, long>> folderTimes() const {
        std::vector<std::pair<time_t, long>> times;
        for (const char* folder : {"from/tree", "from/tree/sub"}) {
            const timespec modified = lstatOf(file(folder)).st_mtim;
            times.emplace_back(modified.tv_sec, modified.tv_nsec);
        }
        return times;
    }

    std::string other_;
};

// Each operation of a move across volumes fails in turn: until the copy has the entry's name the
// move fails and the source is whole under its name (a partial copy that stays, its own removal
// failed, is said); from then on the move has succeeded, and only a leftover of the source may
// stay beside it.
TEST_F(FsCrossVolumeTest, AFailedMoveLeavesTheSourceWholeAndASucceededOneAtMostALeftover) {
    const std::string target = path::join(other_, "tree");
    const std::string copy = path::join(other_, testing_support::testParts.copying("tree"));
    const std::string leftover = at("from/" + testing_support::testParts.leftover("tree"));
    const struct {
        fault::Kind kind;
        bool eachFaultFailsTheMove;  // an unexaminable entry may still let the move succeed
    } sweeps[] = {{fault::Kind::Change, true}, {fault::Kind::Inspect, false}};
    for (const auto& sweep : sweeps) {
        makeTree();
        const auto times = folderTimes();
        const Tree tree = snapshot(file("from/tree"));
        fault::arm(0, 0, fault::Effect::Fail, only(sweep.kind));
        ASSERT_TRUE(succeeded(testing_support::moveByHandle(at("from"), "tree", other_)));
        const std::uint64_t operations = fault::count();
        EXPECT_EQ(snapshot(target), tree);
        EXPECT_EQ(everything(), (Tree{{"from/", ""}}));
        fsys::remove_all(target);

        unsigned leftoversStayed = 0;
        for (std::uint64_t k = 1; k <= operations; ++k) {
            makeTree();
            fault::arm(k, EIO, fault::Effect::Fail, only(sweep.kind));
            const Status moved = testing_support::moveByHandle(at("from"), "tree", other_);
            fault::disarm();
            const std::string where = "failing operation " + std::to_string(k);
            const std::string text = moved.ok() ? "" : moved.failure().text;
            EXPECT_EQ(
                fsys::exists(fsys::symlink_status(copy)),
                text.find("; the partial copy " + quoted(copy) + " remains") != std::string::npos)
                << where << ": " << text;
            if (moved.ok()) {
                EXPECT_EQ(snapshot(target), tree) << where;
                EXPECT_FALSE(fsys::exists(fsys::symlink_status(file("from/tree")))) << where;
                if (fsys::exists(fsys::symlink_status(leftover))) {
                    ++leftoversStayed;
                    EXPECT_TRUE(succeeded(testing_support::removeEntry(leftover))) << where;
                }
                EXPECT_EQ(everything(), (Tree{{"from/", ""}})) << where;
                fsys::remove_all(target);
                continue;
            }
            if (sweep.eachFaultFailsTheMove) {
                EXPECT_NE(text.find(std::strerror(EIO)), std::string::npos) << where;
            }
            EXPECT_EQ(snapshot(file("from/tree")), tree) << where << ": " << text;
            EXPECT_EQ(lstatOf(file("from/tree/read-only.txt")).st_mode & 0777, 0400u) << where;
            EXPECT_EQ(folderTimes(), times) << where;
            EXPECT_FALSE(fsys::exists(fsys::symlink_status(target))) << where;
            EXPECT_FALSE(fsys::exists(fsys::symlink_status(leftover))) << where;
            if (fsys::exists(fsys::symlink_status(copy))) {
                EXPECT_TRUE(succeeded(testing_support::removeEntry(copy))) << where;
            }
            fsys::remove_all(file("from/tree"));
        }
        if (sweep.kind == fault::Kind::Change) {
            EXPECT_GT(leftoversStayed, 0u);
        }
    }
}

// The move ends between the copy's steps: a copy beside whose source no leftover stands is
// removed, one beside a leftover takes the entry's name; the leftover goes once it has.
TEST_F(FsCrossVolumeTest, AMoveThatEndedMidWayIsFinishedFromWhatItsPartsAreNamed) {
    makeTree();
    const Tree tree = snapshot(file("from/tree"));
    const std::string copy = path::join(other_, testing_support::testParts.copying("tree"));
    fsys::copy(file("from/tree"), copy,
               fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
    ASSERT_TRUE(succeeded(fs::renameFile(at("from/tree"), at("from/" + testing_support::testParts.leftover("tree")))));
    EXPECT_EQ(testing_support::testParts.partOf(testing_support::testParts.copying("tree"))->kind, fs::PartNames::Kind::copy);
    EXPECT_EQ(testing_support::testParts.partOf(testing_support::testParts.leftover("tree"))->name, "tree");
    EXPECT_FALSE(testing_support::testParts.partOf("tree.update"));
    ASSERT_TRUE(succeeded(testing_support::finishCopy(other_, "tree", testing_support::testParts)));
    EXPECT_EQ(snapshot(path::join(other_, "tree")), tree);
    ASSERT_TRUE(succeeded(testing_support::removeEntry(at("from/" + testing_support::testParts.leftover("tree")))));
    EXPECT_EQ(everything(), (Tree{{"from/", ""}}));
}

TEST_F(FsCrossVolumeTest, EachStepOfTheCopyRidesOutAPassingFailure) {
    const std::string target = path::join(other_, "tree");
    const unsigned retried = fault::allKinds | fault::onlyRetried;
    makeTree();
    const Tree tree = snapshot(file("from/tree"));
    fault::arm(0, 0, fault::Effect::Fail, retried);
    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at("from"), "tree", other_)));
    const std::uint64_t operations = fault::count();
    fsys::remove_all(target);
    for (std::uint64_t k = 1; k <= operations; ++k) {
        makeTree();
        fault::arm(k, EBUSY, fault::Effect::FailOnce, retried);
        const Status moved = testing_support::moveByHandle(at("from"), "tree", other_);
        fault::disarm();
        EXPECT_TRUE(succeeded(moved)) << "failing step " << k;
        EXPECT_EQ(snapshot(target), tree) << "failing step " << k;
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(file("from/tree")))) << "failing step " << k;
        fsys::remove_all(target);
    }
}

TEST_F(FsCrossVolumeTest, AMoveByHandleCopiesWhereNoRenameReaches) {
    makeTree();
    const Tree tree = snapshot(file("from/tree"));
    ASSERT_TRUE(succeeded(moveByHandle(at("from"), "tree", other_)));
    EXPECT_EQ(snapshot(path::join(other_, "tree")), tree);
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(file("from/tree"))));
}

// A scanner that holds the fresh copy keeps the rename into place from passing: it is tried again
// for as long as the run's allowance for such renames lasts, 60 s for all of them together, and
// the move then fails with the source whole. Once that allowance is spent, a rename into place
// that meets a holder is tried only once.
TEST_F(FsCrossVolumeTest, TheRenamesIntoPlaceWaitForAHolderOneAllowanceInAll) {
    const testing_support::RecordedWaits recorded;
    const std::string copy = path::join(other_, testing_support::testParts.copying("tree"));
    const std::string leftover = at("from/" + testing_support::testParts.leftover("tree"));
    bool held = false;
    // The holder meets the rename into place alone: the first operation once both parts stand.
    const auto holdAtPlacing = [&](fault::Effect effect) {
        held = false;
        fault::observe([&, effect] {
            if (held || !fsys::exists(fsys::path(copy)) || !fsys::exists(fsys::path(leftover)))
                return;
            held = true;
            fault::arm(1, testing_support::passingCode, effect,
                       static_cast<unsigned>(fault::Kind::Change) | fault::onlyRetried);
        });
    };
    for (const fault::Effect effect : {fault::Effect::Fail, fault::Effect::FailOnce}) {
        makeTree();
        const Tree before = snapshot(file("from"));
        const std::size_t waitsBefore = recorded.waits().size();
        holdAtPlacing(effect);
        const Status moved = moveByHandle(at("from"), "tree", other_);
        fault::observe({});
        fault::disarm();
        EXPECT_TRUE(held);
        EXPECT_TRUE(failedWith(moved, std::errc::device_or_resource_busy));
        EXPECT_EQ(snapshot(file("from")), before);
        EXPECT_TRUE(snapshot(other_).empty());
        long long waited = 0;
        for (std::size_t i = waitsBefore; i < recorded.waits().size(); ++i)
            waited += recorded.waits()[i];
        // The first holder is waited for through the whole allowance; the second, which would let
        // go after one wait, is not waited for at all.
        EXPECT_EQ(waited, effect == fault::Effect::Fail
                              ? platform::retry::policy().placingBudget.count()
                              : 0);
        fsys::remove_all(file("from/tree"));
    }
}

TEST_F(FsCrossVolumeTest, MovesALinkAsALink) {
    writeFile(file("from/folder/kept.txt"), "kept");
    fsys::create_directory_symlink(file("from/folder"), file("from/link"));
    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at("from"), "link", other_)));
    EXPECT_EQ(fsys::read_symlink(path::join(other_, "link")), file("from/folder"));
    EXPECT_EQ(everything(),
              (Tree{{"from/", ""}, {"from/folder/", ""}, {"from/folder/kept.txt", "kept"}}));
}

#endif  // _WIN32

}  // namespace
