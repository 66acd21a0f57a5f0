// The Windows file-system semantics of the seam, run under Wine or on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <random>

#include "folder_moves.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/fs_win32.hpp"
#include "platform/path.hpp"
#include "platform/text_win32.hpp"
#include "scratch.hpp"
#include "status_assertions.hpp"
#include "waits.hpp"

namespace {
namespace fs = platform::fs;
namespace path = platform::path;
namespace fault = platform::fault;
namespace fsys = std::filesystem;
using platform::errorText;
using platform::quoted;
using platform::Status;
using platform::widenPath;
using testing_support::failedWith;
using testing_support::moveByHandle;
using testing_support::readFile;
using testing_support::RecordedWaits;
using testing_support::snapshot;
using testing_support::succeeded;
using testing_support::Tree;
using testing_support::writeFile;

unsigned only(fault::Kind kind) { return static_cast<unsigned>(kind); }

bool isReadOnly(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widenPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void makeReadOnly(const std::string& path) {
    ASSERT_TRUE(SetFileAttributesW(widenPath(path).c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}

/// Removes a folder tree whatever its read-only entries, to reset a test's state.
void clearAway(const fsys::path& folder) {
    std::error_code ignored;
    for (auto it = fsys::recursive_directory_iterator(folder, ignored);
         it != fsys::recursive_directory_iterator(); it.increment(ignored))
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fsys::remove_all(folder, ignored);
}

/// A file or folder opened by this process with the given sharing, closed when this ends.
class HeldFile {
  public:
    HeldFile(const std::string& path, DWORD sharing)
        : handle_(CreateFileW(widenPath(path).c_str(), GENERIC_READ, sharing, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
    }
    ~HeldFile() { CloseHandle(handle_); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

  private:
    HANDLE handle_;
};

/// What the copy of an entry must keep of it. Reading an entry may change its access time (Linux
/// under Wine does), so that is compared only where nothing has read the entry since.
struct Kept {
    DWORD attributes;
    std::uint64_t writeTime;
    std::uint64_t accessTime;
};

std::uint64_t ticks(const FILETIME& time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

Kept keptOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(widenPath(path).c_str(), GetFileExInfoStandard, &data))
        << path;
    // The archive flag is the system's to set on a copy.
    constexpr DWORD compared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    return Kept{data.dwFileAttributes & compared, ticks(data.ftLastWriteTime),
                ticks(data.ftLastAccessTime)};
}

/// Gives an entry times of its own, derived from `day`: copying can't keep them by chance.
void setTimes(const std::string& path, unsigned day) {
    const HANDLE handle = CreateFileW(widenPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path;
    const std::uint64_t written = 130000000000000000ull + day * 864000000000ull + 1234567;
    const std::uint64_t accessed = written + 3600 * 10000000ull;
    const FILETIME writeTime{static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)};
    const FILETIME accessTime{static_cast<DWORD>(accessed), static_cast<DWORD>(accessed >> 32)};
    EXPECT_TRUE(SetFileTime(handle, nullptr, &accessTime, &writeTime)) << path;
    CloseHandle(handle);
}

using FsWin32Test = testing_support::ScratchTest;

TEST_F(FsWin32Test, ANamesakeInAnyLetterCaseFailsTheMoveWithNothingChanged) {
    writeFile(file("from/File.TXT"), "moving");
    writeFile(file("from/Folder/inner"), "moving");
    writeFile(file("to/file.txt"), "namesake");
    ASSERT_TRUE(succeeded(fs::makeFolders(at("to/FOLDER/x"))));
    const Tree before = everything();
    const struct {
        const char* name;
        const char* destination;
    } cases[] = {
        {"File.TXT", "to"},
        {"Folder", "to"},
        {"File.TXT", "from"},  // the entry itself stands there
        {"Folder", "FROM"},
    };
    for (const auto& c : cases) {
        const Status moved = testing_support::moveByHandle(at("from"), c.name, at(c.destination));
        EXPECT_TRUE(failedWith(moved, std::errc::file_exists))
            << c.name << " into " << c.destination;
    }
    EXPECT_EQ(everything(), before);
}

TEST_F(FsWin32Test, AFolderIntoItselfInAnotherLetterCaseFailsWithNothingChanged) {
    writeFile(file("from/Folder/Sub/inner"), "x");
    const Tree before = everything();
    const Status moved = testing_support::moveByHandle(at("from"), "Folder", at("FROM/folder/SUB"));
    EXPECT_TRUE(failedWith(moved, std::errc::invalid_argument));
    EXPECT_EQ(everything(), before);
}

TEST_F(FsWin32Test, AReadOnlyFileStopsRemoveTreeWhereItStands) {
    writeFile(file("tree/a.txt"), "a");
    writeFile(file("tree/b/inner.txt"), "inner");
    writeFile(file("tree/c.txt"), "c");
    writeFile(file("tree/d.txt"), "d");
    const auto listed = fs::listFolder(at("tree"));
    ASSERT_TRUE(succeeded(listed.status()));
    // Both Windows and Wine list in name order.
    ASSERT_EQ(listed.value(), (std::vector<std::string>{"a.txt", "b", "c.txt", "d.txt"}));
    const std::string readOnly = path::join(at("tree"), "c.txt");
    makeReadOnly(readOnly);

    const Status removed = testing_support::removeTree(at("tree"));
    EXPECT_TRUE(failedWith(removed, std::errc::permission_denied));
    EXPECT_EQ(removed.failure().text,
              "remove " + quoted(readOnly) + ": " + errorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(everything(), (Tree{{"tree/", ""}, {"tree/c.txt", "c"}, {"tree/d.txt", "d"}}));
    EXPECT_TRUE(isReadOnly(readOnly));
}

TEST_F(FsWin32Test, AFileHeldOpenWithoutDeleteSharingStopsMoveAndRemoval) {
    writeFile(file("from/held.txt"), "held");
    fsys::create_directory(file("to"));
    const Tree before = everything();
    {
        const HeldFile held(at("from/held.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_TRUE(failedWith(testing_support::moveByHandle(at("from"), "held.txt", at("to")),
                               std::errc::permission_denied));
        EXPECT_TRUE(
            failedWith(testing_support::removeTree(at("from")), std::errc::permission_denied));
    }
    EXPECT_EQ(everything(), before);
}

// A reopened input file shares as the one it reopens: a package held for readers alone stays so
// once only a reopened handle of it is left, and is free once that goes too.
TEST_F(FsWin32Test, AReopenedInputFileKeepsOutWhomItsOriginalKeptOut) {
    writeFile(file("package.zip"), "checked");
    std::optional<platform::Result<fs::InputFile>> original = fs::InputFile::open(
        at("package.zip"), platform::fault::Kind::Inspect, fs::Sharing::readers);
    ASSERT_TRUE(succeeded(original->status()));
    std::optional<platform::Result<fs::InputFile>> reopened = original->value().reopen();
    ASSERT_TRUE(succeeded(reopened->status()));
    original.reset();
    const std::wstring from = widenPath(at("package.zip"));
    const std::wstring to = widenPath(at("moved.zip"));
    EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(std::ofstream(file("package.zip"), std::ios::app)) << "opened for writing";
    char buffer[16];
    const auto got = reopened->value().readAt(0, buffer);
    ASSERT_TRUE(succeeded(got.status()));
    EXPECT_EQ(std::string(buffer, got.value()), "checked");
    reopened.reset();
    EXPECT_TRUE(MoveFileExW(from.c_str(), to.c_str(), 0)) << errorText(GetLastError());
}

TEST_F(FsWin32Test, AMoveKeepsTheReadOnlyFlag) {
    writeFile(file("from/read-only.txt"), "r");
    writeFile(file("from/folder/read-only.txt"), "r");
    fsys::create_directory(file("to"));
    makeReadOnly(at("from/read-only.txt"));
    makeReadOnly(at("from/folder/read-only.txt"));
    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at("from"), "read-only.txt", at("to"))));
    ASSERT_TRUE(succeeded(moveByHandle(at("from"), "folder", at("to"))));
    EXPECT_TRUE(isReadOnly(at("to/read-only.txt")));
    EXPECT_TRUE(isReadOnly(at("to/folder/read-only.txt")));
    EXPECT_EQ(readFile(file("to/folder/read-only.txt")), "r");
}

TEST_F(FsWin32Test, LongPathsWork) {
    std::string deep = at("long");
    for (char letter = 'a'; letter < 'i'; ++letter)
        deep = path::join(deep, std::string(48, letter));
    ASSERT_GT(deep.size(), 400u);
    const std::string destination = path::join(deep, "destination");
    const std::string moving = path::join(deep, "moving");
    for (const std::string& folder : {destination, moving})
        ASSERT_TRUE(succeeded(fs::makeFolders(folder)));
    for (const std::string name : {"one.txt", "two.txt"}) {
        auto output = fs::OutputFile::open(path::join(moving, name));
        ASSERT_TRUE(succeeded(output.status()));
        ASSERT_TRUE(succeeded(output.value().write(name)));
        ASSERT_TRUE(succeeded(output.value().close()));
    }

    ASSERT_TRUE(succeeded(testing_support::moveByHandle(deep, "moving", destination)));
    const std::string moved = path::join(destination, "moving");
    auto names = fs::listFolder(moved);
    ASSERT_TRUE(succeeded(names.status()));
    std::sort(names.value().begin(), names.value().end());
    EXPECT_EQ(names.value(), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(fs::fileSize(path::join(moved, "one.txt")).value(), 7u);
    EXPECT_FALSE(fs::exists(moving));

    ASSERT_TRUE(succeeded(testing_support::removeTree(at("long"))));
    EXPECT_EQ(everything(), Tree{});
}

TEST_F(FsWin32Test, ChineseNamesWork) {
    const std::string folder = "中文目录";
    const std::string name = "文件 ①.txt";
    writeFile(file(folder + "/" + name), "x");
    ASSERT_TRUE(succeeded(fs::makeFolder(at("目标"))));

    const auto listed = fs::listFolder(at(folder));
    ASSERT_TRUE(succeeded(listed.status()));
    EXPECT_EQ(listed.value(), std::vector<std::string>{name});
    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at(""), folder, at("目标"))));
    EXPECT_EQ(
        everything(),
        (Tree{{"目标/", ""}, {"目标/" + folder + "/", ""}, {"目标/" + folder + "/" + name, "x"}}));
    EXPECT_TRUE(fs::isFolder(at("目标/" + folder)));
}

TEST_F(FsWin32Test, ReservedLookingNamesAreTakenLiterally) {
    writeFile(file("keep"), "k");
    ASSERT_TRUE(succeeded(fs::makeFolder(at("CON"))));
    ASSERT_TRUE(succeeded(fs::makeFolders(at("x/NUL/folder."))));
    auto output = fs::OutputFile::open(at("a."));
    ASSERT_TRUE(succeeded(output.status()));
    ASSERT_TRUE(succeeded(output.value().write("dot")));
    ASSERT_TRUE(succeeded(output.value().close()));

    auto names = fs::listFolder(at(""));
    ASSERT_TRUE(succeeded(names.status()));
    std::sort(names.value().begin(), names.value().end());
    EXPECT_EQ(names.value(), (std::vector<std::string>{"CON", "a.", "keep", "x"}));
    EXPECT_TRUE(fs::isFolder(at("CON")));
    EXPECT_TRUE(fs::isFolder(at("x/NUL/folder.")));
    EXPECT_EQ(fs::fileSize(at("a.")).value(), 3u);

    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at(""), "CON", at("x"))));
    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at(""), "a.", at("x/NUL"))));
    ASSERT_TRUE(succeeded(fs::removeFile(at("x/NUL/a."))));
    ASSERT_TRUE(succeeded(testing_support::removeTree(at("x/CON"))));
    ASSERT_TRUE(succeeded(fs::pruneUpwards(at("x/NUL/folder."))));
    EXPECT_EQ(everything(), (Tree{{"keep", "k"}}));
}

TEST_F(FsWin32Test, AnInjectedErrorCodeActsAsTheSystemsFailure) {
    writeFile(file("folder/file"), "x");
    fault::arm(1, ERROR_ACCESS_DENIED, fault::Effect::Fail, only(fault::Kind::Inspect));
    EXPECT_FALSE(fs::exists(at("folder")));

    fault::arm(1, ERROR_ACCESS_DENIED, fault::Effect::Fail, only(fault::Kind::Inspect));
    const auto listed = fs::listFolder(at("folder"));
    EXPECT_TRUE(failedWith(listed.status(), std::errc::permission_denied));
    EXPECT_EQ(listed.failure().text,
              "list " + quoted(at("folder")) + ": " + errorText(ERROR_ACCESS_DENIED));

    // The third change: "new/deeper" fails as its parent is missing, "new" is made, then this.
    fault::arm(3, ERROR_DISK_FULL, fault::Effect::Fail, only(fault::Kind::Change));
    EXPECT_TRUE(failedWith(fs::makeFolders(at("new/deeper")), std::errc::no_space_on_device));
    EXPECT_TRUE(fsys::is_directory(file("new")));
    EXPECT_FALSE(fsys::exists(file("new/deeper")));

    auto output = fs::OutputFile::open(at("log"), fault::Kind::Log);
    ASSERT_TRUE(succeeded(output.status()));
    fault::arm(1, ERROR_HANDLE_DISK_FULL, fault::Effect::Fail, only(fault::Kind::Log));
    EXPECT_TRUE(failedWith(output.value().write("lost"), std::errc::no_space_on_device));
    ASSERT_TRUE(succeeded(output.value().write("kept")));
    fault::arm(1, ERROR_LOCK_VIOLATION, fault::Effect::Fail, only(fault::Kind::Log));
    EXPECT_TRUE(failedWith(output.value().close(), std::errc::permission_denied));
    EXPECT_EQ(readFile(file("log")), "kept");
    // The failed close released the file all the same: it opens unshared.
    const HeldFile unshared(at("log"), 0);
}

TEST_F(FsWin32Test, AFileHeldForAMomentIsMovedOrRemovedOnceItIsLetGo) {
    writeFile(file("from/held.txt"), "held");
    writeFile(file("tree/held.txt"), "held");
    fsys::create_directory(file("to"));
    const struct {
        const char* what;
        const char* held;
        std::function<Status()> operation;
    } cases[] = {
        {"move", "from/held.txt",
         [&] { return testing_support::moveByHandle(at("from"), "held.txt", at("to")); }},
        {"move by handle", "to/held.txt",
         [&] { return moveByHandle(at("to"), "held.txt", at("from")); }},
        {"removal", "tree/held.txt", [&] { return testing_support::removeTree(at("tree")); }},
    };
    for (const auto& c : cases) {
        auto held = std::make_unique<HeldFile>(at(c.held), FILE_SHARE_READ | FILE_SHARE_WRITE);
        const RecordedWaits recorded([&] { held.reset(); });
        EXPECT_TRUE(succeeded(c.operation())) << c.what;
        EXPECT_EQ(recorded.waits(), std::vector<long long>{50}) << c.what;
    }
    EXPECT_EQ(everything(), (Tree{{"from/", ""}, {"from/held.txt", "held"}, {"to/", ""}}));
}

TEST_F(FsWin32Test, WaitsOnlyForARemovalThatCanSucceedLater) {
    writeFile(file("tree/read-only.txt"), "r");
    makeReadOnly(at("tree/read-only.txt"));
    writeFile(file("full/file"), "x");
    {
        const RecordedWaits recorded;
        EXPECT_TRUE(
            failedWith(testing_support::removeTree(at("tree")), std::errc::permission_denied));
        EXPECT_TRUE(failedWith(fs::pruneUpwards(at("full")), std::errc::directory_not_empty));
        EXPECT_TRUE(recorded.waits().empty());
    }
    // A folder just emptied may still hold a delete that is pending: its own removal, the last
    // change, fails so once.
    writeFile(file("counted/file"), "x");
    fault::arm(0, 0, fault::Effect::Fail, only(fault::Kind::Change));
    ASSERT_TRUE(succeeded(testing_support::removeTree(at("counted"))));
    const std::uint64_t changes = fault::count();
    const RecordedWaits recorded;
    fault::arm(changes, ERROR_DIR_NOT_EMPTY, fault::Effect::FailOnce, only(fault::Kind::Change));
    EXPECT_TRUE(succeeded(testing_support::removeTree(at("full"))));
    EXPECT_EQ(recorded.waits(), std::vector<long long>{50});
    EXPECT_EQ(everything(), (Tree{{"tree/", ""}, {"tree/read-only.txt", "r"}}));
}

/// Whether any entry of `tree` has the name of an entry whose removal is pending.
bool holdsAPendingName(const Tree& tree) {
    return std::any_of(tree.begin(), tree.end(), [](const auto& entry) {
        return entry.first.find(".update-removed-") != std::string::npos;
    });
}

// Another program (Explorer showing the folder, an indexer, a scanner) holds the folder or a file
// in it open with delete sharing: its removal stays pending until that program lets go, and yet
// the folder can be made again at once. Windows removes with POSIX semantics; without them (FAT,
// Windows before 10, Wine, which keeps a name pending as Windows does) the entry is renamed out of
// the way first.
TEST_F(FsWin32Test, ARemovedNameIsFreeAtOnceWhileAnotherProgramHoldsIt) {
    for (const char* held : {"tree", "tree/sub/held.txt"}) {
        writeFile(file("tree/file.txt"), "x");
        writeFile(file("tree/sub/held.txt"), "held");
        auto holder = std::make_unique<HeldFile>(at(held), fs::shareAll);
        // A file pending in its folder keeps that from going until it goes.
        const RecordedWaits recorded([&] { holder.reset(); });
        ASSERT_TRUE(succeeded(testing_support::removeTree(at("tree")))) << held;
        EXPECT_TRUE(succeeded(fs::makeFolder(at("tree")))) << held;
        holder.reset();
        EXPECT_EQ(everything(), (Tree{{"tree/", ""}})) << held;
        clearAway(scratch.root());
        fsys::create_directory(scratch.root());
    }
}

// Where the file system refuses POSIX semantics (ERROR_INVALID_PARAMETER), each step of the
// removal that renames the entry out of the way fails in turn: whatever fails, no entry is left
// under a name of its pending removal.
TEST_F(FsWin32Test, ARemovalThatFailsLeavesNoEntryRenamed) {
    const auto makeTree = [&] {
        writeFile(file("tree/a.txt"), "a");
        writeFile(file("tree/sub/b.txt"), "b");
    };
    makeTree();
    fault::arm(0, 0, fault::Effect::Fail, only(fault::Kind::Change));
    ASSERT_TRUE(succeeded(testing_support::removeTree(at("tree"))));
    const std::uint64_t changes = fault::count();
    unsigned removed = 0;
    for (std::uint64_t k = 1; k <= changes; ++k) {
        makeTree();
        fault::arm(k, ERROR_INVALID_PARAMETER, fault::Effect::Fail, only(fault::Kind::Change));
        const Status status = testing_support::removeTree(at("tree"));
        fault::disarm();
        const Tree after = everything();
        EXPECT_FALSE(holdsAPendingName(after)) << "failing change " << k;
        if (status.ok()) {
            // The change that failed asked for POSIX semantics.
            ++removed;
            EXPECT_EQ(after, Tree{}) << "failing change " << k;
        } else {
            EXPECT_NE(status.failure().text.find(errorText(ERROR_INVALID_PARAMETER)),
                      std::string::npos)
                << status.failure().text;
        }
        clearAway(file("tree"));
    }
    EXPECT_GT(removed, 0u);
}

// Without POSIX semantics a folder renamed out of the way whose removal fails (as when another
// program puts a file in it) takes its name back, unless another entry has taken that meanwhile:
// the failure then says where it remains.
TEST_F(FsWin32Test, AFolderThatCantTakeItsNameBackIsNamedWhereItRemains) {
    if (!testing_support::underWine())
        GTEST_SKIP() << "Windows removes with POSIX semantics, renaming nothing";
    fsys::create_directories(file("tree/sub"));
    bool taken = false;
    fault::observe([&] {
        if (taken ||
            GetFileAttributesW(widenPath(at("tree/sub")).c_str()) != INVALID_FILE_ATTRIBUTES)
            return;
        // "sub" has just been renamed: its removal, the change about to be made, fails.
        taken = CreateDirectoryW(widenPath(at("tree/sub")).c_str(), nullptr);
        fault::arm(1, ERROR_DIR_NOT_EMPTY, fault::Effect::Fail, only(fault::Kind::Change));
    });
    const RecordedWaits recorded;
    const Status removed = testing_support::removeTree(at("tree"));
    fault::observe({});
    fault::disarm();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(failedWith(removed, std::errc::directory_not_empty));
    const Tree after = everything();
    ASSERT_EQ(after.size(), 3u);
    const std::string remains = std::next(after.begin())->first;  // ".update-removed-…/" first
    EXPECT_EQ(removed.failure().text,
              "remove " + quoted(path::join(at("tree"), "sub")) + ": " +
                  errorText(ERROR_DIR_NOT_EMPTY) + "; it remains as " +
                  quoted(path::join(at("tree"), remains.substr(5, remains.size() - 6))));
    EXPECT_EQ(after, (Tree{{"tree/", ""}, {remains, ""}, {"tree/sub/", ""}}));
}

/// Whether anything stands at `path`, asked past the seam: for observers of the fault hook, which
/// the seam's own calls would call again.
bool standsAt(const std::string& path) {
    return GetFileAttributesW(widenPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

/// Whether renaming the folder at `path` aside fails with the sharing violation of a folder held
/// without delete sharing; one that moved is put back.
bool renameRefused(const std::string& path) {
    const std::wstring from = widenPath(path);
    const std::wstring aside = from + L"-aside";
    if (!MoveFileExW(from.c_str(), aside.c_str(), 0))
        return GetLastError() == ERROR_SHARING_VIOLATION;
    MoveFileExW(aside.c_str(), from.c_str(), 0);
    return false;
}

// However the seam came to hold a folder, nobody can rename or remove it while it holds it (an
// open for delete access fails with a sharing violation), and yet entries are made, renamed and
// removed in it, and it is opened again, as before; once the Folder goes, the folder is free.
TEST_F(FsWin32Test, AHeldFolderCantBeRenamedOrRemovedWhileItsEntriesChange) {
    fsys::create_directories(file("top/opened"));
    fsys::create_directories(file("top/through-link"));
    const platform::Result<fs::Folder> top = fs::Folder::open(at("top"));
    ASSERT_TRUE(succeeded(top.status()));
    const struct {
        const char* how;
        std::function<platform::Result<fs::Folder>()> hold;
    } holders[] = {
        {"opened", [&] { return fs::Folder::open(at("top/opened")); }},
        {"opened through a link",
         [&] { return fs::Folder::openThroughLink(at("top/through-link")); }},
        {"made in a held folder", [&] { return top.value().makeFolder("made"); }},
        {"made like another", [&] { return fs::makeFolderLike(at("top/like"), at("top")); }},
    };
    for (const auto& holder : holders) {
        std::string path;
        {
            const platform::Result<fs::Folder> held = holder.hold();
            ASSERT_TRUE(succeeded(held.status())) << holder.how;
            path = held.value().path();
            EXPECT_TRUE(renameRefused(path)) << holder.how;
            EXPECT_FALSE(RemoveDirectoryW(widenPath(path).c_str())) << holder.how;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << holder.how;
            platform::Result<fs::OutputFile> made = held.value().createFile("made.txt");
            ASSERT_TRUE(succeeded(made.status())) << holder.how;
            ASSERT_TRUE(succeeded(made.value().close())) << holder.how;
            EXPECT_TRUE(succeeded(held.value().rename("made.txt", "renamed.txt"))) << holder.how;
            EXPECT_TRUE(succeeded(fs::Folder::open(path).status())) << holder.how;
            EXPECT_TRUE(succeeded(held.value().removeEntry("renamed.txt"))) << holder.how;
        }
        EXPECT_FALSE(renameRefused(path)) << holder.how;
        EXPECT_TRUE(fs::isFolder(path)) << holder.how;
    }
}

// A rename within a held folder renames the entry itself, a folder with all it holds; a namesake
// in any letter case, or a name that nothing bears, fails it with nothing changed, the failure
// naming both paths.
TEST_F(FsWin32Test, ARenameWithinAHeldFolder) {
    writeFile(file("top/file.txt"), "f");
    writeFile(file("top/folder/inner.txt"), "i");
    writeFile(file("top/Other.txt"), "o");
    const platform::Result<fs::Folder> top = fs::Folder::open(at("top"));
    ASSERT_TRUE(succeeded(top.status()));
    ASSERT_TRUE(succeeded(top.value().rename("file.txt", "renamed.txt")));
    ASSERT_TRUE(succeeded(top.value().rename("folder", "Folder 2")));
    const Tree renamed = {{"top/", ""},
                          {"top/Folder 2/", ""},
                          {"top/Folder 2/inner.txt", "i"},
                          {"top/Other.txt", "o"},
                          {"top/renamed.txt", "f"}};
    EXPECT_EQ(everything(), renamed);
    const struct {
        const char* from;
        const char* to;
        DWORD code;
    } refused[] = {
        {"renamed.txt", "OTHER.TXT", ERROR_ALREADY_EXISTS},
        {"Folder 2", "other.txt", ERROR_ALREADY_EXISTS},
        {"missing", "anything", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : refused) {
        const Status status = top.value().rename(c.from, c.to);
        ASSERT_FALSE(status.ok()) << c.from;
        EXPECT_EQ(status.failure().text, "rename " + quoted(path::join(at("top"), c.from)) +
                                             " to " + quoted(path::join(at("top"), c.to)) + ": " +
                                             errorText(c.code));
    }
    EXPECT_EQ(everything(), renamed);
}

// An entry that another program holds without delete sharing is waited for as the rename's
// allowance lets it, which the waits spend: the next rename finds only what they left.
TEST_F(FsWin32Test, ARenameWaitsForAHolderAsLongAsItsAllowanceLasts) {
    writeFile(file("top/held.txt"), "h");
    const platform::Result<fs::Folder> top = fs::Folder::open(at("top"));
    ASSERT_TRUE(succeeded(top.status()));
    platform::retry::Allowance allowance(std::chrono::milliseconds{1000});
    auto holder =
        std::make_unique<HeldFile>(at("top/held.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    const RecordedWaits* recording = nullptr;
    const RecordedWaits recorded([&] {
        const auto& waits = recording->waits();
        if (std::accumulate(waits.begin(), waits.end(), 0LL) >= 300) holder.reset();
    });
    recording = &recorded;
    ASSERT_TRUE(succeeded(top.value().rename("held.txt", "renamed.txt", &allowance)));
    EXPECT_EQ(recorded.waits(), (std::vector<long long>{50, 100, 200}));
    EXPECT_EQ(allowance.left().count(), 1000 - 350);

    holder = std::make_unique<HeldFile>(at("top/renamed.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    platform::retry::Allowance spent(std::chrono::milliseconds{0});
    EXPECT_TRUE(failedWith(top.value().rename("renamed.txt", "again.txt", &spent),
                           std::errc::permission_denied));
    EXPECT_EQ(recorded.waits().size(), 3u);
    EXPECT_EQ(everything(), (Tree{{"top/", ""}, {"top/renamed.txt", "h"}}));
}

// The removal of one entry, as the parts of a move are removed: a tree with read-only files and
// folders goes whole, and a name is taken as it is, in any letter case; a wildcard pattern or a
// name that nothing bears removes nothing.
TEST_F(FsWin32Test, RemoveEntryClearsReadOnlyFlagsAndTakesNamesLiterally) {
    writeFile(file("top/part/a.txt"), "a");
    writeFile(file("top/part/sub/b.txt"), "b");
    writeFile(file("top/read-only.txt"), "r");
    writeFile(file("top/kept.txt"), "k");
    for (const char* readOnly : {"top/part/a.txt", "top/part/sub", "top/read-only.txt"})
        makeReadOnly(at(readOnly));
    const platform::Result<fs::Folder> top = fs::Folder::open(at("top"));
    ASSERT_TRUE(succeeded(top.status()));
    ASSERT_TRUE(succeeded(top.value().removeEntry("part")));
    ASSERT_TRUE(succeeded(top.value().removeEntry("READ-ONLY.TXT")));
    for (const char* name : {"*", "*.txt", "k?pt.txt", "kept.tx<", "missing"}) {
        const Status removed = top.value().removeEntry(name);
        EXPECT_TRUE(failedWith(removed, std::errc::no_such_file_or_directory)) << name;
    }
    EXPECT_EQ(everything(), (Tree{{"top/", ""}, {"top/kept.txt", "k"}}));
}

// A held folder is emptied through its handle and then removed by its name only where that still
// names it: nobody can rename it while it is held, and another folder put at its name once it is
// let go keeps what it holds.
TEST_F(FsWin32Test, RemoveFolderLeavesAnotherFolderAtItsNameAlone) {
    writeFile(file("held/a.txt"), "a");
    writeFile(file("held/sub/b.txt"), "b");
    platform::Result<fs::Folder> held = fs::Folder::open(at("held"));
    ASSERT_TRUE(succeeded(held.status()));
    unsigned refused = 0;
    bool replaced = false;
    fault::observe([&] {
        if (replaced) return;
        if (!MoveFileExW(widenPath(at("held")).c_str(), widenPath(at("aside")).c_str(), 0)) {
            refused += GetLastError() == ERROR_SHARING_VIOLATION;
            return;
        }
        replaced = true;
        writeFile(file("held/someone.txt"), "someone's");
    });
    const Status removed = fs::removeFolder(std::move(held.value()));
    fault::observe({});
    ASSERT_TRUE(replaced);
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(failedWith(removed, std::errc::operation_canceled));
    EXPECT_EQ(removed.failure().text,
              "remove " + quoted(at("held")) + ": another folder stands there now");
    EXPECT_EQ(everything(),
              (Tree{{"aside/", ""}, {"held/", ""}, {"held/someone.txt", "someone's"}}));
}

// An entry opened as its folder's listing showed it is checked on its own handle to be that
// entry: whatever came to stand at its name meanwhile fails the open, and an examination that
// fails is told from an open that fails by the handle it leaves open.
TEST_F(FsWin32Test, AnEntryOpenedAsListedIsThatEntry) {
    struct Case {
        const char* what;
        const char* name;
        std::function<void(fs::Listed&)> meanwhile;
        DWORD expected;
        bool leftOpen;
    };
    const auto moveOver = [this](const char* from, const char* to) {
        EXPECT_TRUE(MoveFileExW(widenPath(at(from)).c_str(), widenPath(at(to)).c_str(),
                                MOVEFILE_REPLACE_EXISTING));
    };
    const std::vector<Case> cases{
        {"unchanged file", "file", [](fs::Listed&) {}, ERROR_SUCCESS, true},
        {"unchanged folder", "sub", [](fs::Listed&) {}, ERROR_SUCCESS, true},
        {"file replaced by another", "file",
         [&](fs::Listed&) { moveOver("dir/other", "dir/file"); }, ERROR_FILE_INVALID, true},
        {"folder replaced by a file", "sub",
         [&](fs::Listed&) {
             fsys::remove(file("dir/sub"));
             moveOver("dir/other", "dir/sub");
         },
         ERROR_FILE_INVALID, true},
        {"link listed, none opened", "file",
         [](fs::Listed& entry) {
             entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
             entry.tag = IO_REPARSE_TAG_SYMLINK;
         },
         ERROR_NOT_A_REPARSE_POINT, true},
        {"gone", "file", [this](fs::Listed&) { fsys::remove(file("dir/file")); },
         ERROR_FILE_NOT_FOUND, false},
        {"examination failing", "file",
         [](fs::Listed&) {
             fault::arm(1, ERROR_ACCESS_DENIED, fault::Effect::Fail, only(fault::Kind::Inspect));
         },
         ERROR_ACCESS_DENIED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearAway(file("dir"));
        writeFile(file("dir/file"), "listed");
        writeFile(file("dir/other"), "someone's");
        fsys::create_directories(file("dir/sub"));
        fs::OsHandle folder;
        ASSERT_TRUE(fs::openPath(widenPath(at("dir")), fs::folderAccess | SYNCHRONIZE,
                                 OPEN_EXISTING, fs::asItself, folder, fs::heldSharing));
        std::vector<fs::Listed> entries;
        ASSERT_EQ(fs::listIn(folder.get(), entries), DWORD{ERROR_SUCCESS});
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const fs::Listed& e) {
            return e.name == platform::widen(c.name);
        });
        ASSERT_NE(found, entries.end());
        fs::Listed entry = *found;
        c.meanwhile(entry);
        fs::OsHandle opened;
        fs::AsListed listed{entry};
        const DWORD code =
            fs::openEntry(fault::Kind::Change, fs::Hook::once, folder.get(), entry.name,
                          FILE_READ_ATTRIBUTES, FILE_OPEN, 0, opened, fs::shareAll, &listed);
        fault::disarm();
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(opened.isOpen(), c.leftOpen);
        if (code == ERROR_SUCCESS) {
            EXPECT_EQ(listed.attributes & FILE_ATTRIBUTE_DIRECTORY,
                      entry.attributes & FILE_ATTRIBUTE_DIRECTORY);
        }
    }
}

// What an open passes of the fault hook is what its caller counted it as: nothing inside a step
// that counts itself, once, or once among the operations that are retried.
TEST_F(FsWin32Test, AnEntryOpenPassesTheFaultHookAsItsHookSays) {
    writeFile(file("dir/file"), "x");
    fs::OsHandle folder;
    ASSERT_TRUE(fs::openPath(widenPath(at("dir")), fs::folderAccess | SYNCHRONIZE, OPEN_EXISTING,
                             fs::asItself, folder, fs::heldSharing));
    struct Case {
        fs::Hook hook;
        unsigned kinds;
        std::uint64_t counted;
    };
    const unsigned change = only(fault::Kind::Change);
    for (const Case& c : {Case{fs::Hook::none, change, 0}, Case{fs::Hook::once, change, 1},
                          Case{fs::Hook::throughLocks, change, 1},
                          Case{fs::Hook::once, change | fault::onlyRetried, 0},
                          Case{fs::Hook::throughLocks, change | fault::onlyRetried, 1},
                          Case{fs::Hook::once, only(fault::Kind::Inspect), 0}}) {
        SCOPED_TRACE(static_cast<int>(c.hook));
        SCOPED_TRACE(c.kinds);
        fault::arm(1000, ERROR_ACCESS_DENIED, fault::Effect::Fail, c.kinds);
        fs::OsHandle opened;
        EXPECT_EQ(fs::openEntry(fault::Kind::Change, c.hook, folder.get(), L"file",
                                FILE_READ_ATTRIBUTES, FILE_OPEN, 0, opened),
                  DWORD{ERROR_SUCCESS});
        EXPECT_EQ(fault::count(), c.counted);
        fault::disarm();
    }
}

/// A move that can't rename: the rename, the move's first change, fails as across volumes.
class FsWin32MoveByCopyTest : public FsWin32Test {
  protected:
    void SetUp() override {
        writeFile(file("from/tree/a-sub/inner.txt"), "inner");
        writeFile(file("from/tree/a-sub/deeper/.hidden"), "hidden");
        writeFile(file("from/tree/b.txt"), "b");
        writeFile(file("from/tree/z-last.txt"), "last");
        fsys::create_directory(file("to"));
        ASSERT_TRUE(SetFileAttributesW(widenPath(at("from/tree/a-sub/deeper/.hidden")).c_str(),
                                       FILE_ATTRIBUTE_HIDDEN));
        const auto listed = fs::listFolder(at("from/tree"));
        ASSERT_TRUE(succeeded(listed.status()));
        // Both Windows and Wine list in name order; the cases below rely on "z-last.txt" last.
        ASSERT_EQ(listed.value(), (std::vector<std::string>{"a-sub", "b.txt", "z-last.txt"}));
        tree_ = snapshot(file("from/tree"));
        // Deepest first: a folder's times are set after the changes inside it.
        unsigned day = 0;
        for (const char* path : paths) setTimes(at(std::string("from/") + path), ++day);
        for (const char* path : paths) kept_.push_back(keptOf(at(std::string("from/") + path)));
    }

    Status moveAsIfAcrossVolumes() {
        fault::arm(1, ERROR_NOT_SAME_DEVICE, fault::Effect::Fail, only(fault::Kind::Change));
        const Status moved = testing_support::moveByHandle(at("from"), "tree", at("to"));
        fault::disarm();
        return moved;
    }

    void expectKept(const std::string& folder, bool accessTimesToo) const {
        for (std::size_t i = 0; i < std::size(paths); ++i) {
            const Kept kept = keptOf(at(folder + "/" + paths[i]));
            EXPECT_EQ(kept.attributes, kept_[i].attributes) << folder << "/" << paths[i];
            EXPECT_EQ(kept.writeTime, kept_[i].writeTime) << folder << "/" << paths[i];
            if (accessTimesToo) {
                EXPECT_EQ(kept.accessTime, kept_[i].accessTime) << folder << "/" << paths[i];
            }
        }
    }

    static constexpr const char* paths[] = {"tree/a-sub/deeper/.hidden",
                                            "tree/a-sub/deeper",
                                            "tree/a-sub/inner.txt",
                                            "tree/a-sub",
                                            "tree/b.txt",
                                            "tree/z-last.txt",
                                            "tree"};
    Tree tree_;
    std::vector<Kept> kept_;
};

TEST_F(FsWin32MoveByCopyTest, CopiesContentsTimesAndAttributes) {
    ASSERT_TRUE(succeeded(moveAsIfAcrossVolumes()));
    expectKept("to", true);
    EXPECT_EQ(snapshot(file("to/tree")), tree_);
    EXPECT_FALSE(fsys::exists(file("from/tree")));
}

TEST_F(FsWin32MoveByCopyTest, AFailedCopyIsRemovedAgain) {
    {
        // Not shared for reading: its copy fails, after all else has been copied.
        const HeldFile held(at("from/tree/z-last.txt"), 0);
        EXPECT_TRUE(failedWith(moveAsIfAcrossVolumes(), std::errc::permission_denied));
    }
    EXPECT_FALSE(fsys::exists(file("to/tree")));
    expectKept("from", false);
    EXPECT_EQ(snapshot(file("from/tree")), tree_);
}

TEST_F(FsWin32Test, ACopyThatCantOpenItsSourceLeavesANamesakeAlone) {
    writeFile(file("from/file.txt"), "moving");
    writeFile(file("to/file.txt"), "namesake");
    const Tree before = everything();
    {
        const HeldFile held(at("from/file.txt"), 0);
        // The rename fails as across volumes, before it has looked for a namesake.
        fault::arm(1, ERROR_NOT_SAME_DEVICE, fault::Effect::Fail, only(fault::Kind::Change));
        EXPECT_TRUE(failedWith(testing_support::moveByHandle(at("from"), "file.txt", at("to")),
                               std::errc::file_exists));
    }
    EXPECT_EQ(everything(), before);
}

TEST_F(FsWin32MoveByCopyTest, AReadOnlySourceMovesAndItsCopyKeepsTheFlag) {
    makeReadOnly(at("from/tree/z-last.txt"));
    kept_ = {};
    for (const char* path : paths) kept_.push_back(keptOf(at(std::string("from/") + path)));
    ASSERT_TRUE(succeeded(moveAsIfAcrossVolumes()));
    expectKept("to", false);
    EXPECT_EQ(snapshot(file("to/tree")), tree_);
    EXPECT_FALSE(fsys::exists(file("from/tree")));
}

TEST_F(FsWin32MoveByCopyTest, ASourceThatCantBeRemovedNeverCostsTheCopy) {
    const RecordedWaits recorded;
    const std::string leftover =
        path::join(at("from"), testing_support::testParts.leftover("tree"));
    {
        // Removed last, and held without delete sharing: everything else of the source goes.
        const HeldFile held(at("from/tree/z-last.txt"), FILE_SHARE_READ);
        const Status moved = moveAsIfAcrossVolumes();
        if (moved.ok()) {
            // The copy has the entry's name; what is left of the source stays aside.
            EXPECT_EQ(snapshot(file("to/tree")), tree_);
            EXPECT_EQ(snapshot(testing_support::fromUtf8(leftover)),
                      (Tree{{"z-last.txt", "last"}}));
        } else {
            // Windows may refuse to rename a folder with a file open below it: as on one volume,
            // the move fails with nothing changed.
            EXPECT_EQ(snapshot(file("from/tree")), tree_) << moved.failure().text;
            EXPECT_EQ(everything(), (Tree{{"from/", ""}, {"to/", ""}})) << moved.failure().text;
        }
    }
    if (fs::exists(leftover)) {
        EXPECT_TRUE(succeeded(testing_support::removeEntry(leftover)));
    }
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(path::join(at("to"), testing_support::testParts.copying("tree"))));
}

/// A second scratch folder on another volume, where a rename can't go: under Wine, the Linux
/// /dev/shm as drive Z: sees it, a tmpfs beside the prefix's drive C:.
class FsWin32CrossVolumeTest : public FsWin32Test {
  protected:
    void SetUp() override {
        other_ = "Z:\\dev\\shm\\update-test-" + std::to_string(std::random_device()());
        if (!fs::makeFolder(other_).ok()) {
            other_.clear();
            GTEST_SKIP() << "no second volume at Z:\\dev\\shm";
        }
        writeFile(file("probe"), "");
        if (MoveFileExW(widenPath(at("probe")).c_str(),
                        widenPath(path::join(other_, "probe")).c_str(), 0) ||
            GetLastError() != ERROR_NOT_SAME_DEVICE)
            GTEST_SKIP() << other_ << " is on the volume of " << at("");
        fsys::remove(file("probe"));
    }
    void TearDown() override {
        if (!other_.empty()) clearAway(testing_support::fromUtf8(other_));
        FsWin32Test::TearDown();
    }

    void makeTree(bool withReadOnlyFile) const {
        writeFile(file("from/tree/a/inner.txt"), "inner");
        fsys::create_directory(file("from/tree/a/empty"));
        writeFile(file("from/tree/b.txt"), "b");
        writeFile(file("from/tree/z.txt"), "z");
        if (withReadOnlyFile) makeReadOnly(at("from/tree/z.txt"));
    }

    std::string other_;
};

// Each operation of a move across volumes fails in turn: until the copy has the entry's name the
// move fails and the source is whole under its name, its read-only flag kept (a partial copy that
// stays, its own removal failed, is said); from then on the move has succeeded, the copy keeps the
// flag, and only a leftover of the source may stay beside it.
TEST_F(FsWin32CrossVolumeTest, AFailedMoveLeavesTheSourceWholeAndASucceededOneAtMostALeftover) {
    const std::string source = path::join(at("from"), "tree");
    const std::string target = path::join(other_, "tree");
    const std::string copy = path::join(other_, testing_support::testParts.copying("tree"));
    const std::string leftover =
        path::join(at("from"), testing_support::testParts.leftover("tree"));
    for (const bool withReadOnlyFile : {false, true}) {
        for (const fault::Kind kind : {fault::Kind::Change, fault::Kind::Inspect}) {
            const std::string sweep = std::string(withReadOnlyFile ? "read-only, " : "") +
                                      (kind == fault::Kind::Change ? "changes" : "inspections");
            makeTree(withReadOnlyFile);
            const Tree tree = snapshot(file("from/tree"));
            fault::arm(0, 0, fault::Effect::Fail, only(kind));
            ASSERT_TRUE(succeeded(testing_support::moveByHandle(at("from"), "tree", other_)))
                << sweep;
            const std::uint64_t operations = fault::count();
            EXPECT_EQ(snapshot(testing_support::fromUtf8(target)), tree) << sweep;
            EXPECT_EQ(isReadOnly(path::join(target, "z.txt")), withReadOnlyFile) << sweep;
            EXPECT_EQ(everything(), (Tree{{"from/", ""}})) << sweep;
            clearAway(testing_support::fromUtf8(target));

            unsigned leftoversStayed = 0;
            for (std::uint64_t k = 1; k <= operations; ++k) {
                makeTree(withReadOnlyFile);
                fault::arm(k, ERROR_ACCESS_DENIED, fault::Effect::Fail, only(kind));
                const Status moved = testing_support::moveByHandle(at("from"), "tree", other_);
                fault::disarm();
                const std::string where = sweep + ", failing operation " + std::to_string(k);
                const std::string text = moved.ok() ? "" : moved.failure().text;
                EXPECT_EQ(fs::exists(copy), text.find("; the partial copy " + quoted(copy) +
                                                      " remains") != std::string::npos)
                    << where << ": " << text;
                if (moved.ok()) {
                    EXPECT_EQ(snapshot(testing_support::fromUtf8(target)), tree) << where;
                    EXPECT_EQ(isReadOnly(path::join(target, "z.txt")), withReadOnlyFile) << where;
                    EXPECT_FALSE(fs::exists(source)) << where;
                    if (fs::exists(leftover)) {
                        ++leftoversStayed;
                        EXPECT_TRUE(succeeded(testing_support::removeEntry(leftover))) << where;
                    }
                    EXPECT_EQ(everything(), (Tree{{"from/", ""}})) << where;
                    clearAway(testing_support::fromUtf8(target));
                    continue;
                }
                EXPECT_EQ(snapshot(file("from/tree")), tree) << where << ": " << text;
                EXPECT_EQ(isReadOnly(path::join(source, "z.txt")), withReadOnlyFile) << where;
                EXPECT_FALSE(fs::exists(target)) << where;
                EXPECT_FALSE(fs::exists(leftover)) << where;
                if (fs::exists(copy)) {
                    EXPECT_TRUE(succeeded(testing_support::removeEntry(copy))) << where;
                }
                clearAway(file("from/tree"));
            }
            if (kind == fault::Kind::Change) {
                EXPECT_GT(leftoversStayed, 0u) << sweep;
            }
        }
    }
}

// The rename by handle answers ERROR_NOT_SAME_DEVICE there: the move copies.
TEST_F(FsWin32CrossVolumeTest, AMoveByHandleCopiesWhereNoRenameReaches) {
    makeTree(false);
    const Tree tree = snapshot(file("from/tree"));
    ASSERT_TRUE(succeeded(moveByHandle(at("from"), "tree", other_)));
    EXPECT_EQ(snapshot(testing_support::fromUtf8(path::join(other_, "tree"))), tree);
    EXPECT_FALSE(fsys::exists(file("from/tree")));
}

TEST_F(FsWin32CrossVolumeTest, EachStepOfTheCopyRidesOutAPassingFailure) {
    const std::string target = path::join(other_, "tree");
    const unsigned retried = fault::allKinds | fault::onlyRetried;
    makeTree(false);
    const Tree tree = snapshot(file("from/tree"));
    fault::arm(0, 0, fault::Effect::Fail, retried);
    ASSERT_TRUE(succeeded(testing_support::moveByHandle(at("from"), "tree", other_)));
    const std::uint64_t operations = fault::count();
    clearAway(testing_support::fromUtf8(target));
    for (std::uint64_t k = 1; k <= operations; ++k) {
        makeTree(false);
        fault::arm(k, ERROR_SHARING_VIOLATION, fault::Effect::FailOnce, retried);
        const Status moved = testing_support::moveByHandle(at("from"), "tree", other_);
        fault::disarm();
        EXPECT_TRUE(succeeded(moved)) << "failing step " << k;
        EXPECT_EQ(snapshot(testing_support::fromUtf8(target)), tree) << "failing step " << k;
        EXPECT_FALSE(fsys::exists(file("from/tree"))) << "failing step " << k;
        clearAway(testing_support::fromUtf8(target));
    }
}

// The copy holds each folder that it goes below, the source's and its own, without delete
// sharing: while it copies inside them nobody can rename them, so that the paths that CopyFileExW
// is given lead below the folders that it listed and made.
TEST_F(FsWin32CrossVolumeTest, TheCopyHoldsTheFoldersItGoesBelow) {
    makeTree(false);
    const Tree tree = snapshot(file("from/tree"));
    const std::string copy = path::join(other_, testing_support::testParts.copying("tree"));
    const std::string folders[] = {at("from/tree"), at("from/tree/a"), copy, path::join(copy, "a")};
    std::vector<std::string> renamed;
    bool inside = false;
    fault::observe([&] {
        // Inside "a", its copy begun: its first entry, "empty", is copied, "inner.txt" not yet.
        if (inside || !standsAt(path::join(copy, "a\\empty")) ||
            standsAt(path::join(copy, "a\\inner.txt")))
            return;
        inside = true;
        for (const std::string& folder : folders)
            if (!renameRefused(folder)) renamed.push_back(folder);
    });
    const Status moved = moveByHandle(at("from"), "tree", other_);
    fault::observe({});
    ASSERT_TRUE(succeeded(moved));
    EXPECT_TRUE(inside);
    EXPECT_EQ(renamed, std::vector<std::string>{});
    EXPECT_EQ(snapshot(testing_support::fromUtf8(path::join(other_, "tree"))), tree);
}

// A scanner that opens the fresh copy without delete sharing keeps its rename into place from
// passing: the rename is tried again for as long as the run's allowance for such renames lasts,
// longer than the 5 s of one operation, and the move succeeds once the scanner lets go; held past
// the allowance, the move fails with the source whole under its name.
TEST_F(FsWin32CrossVolumeTest, AHolderOfTheFreshCopyIsWaitedForWhileTheAllowanceLasts) {
    const std::string copy = path::join(other_, testing_support::testParts.copying("tree"));
    const std::string leftover =
        path::join(at("from"), testing_support::testParts.leftover("tree"));
    const long long standardBudget = platform::retry::standardPolicy().budget.count();
    for (const bool letsGo : {true, false}) {
        makeTree(false);
        const Tree tree = snapshot(file("from/tree"));
        std::unique_ptr<HeldFile> scanner;
        bool scanned = false;
        // Once the copy is whole: when the source has stepped aside.
        fault::observe([&] {
            if (scanned || !standsAt(leftover)) return;
            scanned = true;
            scanner = std::make_unique<HeldFile>(copy, FILE_SHARE_READ | FILE_SHARE_WRITE);
        });
        const RecordedWaits* recording = nullptr;
        long long waited = 0;
        const RecordedWaits recorded([&] {
            waited = std::accumulate(recording->waits().begin(), recording->waits().end(), 0LL);
            if (letsGo && waited > standardBudget) scanner.reset();
        });
        recording = &recorded;
        const Status moved = moveByHandle(at("from"), "tree", other_);
        fault::observe({});
        ASSERT_TRUE(scanned);
        if (letsGo) {
            EXPECT_TRUE(succeeded(moved));
            EXPECT_GT(waited, standardBudget);
            EXPECT_LT(waited, platform::retry::policy().placingBudget.count());
            EXPECT_EQ(snapshot(testing_support::fromUtf8(path::join(other_, "tree"))), tree);
            EXPECT_FALSE(fsys::exists(file("from/tree")));
            clearAway(testing_support::fromUtf8(path::join(other_, "tree")));
            continue;
        }
        // The copy, still held, can't be removed either: the failure says that it remains.
        EXPECT_TRUE(failedWith(moved, std::errc::permission_denied));
        EXPECT_NE(moved.failure().text.find("; the partial copy " + quoted(copy) + " remains"),
                  std::string::npos)
            << moved.failure().text;
        EXPECT_GE(waited, platform::retry::policy().placingBudget.count());
        scanner.reset();
        EXPECT_EQ(snapshot(file("from/tree")), tree);
        EXPECT_FALSE(fs::exists(leftover));
        clearAway(testing_support::fromUtf8(copy));
    }
}

TEST_F(FsWin32Test, PruneUpwardsClimbsMixedSeparatorsToTheFirstFolderInUse) {
    writeFile(file("keep/file"), "x");
    fsys::create_directories(file("keep/a/b/c"));
    ASSERT_TRUE(succeeded(fs::pruneUpwards(at("keep") + "\\a/b\\c\\")));
    EXPECT_EQ(everything(), (Tree{{"keep/", ""}, {"keep/file", "x"}}));
}

// Only name surrogates stand for another name; deduplicated, cloud, HSM and other reparse points
// are ordinary files and folders. Wine makes only symbolic links, shown without their tag.
TEST(ReparseTag, OnlyNameSurrogatesAreLinks) {
    constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    const struct {
        DWORD attributes;
        DWORD tag;
        bool isLink;
    } cases[] = {
        {reparse, IO_REPARSE_TAG_SYMLINK, true},
        {reparse | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_MOUNT_POINT, true},  // a junction
        {reparse, 0xA000001D, true},                    // a WSL symbolic link
        {reparse | FILE_ATTRIBUTE_DIRECTORY, 0, true},  // as Wine shows a link
        {reparse, IO_REPARSE_TAG_DEDUP, false},
        {reparse | FILE_ATTRIBUTE_DIRECTORY, 0x9000101A, false},  // a cloud placeholder
        {reparse, IO_REPARSE_TAG_HSM, false},
        {reparse, 0x80000017, false},                            // WOF-compressed
        {reparse, 0x8000001B, false},                            // an app execution alias
        {FILE_ATTRIBUTE_NORMAL, IO_REPARSE_TAG_SYMLINK, false},  // no reparse point at all
        {FILE_ATTRIBUTE_DIRECTORY, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::fs::isLink(c.attributes, c.tag), c.isLink)
            << std::hex << c.attributes << " " << c.tag;
    }
}

}  // namespace
