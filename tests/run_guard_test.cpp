#include "platform/run_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/process.hpp"
#include "scratch.hpp"

#ifdef _WIN32
// clang-format off
#include "platform/text_win32.hpp"
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {
namespace fsys = std::filesystem;
using testing_support::Scratch;
using testing_support::snapshot;
using testing_support::writeFile;

/// Whether the guard can be taken; what is taken is released at once.
bool canBeTaken(const std::string& packageFolder) {
    const auto guard = platform::takeRunGuard(packageFolder);
    EXPECT_TRUE(guard.ok()) << guard.failure().text;
    return guard.ok() && guard.value().has_value();
}

TEST(RunGuard, OneHolderPerPackageFolderUntilReleased) {
    Scratch scratch;
    const std::string package = scratch.path("pkg");
    {
        auto held = platform::takeRunGuard(package);
        ASSERT_TRUE(held.ok()) << held.failure().text;
        ASSERT_TRUE(held.value().has_value());
        EXPECT_FALSE(canBeTaken(package));
        EXPECT_TRUE(canBeTaken(scratch.path("other pkg")));
#ifdef _WIN32
        // Windows compares paths without letter case and takes "/" for "\".
        std::string spelled = package;
        std::transform(spelled.begin(), spelled.end(), spelled.begin(),
                       [](char c) { return c == '\\' ? '/' : static_cast<char>(std::toupper(c)); });
        EXPECT_FALSE(canBeTaken(spelled)) << spelled;
#endif
        const platform::RunGuard moved = std::move(*held.value());
        EXPECT_FALSE(canBeTaken(package));
    }
    EXPECT_TRUE(canBeTaken(package));
}

// The guard's one trace is its lock file beside the package folder, which stays, so that its
// name is always taken; the package folder itself may be missing, the folder holding it may not.
TEST(RunGuard, ItsLockFileBesideThePackageFolderIsAllItMakesAndItStays) {
    Scratch scratch;
    writeFile(scratch.root() / "pkg" / "pkg.zip", "package");
    for (const char* folder : {"pkg", "missing"}) {
        testing_support::Tree expected = snapshot(scratch.root());
        expected[std::string(folder) + ".lock"] = "";
        EXPECT_TRUE(canBeTaken(scratch.path(folder))) << folder;
        EXPECT_EQ(snapshot(scratch.root()), expected) << folder;
        EXPECT_TRUE(canBeTaken(scratch.path(folder))) << folder;
    }
    const std::string orphan = scratch.path("missing/parent/pkg");
    const auto guard = platform::takeRunGuard(orphan);
    ASSERT_FALSE(guard.ok());
    EXPECT_NE(guard.failure().text.find(platform::quoted(platform::runGuardPath(orphan))),
              std::string::npos)
        << guard.failure().text;
}

// What stands at the lock file's name, where only a run could have made the file, and not as
// a file: the guard can't be taken, and nothing there is followed or changed.
TEST(RunGuard, AnythingButItsOwnFileAtTheLockFilesNameCannotBeTaken) {
    Scratch scratch;
    fsys::create_directories(scratch.root() / "target");
    struct Case {
        const char* what;
        void (*plant)(const fsys::path& at, const fsys::path& target);
    };
    const Case cases[] = {
        {"a folder", [](const fsys::path& at, const fsys::path&) { fsys::create_directory(at); }},
#ifndef _WIN32
        // Wine makes no links; black-box tests make them from the Linux side.
        {"a link to a folder",
         [](const fsys::path& at, const fsys::path& target) {
             fsys::create_directory_symlink(target, at);
         }},
        {"a link to nowhere",
         [](const fsys::path& at, const fsys::path& target) {
             fsys::create_symlink(target / "nowhere", at);
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string package = scratch.path(std::string(c.what) + "/pkg");
        fsys::create_directories(testing_support::fromUtf8(package).parent_path());
        c.plant(testing_support::fromUtf8(platform::runGuardPath(package)), scratch.root() / "target");
        const testing_support::Tree before = snapshot(scratch.root());
        const auto guard = platform::takeRunGuard(package);
        ASSERT_FALSE(guard.ok());
        EXPECT_NE(guard.failure().text.find(platform::quoted(platform::runGuardPath(package))),
                  std::string::npos)
            << guard.failure().text;
        EXPECT_EQ(snapshot(scratch.root()), before);
    }
}

#ifdef _WIN32
// No account but SYSTEM and Administrators may open the lock file for anything that its sharing
// governs, and so none can hold it or keep it from a run; it inherits nothing from the folder,
// which every user may list, and belongs to Administrators, whichever of them made it.
TEST(RunGuard, OnlySystemAndAdministratorsMayOpenTheLockFile) {
    // Wine shows a DACL derived from the Unix mode instead.
    if (testing_support::underWine()) GTEST_SKIP() << "Wine keeps no DACL that a program sets";
    Scratch scratch;
    const std::string package = scratch.path("pkg");
    ASSERT_TRUE(canBeTaken(package));
    std::wstring lockFile = platform::widenPath(platform::runGuardPath(package));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(lockFile.data(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &descriptor),
              ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr));
    EXPECT_EQ(platform::narrow(text), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    LocalFree(text);
    LocalFree(descriptor);
}
#else
// A file that another account made, or could open, would let that account hold the guard.
TEST(RunGuard, ALockFileOfAnotherAccountCannotBeTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
    Scratch scratch;
    const std::string package = scratch.path("pkg");
    const std::string lockFile = platform::runGuardPath(package);
    writeFile(lockFile, "");
    ASSERT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
    const auto guard = platform::takeRunGuard(package);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.failure().text, "open the lock file " + platform::quoted(lockFile) +
                                        ": it belongs to another account");
}

TEST(RunGuard, ItsLockFileIsMadeForItsOwnerAlone) {
    Scratch scratch;
    const std::string package = scratch.path("pkg");
    ASSERT_TRUE(canBeTaken(package));
    struct stat made {};
    ASSERT_EQ(::stat(platform::runGuardPath(package).c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
}

// A run that ends without releasing the guard (killed) leaves it to the next run, even while a
// program started by one of its commands still runs.
TEST(RunGuard, ProgramsStartedByTheRunDoNotKeepIt) {
    Scratch scratch;
    const std::string package = scratch.path("pkg");
    const std::string pidFile = scratch.path("sleeper.pid");
    const pid_t run = ::fork();
    if (run == 0) {
        auto guard = platform::takeRunGuard(package);
        if (!guard.ok() || !guard.value()) std::_Exit(1);
        ASSERT_TRUE(platform::runCommand("sleep 5 >/dev/null 2>&1 & echo $! >'" + pidFile + "'").ok());
        std::_Exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(canBeTaken(package));
    ::kill(std::stoi(testing_support::readFile(pidFile)), SIGTERM);
}
#endif

}  // namespace
