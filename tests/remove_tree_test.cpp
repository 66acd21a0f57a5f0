// The removal of a tree by handles: as deep as it goes, and never through a link that another
// process puts in place of a folder while the removal runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "folder_moves.hpp"
#include "scratch.hpp"
#include "status_assertions.hpp"

#ifdef _WIN32
#include "platform/text_win32.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
namespace fs = platform::fs;
namespace fault = platform::fault;
namespace fsys = std::filesystem;
using platform::Result;
using platform::Status;
using testing_support::Scratch;
using testing_support::snapshot;
using testing_support::succeeded;
using testing_support::Tree;
using testing_support::writeFile;

#ifdef _WIN32
/// The Linux path of `path` under Wine (whose kernel32 tells it); empty on Windows.
std::string linuxPath(const fsys::path& path) {
    using LinuxName = char*(__cdecl*)(const wchar_t*);
    const auto linuxName = reinterpret_cast<LinuxName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char* name = linuxName != nullptr ? linuxName(path.c_str()) : nullptr;
    const std::string text = name != nullptr ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

/// The Linux path of the entry `path` itself, where Wine would give that of a link's target.
std::string linuxPathOfEntry(const fsys::path& path) {
    return linuxPath(path.parent_path()) + "/" + path.filename().string();
}

/// Runs the Linux program /bin/`program` with `arguments`, as Wine starts any program it is
/// given, and waits (10 s at most) until `done` holds: a wait for a Linux process's handle returns
/// before it has ended.
void runLinux(const std::string& program, const std::vector<std::string>& arguments,
              const std::function<bool()>& done) {
    std::wstring command = platform::widen("/bin/" + program);
    for (const std::string& argument : arguments) command += L" " + platform::widen(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring image = platform::widen("Z:\\bin\\" + program);
    if (!CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int waited = 0; !done() && waited < 10000; ++waited) Sleep(1);
}

bool standsAt(const fsys::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

/// Makes a link at `link` to the folder `target`: a symbolic link, or under Wine, which makes
/// none (its CreateSymbolicLinkW succeeds and makes nothing), a Linux one.
bool makeFolderLink(const fsys::path& target, const fsys::path& link) {
    if (!linuxPath(target).empty()) {
        runLinux("ln", {"-s", linuxPath(target), linuxPathOfEntry(link)},
                 [&] { return standsAt(link); });
        return standsAt(link);
    }
    return CreateSymbolicLinkW(
        link.c_str(), target.c_str(),
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
}

#endif

/// How deep the deep tree goes: natively as deep as the stale tree that no path reaches; under
/// Wine, whose server keeps the Unix path of every open handle, only as deep as the path of a
/// file that Wine opens may be.
#ifdef _WIN32
constexpr int deepLevels = 300;
#else
constexpr int deepLevels = 3000;
#endif

// A tree deeper than any path can name (made folder by folder, each relative to the last) goes
// with all it holds.
TEST(RemoveTree, GoesAsDeepAsTheTree) {
    const Scratch scratch;
    {
        // Closed before the removal: a folder held open would stay until it is closed.
        Result<fs::Folder> top = fs::Folder::open(scratch.path());
        ASSERT_TRUE(succeeded(top.status()));
        Result<fs::Folder> level = top.value().makeFolder("deep");
        for (int i = 1; i < deepLevels && level.ok(); ++i) level = level.value().makeFolder("d");
        ASSERT_TRUE(succeeded(level.status()));
        Result<fs::OutputFile> bottom = level.value().createFile("bottom.txt");
        ASSERT_TRUE(succeeded(bottom.status()));
        ASSERT_TRUE(succeeded(bottom.value().close()));
        EXPECT_GT(level.value().path().size(), std::size_t{2 * deepLevels});
    }
    writeFile(scratch.root() / "beside.txt", "stays");

    ASSERT_TRUE(succeeded(testing_support::removeTree(scratch.path("deep"))));
    EXPECT_EQ(snapshot(scratch.root()), (Tree{{"beside.txt", "stays"}}));
}

/// A stale tree like the one a killed run leaves: "stale/a" holding many folders, each with a
/// file, and a victim folder outside with the very same names.
class RemoveTreeRace : public testing_support::ScratchTest {
  protected:
    static constexpr int folders = 40;

    void SetUp() override {
        for (int i = 0; i < folders; ++i) {
            const std::string name = "s" + std::to_string(i) + "/f.txt";
            writeFile(scratch.root() / "victim" / name, "the victim's");
        }
        victim_ = snapshot(scratch.root() / "victim");
    }

    void makeStaleTree() const {
        for (int i = 0; i < folders; ++i)
            writeFile(scratch.root() / "stale/a" / ("s" + std::to_string(i)) / "f.txt", "stale");
        writeFile(scratch.root() / "stale/z.txt", "stale");
    }

    /// Renames "stale/a" away and puts a link to the victim in its place, as another process
    /// would; false when "stale/a" is no folder any more.
    bool swapInALink(int round) const {
        const fsys::path a = scratch.root() / "stale/a";
        const fsys::path away = scratch.root() / ("away-" + std::to_string(round));
#ifdef _WIN32
        const DWORD attributes = GetFileAttributesW(a.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                   FILE_ATTRIBUTE_DIRECTORY &&
               MoveFileExW(a.c_str(), away.c_str(), 0) &&
               makeFolderLink(scratch.root() / "victim", a);
#else
        struct stat info {};
        return ::lstat(a.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
               ::rename(a.c_str(), away.c_str()) == 0 &&
               ::symlink((scratch.root() / "victim").c_str(), a.c_str()) == 0;
#endif
    }

    /// Removes all but the victim, links as links.
    void clearRound() const {
        std::error_code ignored;
        for (const fsys::directory_entry& entry : fsys::directory_iterator(scratch.root())) {
            if (entry.path().filename() == "victim") continue;
#ifdef _WIN32
            if (!linuxPath(entry.path()).empty()) {
                runLinux("rm", {"-rf", linuxPathOfEntry(entry.path())},
                         [&] { return !standsAt(entry.path()); });
                continue;
            }
#endif
            fsys::remove_all(entry.path(), ignored);
        }
    }

    Tree victim_;
};

// The link is put in place at a different moment of each removal, from its first operation to its
// last: before the folder is examined, between its examination and its opening, while its entries
// go. Whichever it meets, the removal never enters the link: the victim keeps every file.
TEST_F(RemoveTreeRace, ALinkSwappedInForAFolderIsNeverFollowed) {
    makeStaleTree();
    fault::arm(0, 0);
    ASSERT_TRUE(succeeded(testing_support::removeTree(scratch.path("stale"))));
    const std::uint64_t operations = fault::count();
    fault::disarm();
#ifdef _WIN32
    // Wine keeps the Linux path by which each handle was opened and removes an entry by that path
    // when its handle is closed: once the removal holds a handle inside "a", a link put at "a"
    // takes Wine's removals to the victim, whatever the handles. Under Wine the link comes only
    // where Wine acts as Windows does: before "a" is opened, within the removal's first six
    // operations (examining "stale", opening the folder that holds it, opening, examining and
    // listing "stale", opening "a").
    const bool underWine = !linuxPath(scratch.root()).empty();
    if (!makeFolderLink(scratch.root() / "victim", scratch.root() / "probe"))
        GTEST_SKIP() << "no symbolic link can be made here (Windows without developer mode)";
    clearRound();
#else
    const bool underWine = false;
#endif
    const int rounds = underWine ? 30 : 100;
    int swapped = 0;
    for (int round = 0; round < rounds; ++round) {
        makeStaleTree();
        const std::uint64_t moment = underWine ? 1 + round % 6 : 1 + round * operations / rounds;
        std::uint64_t seen = 0;
        fault::observe([&] {
            if (++seen == moment) swapped += swapInALink(round);
        });
        const Status removed = testing_support::removeTree(scratch.path("stale"));
        fault::observe({});
        EXPECT_EQ(snapshot(scratch.root() / "victim"), victim_)
            << "link put in place before operation " << moment << " of " << operations
            << (removed.ok() ? "" : ": " + removed.failure().text);
        clearRound();
    }
    // Once "a" has gone, there is nothing left to swap.
    EXPECT_GT(swapped, rounds * 3 / 4);
}

}  // namespace
