#include "platform/run_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/console.hpp"
#include "scratch.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {
using testing_support::Scratch;
using testing_support::snapshot;
using testing_support::writeFile;

/// Whether the guard can be taken on another thread (a Windows thread may take again a mutex it
/// already owns); what is taken there is released before the thread ends.
bool takenElsewhere(const std::string& packageFolder) {
    bool taken = false;
    std::thread([&] {
        auto guard = platform::takeRunGuard(packageFolder);
        ASSERT_TRUE(guard.ok()) << guard.failure().text;
        taken = guard.value().has_value();
    }).join();
    return taken;
}

TEST(RunGuard, OneHolderPerPackageFolderUntilReleased) {
    Scratch scratch;
    const std::string package = scratch.path("pkg");
    {
        auto held = platform::takeRunGuard(package);
        ASSERT_TRUE(held.ok()) << held.failure().text;
        ASSERT_TRUE(held.value().has_value());
        EXPECT_FALSE(takenElsewhere(package));
        EXPECT_TRUE(takenElsewhere(scratch.path("other pkg")));
#ifdef _WIN32
        // Windows compares paths without letter case and takes "/" for "\".
        std::string spelled = package;
        std::transform(spelled.begin(), spelled.end(), spelled.begin(),
                       [](char c) { return c == '\\' ? '/' : static_cast<char>(std::toupper(c)); });
        EXPECT_FALSE(takenElsewhere(spelled)) << spelled;
#endif
        const platform::RunGuard moved = std::move(*held.value());
        EXPECT_FALSE(takenElsewhere(package));
    }
    EXPECT_TRUE(takenElsewhere(package));
}

// The package folder is removed by the clean-up, and its parent may be missing altogether.
TEST(RunGuard, MakesNothingInOrBesideThePackageFolder) {
    Scratch scratch;
    writeFile(scratch.root() / "pkg" / "pkg.zip", "package");
    const testing_support::Tree before = snapshot(scratch.root());
    for (const std::string& folder : {scratch.path("pkg"), scratch.path("missing/parent/pkg")}) {
        auto guard = platform::takeRunGuard(folder);
        ASSERT_TRUE(guard.ok()) << guard.failure().text;
        EXPECT_TRUE(guard.value().has_value()) << folder;
        EXPECT_EQ(snapshot(scratch.root()), before) << folder;
    }
}

#ifndef _WIN32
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
    EXPECT_TRUE(takenElsewhere(package));
    ::kill(std::stoi(testing_support::readFile(pidFile)), SIGTERM);
}
#endif

}  // namespace
