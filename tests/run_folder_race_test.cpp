// The run's folders taken away by another process at each operation of the run in turn, from the
// stop command on, natively: renamed beside themselves, and a link to a folder outside or a folder
// of someone else's put at their paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "run_fixture.hpp"
#include "update/phases.hpp"

namespace {
using testing_support::newVersionTree;
using testing_support::oldVersion;
using testing_support::Run;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;
namespace fsys = std::filesystem;
namespace fault = platform::fault;

/// What another process puts at the path of one of the run's folders once it has renamed the
/// folder beside itself.
struct FolderRace {
    const char* name;
    const char* folder;  // in the scratch folder
    bool link;           // a link to the folder outside; else a folder holding someone's file
};

const FolderRace folderRaces[] = {
    {"extraction folder by a link", "srv_extract", true},
    {"extraction folder by another folder", "srv_extract", false},
    {"backup folder by a link", "srv_old", true},
    {"backup folder by another folder", "srv_old", false},
    {"package folder by a link", "pkg", true},
    {"package folder by another folder", "pkg", false},
};

const Tree outsideTree = {{"victim.txt", "not the package's"}};
const Tree someonesTree = {{"someone.txt", "someone else's"}};

Tree withoutUpdater(Tree tree) {
    tree.erase("update.exe");
    return tree;
}

class FolderRaceSweep : public Run, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) placeInstallationOnOwnVolume();
    }

    /// Runs the upgrade afresh; the observer counts the operations from the stop command on and,
    /// at the one numbered `at` (none when negative), takes `race.folder` away. Returns the number
    /// of operations counted.
    int runReplacingAt(const FolderRace& race, int at) {
        remake();
        forgetRecord();
        for (const fsys::path& gone : {aside(race), outside(), scratch.root() / "commands.txt"})
            fsys::remove_all(gone);
        writeFile(outside() / "victim.txt", outsideTree.at("victim.txt"));
        const fsys::path folder = scratch.root() / race.folder;
        int counted = -1;
        fault::observe([&] {
            if (counted < 0 && !fsys::exists(scratch.root() / "commands.txt")) return;
            if (++counted != at) return;
            // Once the run has removed the folder, there is nothing left to take away.
            std::error_code gone;
            fsys::rename(folder, aside(race), gone);
            if (gone) return;
            if (race.link) {
                fsys::create_directory_symlink(outside(), folder);
            } else {
                writeFile(folder / "someone.txt", someonesTree.at("someone.txt"));
            }
        });
        run();
        fault::observe({});
        return counted + 1;
    }

    fsys::path outside() const { return scratch.root() / "outside"; }
    fsys::path aside(const FolderRace& race) const {
        return scratch.root() / (std::string(race.folder) + "-moved");
    }
    /// The backup folder that the run made, wherever it stands now.
    fsys::path realBackup(const FolderRace& race, bool replaced) const {
        return replaced && std::string(race.folder) == "srv_old" ? aside(race) : backups();
    }
};

// Wherever the folder is taken away, nothing outside the run's own folders changes or reaches the
// installation, whatever another folder put in its place holds stays, and the installation holds
// one whole version: the new one with the whole old one in the backup folder the run made, or
// the old one.
TEST_P(FolderRaceSweep, AFolderTakenAwayAtAnyOperationChangesNothingOutsideTheRun) {
    for (const FolderRace& race : folderRaces) {
        const int operations = runReplacingAt(race, -1);
        ASSERT_GT(operations, 0) << race.name;
        // A stride keeps the longest sweeps (the moves by copy) to about 150 runs.
        const int stride = std::max(1, operations / 150);
        for (int at = 0; at < operations; at += stride) {
            SCOPED_TRACE(std::string(race.name) + ", at operation " + std::to_string(at) +
                         " of " + std::to_string(operations));
            runReplacingAt(race, at);
            const fsys::path folder = scratch.root() / race.folder;
            const bool replaced = fsys::exists(aside(race));
            EXPECT_EQ(snapshot(outside()), outsideTree);
            if (replaced && !race.link) {
                EXPECT_EQ(snapshot(folder), someonesTree);
            }
            const Tree installed = withoutUpdater(snapshot(installation()));
            if (installed == withoutUpdater(newVersionTree)) {
                Tree backedUp = snapshot(realBackup(race, replaced));
                backedUp.erase("update.log");
                EXPECT_EQ(backedUp, withoutUpdater(oldVersion));
            } else {
                EXPECT_EQ(installed, withoutUpdater(oldVersion));
            }
            fsys::remove_all(folder);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Run, FolderRaceSweep, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "on_own_volume" : "on_one_volume");
                         });

}  // namespace
