#include "update/run.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#endif

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"
#include "zip_maker.hpp"

namespace {
using testing_support::crLfLines;
using testing_support::makeZip;
using testing_support::Member;
using testing_support::readFile;
using testing_support::Scratch;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;
namespace fsys = std::filesystem;
namespace fault = platform::fault;

const std::vector<std::string> openingLines(const std::string& installation) {
    return {"开始新版本升级 ... ...", "系统安装路径为" + installation};
}

const Tree oldVersion = {{"update.exe", "old updater"},
                         {"bin/", ""},
                         {"bin/server.dll", "old dll"},
                         {"config.ini", "old config"},
                         {".hidden", "old hidden"}};

const std::vector<Member> newVersion = {{"bin/", ""},
                                        {"bin/server.dll", "new dll"},
                                        {"config.ini", "new config"},
                                        {"readme.txt", "new readme"}};
const Tree newVersionTree = {{"bin/", ""},
                             {"bin/server.dll", "new dll"},
                             {"config.ini", "new config"},
                             {"readme.txt", "new readme"}};

class Run : public testing::Test {
  protected:
    Run() {
        settings.packageFolder = scratch.path("pkg");
        settings.wait = std::chrono::seconds(0);
        // The fault sweeps count the operations of a clean run and fail each in turn.
        settings.extractionWorkers = 1;
        settings.killCommand = recorder("kill");
        settings.startCommand = recorder("start");
    }

    std::string recorder(const std::string& word) const {
        return "echo " + word + ">>\"" + scratch.path("commands.txt") + "\"";
    }

    void makeInstallation(const Tree& tree = oldVersion) {
        fsys::create_directories(installation());
        for (const auto& [name, contents] : tree) {
            if (name.back() == '/') {
                fsys::create_directories(installation() / name);
            } else {
                writeFile(installation() / name, contents);
            }
        }
    }
    void makePackage(const std::vector<Member>& members = newVersion,
                     const std::string& name = "pkg.zip") {
        fsys::create_directories(scratch.root() / "pkg");
        makeZip(scratch.path("pkg/" + name), members);
    }

    /// Runs the update and returns what it printed on the console.
    std::string run(std::vector<std::string> arguments) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(update::runUpdate(arguments, settings), 0);
        return testing::internal::GetCapturedStdout();
    }
    std::string run() { return run({installationText()}); }

    fsys::path installation() const { return scratch.root() / "srv"; }
    std::string installationText() const { return scratch.path("srv"); }
    fsys::path backups() const { return scratch.root() / "srv_old"; }
    fsys::path extraction() const { return scratch.root() / "srv_extract"; }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : crLfLines(readFile(backups() / "update.log")))
            lines.push_back(line.substr(std::min(line.size(), testing_support::logPrefixLength)));
        return lines;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> words;
        std::istringstream text(readFile(scratch.root() / "commands.txt"));
        for (std::string word; text >> word;) words.push_back(word);
        return words;
    }

    Scratch scratch;
    update::RunSettings settings;
};

TEST_F(Run, ArgumentChecksReportOnTheConsoleAndChangeNothing) {
    makeInstallation();
    const Tree before = snapshot(scratch.root());
    EXPECT_EQ(run({}), "请传递系统安装路径!\n");
    EXPECT_EQ(run({installationText(), installationText()}), "请传递系统安装路径!\n");
    EXPECT_EQ(run({scratch.path("missing")}), "系统安装路径不存在，无法进行系统升级！\n");
    EXPECT_EQ(run({""}), "系统安装路径不存在，无法进行系统升级！\n");
    EXPECT_EQ(snapshot(scratch.root()), before);
}

TEST_F(Run, MissingPackageFolderEndsAfterThreeLogLines) {
    makeInstallation();
    EXPECT_EQ(run(), "");
    std::vector<std::string> expected = openingLines(installationText());
    expected.push_back("不存在升级包文件夹，不能够进行系统升级！");
    EXPECT_EQ(logLines(), expected);
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(backups()).size(), 1u);
}

TEST_F(Run, AFilePassesAsInstallationAndGetsItsBackupFolderBeside) {
    writeFile(scratch.root() / "srv", "a file");
    run();
    EXPECT_EQ(logLines().back(), "不存在升级包文件夹，不能够进行系统升级！");
    EXPECT_TRUE(fsys::is_regular_file(backups() / "update.log"));
}

TEST_F(Run, ASecondRunWipesTheFirstRunsBackup) {
    makeInstallation();
    writeFile(backups() / "old.dll", "previous backup");
    writeFile(backups() / "update.log.3", "previous rotated log");
    run();
    EXPECT_EQ(snapshot(backups()).count("update.log"), 1u);
    EXPECT_EQ(snapshot(backups()).size(), 1u);
}

TEST_F(Run, ABackupFolderThatCannotBeMadeIsReportedOnTheConsole) {
    makeInstallation();
    writeFile(backups(), "a file where the backup folder goes");
    const std::string console = run();
    const std::string heading = "创建备份文件夹失败，不能够进行系统升级！\n";
    ASSERT_EQ(console.substr(0, heading.size()), heading);
    EXPECT_NE(console.find("srv_old"), std::string::npos) << console;
    EXPECT_EQ(readFile(backups()), "a file where the backup folder goes");
    EXPECT_EQ(snapshot(installation()), oldVersion);
}

TEST_F(Run, AnEmptyPackageFolderIsRemoved) {
    makeInstallation();
    fsys::create_directories(scratch.root() / "pkg");
    run();
    EXPECT_EQ(logLines().back(), "升级包文件夹下未找到升级包文件，升级失败！");
    EXPECT_FALSE(fsys::exists(scratch.root() / "pkg"));
    EXPECT_FALSE(fsys::exists(extraction()));
    EXPECT_TRUE(commands().empty());
}

// Two archives, text named like one, an upper-case name: no single package, and the package folder,
// not being empty, stays.
TEST_F(Run, NoSingleArchiveLeavesThePackageFolderAsItIs) {
    makeInstallation();
    const std::vector<std::vector<std::string>> cases = {
        {"a.zip", "b.zip"}, {"pkg.zip"}, {"PKG.ZIP"}};
    for (const std::vector<std::string>& names : cases) {
        fsys::remove_all(scratch.root() / "pkg");
        for (const std::string& name : names) makePackage(newVersion, name);
        if (names.front() == "pkg.zip") writeFile(scratch.root() / "pkg" / "pkg.zip", "plain text");
        const Tree package = snapshot(scratch.root() / "pkg");
        run();
        const std::vector<std::string> lines = logLines();
        ASSERT_EQ(lines.size(), 4u) << names.front();
        EXPECT_NE(lines[2].find("pkg"), std::string::npos) << lines[2];
        EXPECT_EQ(lines[3], "升级包文件夹下未找到升级包文件，升级失败！");
        EXPECT_EQ(snapshot(scratch.root() / "pkg"), package);
        EXPECT_FALSE(fsys::exists(extraction()));
        EXPECT_EQ(snapshot(installation()), oldVersion);
    }
}

TEST_F(Run, APackageFolderThatIsAFileEndsWithTheNoPackageLine) {
    makeInstallation();
    writeFile(scratch.root() / "pkg", "not a folder");
    run();
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "升级包文件夹下未找到升级包文件，升级失败！");
    EXPECT_EQ(readFile(scratch.root() / "pkg"), "not a folder");
}

TEST_F(Run, RarDataFailsToOpenAfterTheUnpackingLine) {
    makeInstallation();
    writeFile(scratch.root() / "pkg" / "pkg.rar", std::string("Rar!\x1A\x07\x00 not a zip", 17));
    run();
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 5u);
    const std::string archive = platform::fs::join(settings.packageFolder, "pkg.rar");
    EXPECT_EQ(lines[2],
              "解压新版本升级包" + archive + "到 " + installationText() + "_extract ... ...");
    EXPECT_NE(lines[3].find("pkg.rar"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "解压新版升级包失败请，稍后重试");
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(snapshot(installation()), oldVersion);
}

TEST_F(Run, AStaleExtractionFolderThatCannotBeRemovedFailsBeforeTheUnpackingLine) {
    makeInstallation();
    makePackage();
    writeFile(extraction(), "a file where the extraction folder goes");
    // A file at the extraction folder's path can't be removed as a folder tree.
    run();
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("srv_extract"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "解压新版升级包失败请，稍后重试");
    EXPECT_EQ(snapshot(installation()), oldVersion);
}

TEST_F(Run, CompletedUpgradeLeavesNewVersionInPlaceAndOldInBackup) {
    makeInstallation();
    makePackage();
    writeFile(extraction() / "stale.txt", "from an earlier run");
    writeFile(scratch.root() / "pkg" / "notes.txt", "more than the package");
    EXPECT_EQ(run(), "");

    Tree expectedInstallation = newVersionTree;
    expectedInstallation["update.exe"] = "old updater";
    EXPECT_EQ(snapshot(installation()), expectedInstallation);
    Tree expectedBackup = oldVersion;
    expectedBackup.erase("update.exe");
    Tree backup = snapshot(backups());
    ASSERT_EQ(backup.erase("update.log"), 1u);
    EXPECT_EQ(backup, expectedBackup);
    EXPECT_FALSE(fsys::exists(extraction()));
    EXPECT_FALSE(fsys::exists(scratch.root() / "pkg"));
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));

    const std::vector<std::string> lines = logLines();
    const std::string srv = installationText();
    const std::string old = srv + "_old";
    std::vector<std::string> moves;
    for (const std::string& line : lines)
        if (line.rfind("移动", 0) == 0) moves.push_back(line);
    std::sort(moves.begin(), moves.end());
    const auto join = [](const std::string& a, const std::string& b) {
        return platform::fs::join(a, b);
    };
    EXPECT_EQ(moves,
              (std::vector<std::string>{"移动" + join(srv, ".hidden") + " 到目录 " + old,
                                        "移动" + join(srv, "bin") + " 到目录 " + old,
                                        "移动" + join(srv, "config.ini") + " 到目录 " + old}));
    const std::vector<std::string> expectedOrder = {
        "开始新版本升级 ... ...",  "停止后台运行服务... ...",
        "备份老版本系统... ...",   "删除升级过程中生成的临时文件... ...",
        "启动后台运行服务... ...", "系统升级完成，请重启体验新版本！"};
    std::vector<std::string> fixedLines;
    for (const std::string& line : lines)
        if (std::find(expectedOrder.begin(), expectedOrder.end(), line) != expectedOrder.end())
            fixedLines.push_back(line);
    EXPECT_EQ(fixedLines, expectedOrder);
    EXPECT_EQ(lines.back(), "系统升级完成，请重启体验新版本！");
}

TEST_F(Run, AnUpdateLogInTheInstallationFailsTheBackupAndRollsBack) {
    Tree installed = oldVersion;
    installed["update.log"] = "an old log";
    makeInstallation(installed);
    makePackage();
    run();
    EXPECT_EQ(snapshot(installation()), installed);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
    EXPECT_EQ(snapshot(backups()).size(), 1u);
    const std::vector<std::string> lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "备份文件失败，稍后重试！即将回滚升级！");
    EXPECT_EQ(lines.back(), "启动后台运行服务... ...");
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));
}

// The package's "update.exe" comes after entries that share names with the old version: the swap
// fails part-way, and both versions come back whole.
TEST_F(Run, AFailedSwapBringsBothVersionsBackWhole) {
    makeInstallation();
    std::vector<Member> package = newVersion;
    package.push_back({"zz-last.txt", "new last"});
    package.push_back({"update.exe", "new updater"});
    makePackage(package);
    run();
    EXPECT_EQ(snapshot(installation()), oldVersion);
    Tree expectedNew = newVersionTree;
    expectedNew["zz-last.txt"] = "new last";
    expectedNew["update.exe"] = "new updater";
    EXPECT_EQ(snapshot(extraction()), expectedNew);
    const std::vector<std::string> lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "升级系统过程中遇到错误，即将进行回滚！");
    EXPECT_EQ(lines.back(), "启动后台运行服务... ...");
    EXPECT_TRUE(fsys::exists(scratch.root() / "pkg" / "pkg.zip"));
}

TEST_F(Run, AnArchiveWithoutMembersFailsTheSwapAndRollsBack) {
    makeInstallation();
    makePackage({});
    run();
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_FALSE(fsys::exists(extraction()));
    EXPECT_EQ(logLines().back(), "启动后台运行服务... ...");
}

TEST_F(Run, OnlyTheExactUpdaterNameStaysInPlace) {
    makeInstallation({{"Update.exe", "other case"}, {"app.dll", "old"}});
    makePackage();
    run();
    EXPECT_EQ(snapshot(backups()).count("Update.exe"), 1u);
    EXPECT_EQ(snapshot(installation()), newVersionTree);
    EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
}

struct Scenario {
    const char* name;
    Tree installed;
    std::vector<Member> package;
};

Tree treeOf(const std::vector<Member>& members) {
    Tree tree;
    for (const Member& member : members) tree[member.name] = member.contents;
    return tree;
}

// Every file-system operation of a run, failed in turn with a real OS error: the run always ends
// with a fixed line, the old version is whole (or the log says the rollback is incomplete and
// every old entry is whole in the installation or the backup folder), and the new version is
// whole in the extraction folder or still in its package.
class FaultSweep : public Run, public testing::WithParamInterface<Scenario> {};

TEST_P(FaultSweep, EveryEndingIsFixedAndNothingIsLost) {
    const Scenario& scenario = GetParam();
    const Tree newTree = treeOf(scenario.package);
    const std::vector<std::string> endings = {
        "系统升级完成，请重启体验新版本！",         "启动后台运行服务... ...",
        "解压新版升级包失败请，稍后重试",           "升级包文件夹下未找到升级包文件，升级失败！",
        "不存在升级包文件夹，不能够进行系统升级！", "不存在历史版本文件夹，不能够进行系统升级！"};
    const unsigned counted =
        static_cast<unsigned>(fault::Kind::Inspect) | static_cast<unsigned>(fault::Kind::Change);
    const auto prepare = [&] {
        for (const fsys::path& folder : {installation(), backups(), extraction()})
            fsys::remove_all(folder);
        fsys::remove_all(scratch.root() / "pkg");
        makeInstallation(scenario.installed);
        makePackage(scenario.package);
    };
    prepare();
    fault::arm(0, 0, fault::Effect::Fail, counted);
    run();
    const std::uint64_t operations = fault::count();
    const std::string cleanEnding = logLines().back();

    std::map<std::string, int> endingCounts;
    int violations = 0;
    for (std::uint64_t k = 1; k <= operations; ++k) {
        prepare();
        fault::arm(k, k % 2 ? EACCES : EBUSY, fault::Effect::Fail, counted);
        const std::string console = run();
        fault::disarm();
        SCOPED_TRACE("failing operation " + std::to_string(k) + " of " +
                     std::to_string(operations));
        const int failuresBefore =
            testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

        Tree installed = snapshot(installation());
        const bool endedOnConsole =
            console.rfind("创建备份文件夹失败，不能够进行系统升级！\n", 0) == 0 ||
            console == "系统安装路径不存在，无法进行系统升级！\n";
        std::string last = endedOnConsole ? console.substr(0, console.find('\n')) : "";
        if (!endedOnConsole) {
            const std::vector<std::string> lines = logLines();
            ASSERT_FALSE(lines.empty());
            last = lines.back();
        }
        const bool incomplete =
            last.rfind("回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：", 0) == 0;
        EXPECT_TRUE(endedOnConsole || incomplete ||
                    std::find(endings.begin(), endings.end(), last) != endings.end())
            << last;
        endingCounts[incomplete ? "回滚未完成" : last]++;

        if (last == endings.front()) {
            EXPECT_EQ(installed.erase("update.exe"), 1u);
            EXPECT_EQ(installed, newTree);
            Tree backup = snapshot(backups());
            backup.erase("update.log");
            Tree oldBackedUp = scenario.installed;
            oldBackedUp.erase("update.exe");
            EXPECT_EQ(backup, oldBackedUp);
        } else if (incomplete) {
            const Tree backup = snapshot(backups());
            for (const auto& [name, contents] : scenario.installed) {
                const bool kept = (installed.count(name) && installed.at(name) == contents) ||
                                  (backup.count(name) && backup.at(name) == contents);
                EXPECT_TRUE(kept) << name;
            }
        } else {
            EXPECT_EQ(installed, scenario.installed);
        }
        if (last != endings.front()) {
            const bool packageKept = fsys::exists(scratch.root() / "pkg" / "pkg.zip");
            EXPECT_TRUE(packageKept || snapshot(extraction()) == newTree);
        }
        violations +=
            testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
            failuresBefore;
    }
    std::printf("fault sweep %s: N=%llu operations, clean ending \"%s\", violations %d\n",
                scenario.name, static_cast<unsigned long long>(operations), cleanEnding.c_str(),
                violations);
    for (const auto& [ending, count] : endingCounts)
        std::printf("  %3d x %s\n", count, ending.c_str());
}

std::vector<Member> withMember(std::vector<Member> members, Member member) {
    members.push_back(std::move(member));
    return members;
}

Tree withEntry(Tree tree, const std::string& name, const std::string& contents) {
    tree[name] = contents;
    return tree;
}

INSTANTIATE_TEST_SUITE_P(
    Run, FaultSweep,
    testing::Values(Scenario{"completed upgrade", oldVersion, newVersion},
                    Scenario{"backup failure", withEntry(oldVersion, "update.log", "an old log"),
                             newVersion},
                    Scenario{"swap failure", oldVersion,
                             withMember(withMember(newVersion, {"zz-last.txt", "new"}),
                                        {"update.exe", "new updater"})}),
    [](const testing::TestParamInfo<Scenario>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// A previous run that stopped the server and did not end with the upgrade completed or a
// complete rollback may have left the only copy of old entries in the backup folder.
TEST_F(Run, AnUnfinishedPreviousRunKeepsTheBackupFolder) {
    const std::string at = "2026-01-01 10:00:00,000 - [INFO] ";
    const auto logOf = [&at](const std::vector<std::string>& messages) {
        std::string text;
        for (const std::string& message : messages) text += at + message + "\r\n";
        return text;
    };
    struct Case {
        std::vector<std::string> previous;
        bool kept;
    };
    const std::vector<Case> cases = {
        {{"开始新版本升级 ... ...", "停止后台运行服务... ...", "备份老版本系统... ...",
          "移动x 到目录 y"},
         true},
        {{"停止后台运行服务... ...", "x",
          "回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：y"},
         true},
        {{"停止后台运行服务... ...", "启动后台运行服务... ...", "系统升级完成，请重启体验新版本！"},
         false},
        {{"停止后台运行服务... ...", "备份文件失败，稍后重试！即将回滚升级！",
          "启动后台运行服务... ..."},
         false},
        {{"开始新版本升级 ... ...", "解压新版升级包失败请，稍后重试"}, false},
    };
    makeInstallation();
    for (const Case& c : cases) {
        fsys::remove_all(backups());
        writeFile(backups() / "only-copy.dll", "old entry");
        writeFile(backups() / "update.log", logOf(c.previous));
        const std::string console = run();
        SCOPED_TRACE(c.previous.back());
        if (c.kept) {
            EXPECT_EQ(console, "上次升级未完成，备份文件夹中可能保存着旧版本文件，请先手动恢复：" +
                                   installationText() + "_old\n");
            EXPECT_EQ(readFile(backups() / "only-copy.dll"), "old entry");
        } else {
            EXPECT_EQ(console, "");
            EXPECT_FALSE(fsys::exists(backups() / "only-copy.dll"));
        }
    }
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)  // the child is forked and shares the scratch folder
// The process ends at each file-system operation of an upgrade in turn (power lost, killed), then
// the same upgrade runs again: no old-version file may be lost.
TEST_F(Run, AnInterruptedRunLosesNothing) {
    makeInstallation();
    makePackage();
    fault::arm(0, 0);
    run();
    const std::uint64_t operations = fault::count();
    int refused = 0;
    for (std::uint64_t k = 1; k <= operations; ++k) {
        for (const fsys::path& folder : {installation(), backups(), extraction()})
            fsys::remove_all(folder);
        fsys::remove_all(scratch.root() / "pkg");
        makeInstallation();
        makePackage();
        EXPECT_EXIT(
            {
                fault::arm(k, 0, fault::Effect::EndProcess);
                update::runUpdate({installationText()}, settings);
            },
            testing::ExitedWithCode(3), "");
        const std::string console = run();
        refused += console.rfind("上次升级未完成", 0) == 0;
        SCOPED_TRACE("interrupted at operation " + std::to_string(k));
        Tree installed = snapshot(installation());
        const Tree backup = snapshot(backups());
        // Once the new version is in place, the old one is a backup that a later run replaces.
        Tree installedVersion = installed;
        installedVersion.erase("update.exe");
        if (installedVersion == newVersionTree) continue;
        for (const auto& [name, contents] : oldVersion) {
            const bool kept = (installed.count(name) && installed.at(name) == contents) ||
                              (backup.count(name) && backup.at(name) == contents);
            EXPECT_TRUE(kept) << name;
        }
    }
    std::printf("interrupted runs: %llu crash points, %d next runs refused to wipe the backup\n",
                static_cast<unsigned long long>(operations), refused);
}
#endif

#ifndef _WIN32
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

#endif

}  // namespace
