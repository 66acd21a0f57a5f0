// Links planted in the run's folders by another process while the run works in them, and the mode
// bits those folders get.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "run_fixture.hpp"
#include "update/phases.hpp"

namespace {
using testing_support::Member;
using testing_support::newVersion;
using testing_support::newVersionTree;
using testing_support::oldVersion;
using testing_support::Run;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::withMember;
using testing_support::writeFile;
using testing_support::writeTree;
namespace fsys = std::filesystem;
namespace fault = platform::fault;

const Tree outsideTree = {{"victim.txt", "not the package's"}};

/// A package like the one of the report: 400 files in "bin/", and a few more.
std::vector<Member> linkRacePackage() {
    std::vector<Member> members = {{"bin/", ""}};
    for (int i = 0; i < 400; ++i) members.push_back({"bin/f" + std::to_string(i) + ".txt", "new"});
    members.push_back({"readme.txt", "new readme"});
    members.push_back({"conf/app.ini", "new config"});
    return members;
}

mode_t modeOf(const fsys::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

/// Where a link is planted, and when: at `link`, pointing to `target`, the moment the folder
/// `trigger` appears, before the next operation of the run.
struct Plant {
    const char* what;
    std::string trigger;
    std::string link;
    std::string target;
};

/// A second process that tries, as fast as it can until it is ended, to put links in the
/// extraction folder: in place of the folder "bin", of a file member beside it and of file
/// members in a "bin" that is a folder (its own links are made without following one).
class Racer {
  public:
    Racer(const fsys::path& extraction, const fsys::path& outside) {
        const std::string bin = (extraction / "bin").string();
        const std::string readme = (extraction / "readme.txt").string();
        const std::string folderTarget = outside.string();
        const std::string fileTarget = (outside / "victim.txt").string();
        std::vector<std::string> files;
        for (int i = 0; i < 400; i += 7) files.push_back("f" + std::to_string(i) + ".txt");
        pid_ = ::fork();
        if (pid_ != 0) return;
        for (;;) {
            ::symlink(folderTarget.c_str(), bin.c_str());
            ::symlink(fileTarget.c_str(), readme.c_str());
            const int folder = ::open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (folder == -1) continue;
            for (const std::string& name : files)
                ::symlinkat(fileTarget.c_str(), folder, name.c_str());
            ::close(folder);
        }
    }
    ~Racer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Racer(const Racer&) = delete;
    Racer& operator=(const Racer&) = delete;

  private:
    pid_t pid_;
};

// Links put in the extraction folder the moment it (or its "bin") appears, by the test before
// the run's next operation, and all the time by a racing process: no run writes a file outside
// the extraction folder, and every run ends with the unpacking failure, the link's path logged.
TEST_F(Run, ALinkPlantedWhileUnpackingIsNeverFollowed) {
    settings.extractionWorkers = 4;
    makeInstallation();
    makePackage(linkRacePackage());
    const fsys::path outside = scratch.root() / "outside";
    const std::string ext = extraction().string();
    const std::string victim = (outside / "victim.txt").string();
    const std::vector<Plant> plants = {
        {"in place of a folder a member needs", ext, ext + "/bin", outside.string()},
        {"in place of a file member", ext, ext + "/readme.txt", victim},
        {"in place of a file member in bin", ext + "/bin", ext + "/bin/f123.txt", victim},
    };
    const std::string linkSentence = ": a link stands there, and links are not followed";
    const Racer racer(extraction(), outside);
    constexpr int runs = 120;
    for (int round = 0; round < runs; ++round) {
        const Plant& plant = plants[round % plants.size()];
        SCOPED_TRACE("run " + std::to_string(round) + ", a link " + plant.what);
        // The racing process may add links while the folder is removed.
        for (std::error_code busy; fsys::exists(extraction());)
            fsys::remove_all(extraction(), busy);
        fsys::remove_all(outside);
        writeFile(outside / "victim.txt", outsideTree.at("victim.txt"));
        std::mutex planting;
        std::atomic<bool> planted{false};
        fault::observe([&] {
            if (planted) return;
            const std::lock_guard<std::mutex> lock(planting);
            struct stat info {};
            if (planted || ::lstat(plant.trigger.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                return;
            // The racing process may have put the same link there already.
            planted = ::symlink(plant.target.c_str(), plant.link.c_str()) == 0 ||
                      fsys::is_symlink(plant.link);
        });
        run();
        fault::observe({});

        // Else the racing process made "bin" a link before the trigger could appear.
        EXPECT_TRUE(planted || fsys::is_symlink(extraction() / "bin"));
        EXPECT_EQ(snapshot(outside), outsideTree);
        const std::vector<std::string> lines = logLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "解压新版升级包失败请，稍后重试");
        const std::string& failure = lines[lines.size() - 2];
        EXPECT_NE(failure.find("\"" + ext + "/"), std::string::npos) << failure;
        EXPECT_EQ(failure.substr(failure.size() - std::min(failure.size(), linkSentence.size())),
                  linkSentence);
        if (round % plants.size() == 0) {
            EXPECT_EQ(failure,
                      platform::fs::linkFailure("make folder \"" + plant.link + "\"").text);
        }
        EXPECT_EQ(snapshot(installation()), oldVersion);
        EXPECT_TRUE(commands().empty());
    }
}

/// A folder of the run that another process takes away while the run works: renamed beside
/// itself, with a link to a folder outside put in its place.
struct Replaced {
    const char* what;
    std::string folder;       // the name in the scratch folder
    bool installationLinked;  // the installation is itself a link that an operator made
};

/// Where the real folder of `replaced` is once the other process has renamed it.
std::string movedAside(const Replaced& replaced) { return replaced.folder + "-moved"; }

// The backup or extraction folder, or the link that is the installation, replaced by a link to
// another folder the moment the stop command has run, or a few operations later while the backup
// and the swap move entries. The run holds each folder by the handle it made or opened it with,
// and moves handle to handle: it completes with the real new version in the installation and the
// old one in the real backup folder, wherever they now stand, and nothing outside changes. Only
// the clean-up meets the link at the extraction folder's path: a link is no folder to remove.
TEST_F(Run, AFolderReplacedByALinkDuringTheSwapIsNeverFollowed) {
    const fsys::path outside = scratch.root() / "outside";
    const Tree oldBackedUp = [] {
        Tree tree = oldVersion;
        tree.erase("update.exe");
        return tree;
    }();
    const std::vector<Replaced> races = {
        {"the extraction folder", "srv_extract", false},
        {"the backup folder", "srv_old", false},
        {"the link that is the installation", "srv", true},
    };
    constexpr int rounds = 100;
    // The moment of the replacement: the first operation after the stop command, or up to this
    // many later.
    constexpr int spread = 12;
    for (const Replaced& race : races) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(race.what) + ", round " + std::to_string(round));
            const fsys::path folder = scratch.root() / race.folder;
            const fsys::path aside = scratch.root() / movedAside(race);
            const fsys::path realInstallation = scratch.root() / "srv-real";
            remake();
            for (const fsys::path& gone :
                 {aside, realInstallation, outside, scratch.root() / "commands.txt"})
                fsys::remove_all(gone);
            if (race.installationLinked) {
                fsys::rename(installation(), realInstallation);
                fsys::create_directory_symlink(realInstallation, installation());
            }
            writeFile(outside / "victim.txt", outsideTree.at("victim.txt"));
            int afterStop = -1;
            bool replaced = false;
            fault::observe([&] {
                if (replaced) return;
                if (afterStop < 0 && !fsys::exists(scratch.root() / "commands.txt")) return;
                if (++afterStop < round % spread) return;
                fsys::rename(folder, aside);
                fsys::create_directory_symlink(outside, folder);
                replaced = true;
            });
            run();
            fault::observe({});

            EXPECT_TRUE(replaced);
            EXPECT_EQ(snapshot(outside), outsideTree);
            const fsys::path realBackup = race.folder == "srv_old" ? aside : backups();
            const std::vector<std::string> lines =
                update::logMessages(update::logging_config(scratch.path("srv_old")),
                                    testing_support::readFile(realBackup / "update.log"));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "系统升级完成，请重启体验新版本！");
            Tree installed = snapshot(race.installationLinked ? realInstallation : installation());
            EXPECT_EQ(installed.erase("update.exe"), 1u);
            EXPECT_EQ(installed, newVersionTree);
            Tree backedUp = snapshot(realBackup);
            EXPECT_EQ(backedUp.erase("update.log"), 1u);
            EXPECT_EQ(backedUp, oldBackedUp);
            if (race.folder == "srv_extract") {
                EXPECT_EQ(snapshot(aside), Tree{});
            }
            EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));
            fsys::remove(folder);
        }
    }
}

// The recovery of an interrupted run meets the backup folder (a backup step cut short) or the
// extraction folder (a swap cut short) replaced by a link to another folder, at each moment from
// the recovery's first line on. It holds both folders from its start, opened as themselves: it
// recovers through the folders it holds, or, where the link stood already when it opened them,
// refuses. The folder outside never changes, and every old entry stays whole. With the
// installation on a volume of its own, the recovery's moves copy, through the folders it holds.
class RecoveryRace : public Run, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) placeInstallationOnOwnVolume();
    }
};

TEST_P(RecoveryRace, AFolderReplacedByALinkDuringTheRecoveryIsNeverFollowed) {
    const fsys::path outside = scratch.root() / "outside";
    const std::string srv = installationText();
    const update::RunFolders folders = update::runFolders(srv, settings.packageFolder);
    const std::vector<std::string> backupLines = {
        "开始新版本升级 ... ...", "系统安装路径为" + srv,
        "解压新版本升级包" + platform::path::join(settings.packageFolder, "pkg.zip") + "到 " + srv +
            "_extract ... ...",
        "停止后台运行服务... ...", "备份老版本系统... ..."};
    const struct {
        const char* what;
        std::string folder;
        std::vector<std::string> moreLines;  // after the backup step's
        Tree installed, backedUp, unpacked;
        int opened;  // the operations after the first line up to the open of the folder
    } cases[] = {
        {"a backup step cut short",
         "srv_old",
         {update::moveLine(folders, "bin")},
         {{"update.exe", "old updater"}, {"config.ini", "old config"}, {".hidden", "old hidden"}},
         {{"bin/", ""}, {"bin/server.dll", "old dll"}},
         newVersionTree,
         1},
        {"a swap cut short",
         "srv_extract",
         {update::moveLine(folders, "bin"), update::moveLine(folders, "config.ini"),
          update::moveLine(folders, ".hidden"), "安装新版本系统... ..."},
         {{"update.exe", "old updater"}, {"readme.txt", "new readme"}},
         {{"bin/", ""},
          {"bin/server.dll", "old dll"},
          {"config.ini", "old config"},
          {".hidden", "old hidden"}},
         {{"bin/", ""}, {"bin/server.dll", "new dll"}, {"config.ini", "new config"}},
         2},
    };
    // The recovery of the shorter case has six operations from its first line on.
    constexpr int spread = 6;
    for (const auto& c : cases) {
        int recoveries = 0;
        for (int moment = 0; moment < spread; ++moment) {
            SCOPED_TRACE(std::string(c.what) + ", replaced at operation " + std::to_string(moment) +
                         " after the recovery's first line");
            const fsys::path folder = scratch.root() / c.folder;
            const fsys::path aside = scratch.root() / (c.folder + "-moved");
            for (const fsys::path& gone : {installation(), backups(), extraction(), aside, outside})
                clearAway(gone);
            writeTree(installation(), c.installed);
            writeTree(backups(), c.backedUp);
            writeTree(extraction(), c.unpacked);
            makePackage();
            std::vector<std::string> lines = backupLines;
            lines.insert(lines.end(), c.moreLines.begin(), c.moreLines.end());
            writeFile(backups() / "update.log", testing_support::logText(lines));
            forgetRecord();  // the interrupted run was of an earlier build
            writeFile(outside / "victim.txt", outsideTree.at("victim.txt"));
            const std::string logPath = (backups() / "update.log").string();
            int afterRecoveryLine = -1;
            bool replaced = false;
            fault::observe([&] {
                if (replaced) return;
                if (afterRecoveryLine < 0 &&
                    testing_support::readFile(logPath).find(testing_support::recoveryLine) ==
                        std::string::npos)
                    return;
                if (++afterRecoveryLine < moment) return;
                fsys::rename(folder, aside);
                fsys::create_directory_symlink(outside, folder);
                replaced = true;
            });
            const std::string console = run();
            fault::observe({});

            ASSERT_TRUE(replaced);
            EXPECT_EQ(snapshot(outside), outsideTree);
            const Tree realBackup = snapshot(c.folder == "srv_old" ? aside : backups());
            const Tree installed = snapshot(installation());
            for (const auto& [name, contents] : oldVersion) {
                const bool kept = (installed.count(name) && installed.at(name) == contents) ||
                                  (realBackup.count(name) && realBackup.at(name) == contents);
                EXPECT_TRUE(kept) << name;
            }
            if (console == recovered()) {
                ++recoveries;
                EXPECT_EQ(installed, oldVersion);
            } else {
                EXPECT_EQ(console.rfind(testing_support::refusal, 0), 0u) << console;
            }
            fsys::remove(folder);
        }
        // Only a link that stood before the recovery opened the folder refuses it.
        EXPECT_EQ(recoveries, spread - c.opened);
        std::printf("recovery with %s, its folder replaced by a link: %d of %d recovered\n", c.what,
                    recoveries, spread);
    }
}

INSTANTIATE_TEST_SUITE_P(Run, RecoveryRace, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "on_own_volume" : "on_one_volume");
                         });

// Another process makes an extraction folder of its own the moment the stale one is gone: the
// intake makes its folder itself and takes none that it finds, so the unpacking fails and
// nothing of that folder reaches the installation.
TEST_F(Run, AnExtractionFolderMadeByAnotherProcessIsNeverTaken) {
    makeInstallation();
    makePackage();
    writeFile(extraction() / "stale.txt", "an earlier run's");
    bool planted = false;
    fault::observe([&] {
        if (planted || fsys::exists(extraction())) return;
        writeFile(extraction() / "planted.txt", "not the package's");
        planted = true;
    });
    run();
    fault::observe({});
    ASSERT_TRUE(planted);
    const std::vector<std::string> lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "解压新版升级包失败请，稍后重试");
    EXPECT_EQ(lines[lines.size() - 2],
              "make folder \"" + extraction().string() + "\": " + std::strerror(EEXIST));
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), (Tree{{"planted.txt", "not the package's"}}));
}

// Whatever the umask, the backup and extraction folders get the installation's mode bits.
TEST_F(Run, TheBackupAndExtractionFoldersHaveTheInstallationsModeBits) {
    makeInstallation();
    ASSERT_EQ(::chmod(installation().c_str(), 0751), 0);
    // The package's "update.exe" fails the swap: both folders stay.
    makePackage(withMember(newVersion, {"update.exe", "new updater"}));
    const mode_t umaskBefore = ::umask(0077);
    run();
    ::umask(umaskBefore);
    EXPECT_EQ(logLines().back(), "启动后台运行服务... ...");
    EXPECT_EQ(modeOf(backups()), 0751u);
    EXPECT_EQ(modeOf(extraction()), 0751u);
}

}  // namespace
