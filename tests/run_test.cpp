#include "update/run.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
#include "platform/run_guard.hpp"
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

const std::string refusal = "上次升级未完成，备份文件夹中可能保存着旧版本文件，请先手动恢复：";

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
        settings.serverImage = "update-tests-no-such-server";
        settings.serverExitLimit = std::chrono::milliseconds(200);
        // The guard's lock file stays beside the package folder from the first run on, as on a
        // machine that has been upgraded before: the trees before and after a run both hold it.
        const auto guard = platform::takeRunGuard(settings.packageFolder);
        EXPECT_TRUE(guard.ok() && guard.value()) << (guard.ok() ? "" : guard.failure().text);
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
    /// The installation and the package made afresh, with no backup or extraction folder.
    void remake(const Tree& installed = oldVersion,
                const std::vector<Member>& package = newVersion) {
        for (const fsys::path& folder : {installation(), backups(), extraction()})
            fsys::remove_all(folder);
        fsys::remove_all(scratch.root() / "pkg");
        makeInstallation(installed);
        makePackage(package);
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
    ASSERT_GE(lines.size(), 3u);
    // The move's own failure names the entry that couldn't move.
    const std::string held = platform::fs::join(installationText(), "update.log");
    EXPECT_NE(lines[lines.size() - 3].find(platform::quoted(held)), std::string::npos)
        << lines[lines.size() - 3];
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
    ASSERT_GE(lines.size(), 3u);
    const std::string held = platform::fs::join(installationText() + "_extract", "update.exe");
    EXPECT_NE(lines[lines.size() - 3].find(platform::quoted(held)), std::string::npos)
        << lines[lines.size() - 3];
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

// The kill command returns before the server has ended. A server already gone costs no wait and
// no line; one still running when the wait is over is logged, and the upgrade goes on.
TEST_F(Run, TheBackupWaitsForTheServerProcessToEnd) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {settings.serverImage, {"停止后台运行服务... ...", "备份老版本系统... ..."}},
        {testing_support::ownImageName(),
         {"停止后台运行服务... ...", "服务进程 KfNaxServ.exe 在 30 秒内未退出",
          "备份老版本系统... ..."}}};
    for (const auto& [image, expected] : cases) {
        remake();
        settings.serverImage = image;
        run();
        const std::vector<std::string> lines = logLines();
        const auto stop = std::find(lines.begin(), lines.end(), expected.front());
        ASSERT_LE(expected.size(), static_cast<std::size_t>(lines.end() - stop)) << image;
        EXPECT_EQ(std::vector<std::string>(stop, stop + expected.size()), expected) << image;
        EXPECT_EQ(lines.back(), "系统升级完成，请重启体验新版本！") << image;
    }
}

// Another run holds the guard, for instance in its stop step: this run changes nothing, not even
// the other run's backup folder and log, and says so on the console.
TEST_F(Run, ASecondRunWhileAnotherHoldsTheGuardChangesNothing) {
    makeInstallation();
    makePackage();
    writeFile(backups() / "update.log",
              "2026-01-01 10:00:00,000 - [INFO] 停止后台运行服务... ...\r\n");
    writeFile(extraction() / "bin" / "server.dll", "new dll");
    const Tree before = snapshot(scratch.root());
    auto held = platform::takeRunGuard(settings.packageFolder);
    ASSERT_TRUE(held.ok()) << held.failure().text;
    ASSERT_TRUE(held.value().has_value());
    EXPECT_EQ(run(), "另一个升级程序正在运行，请等待其结束后再升级！\n");
    EXPECT_EQ(snapshot(scratch.root()), before);
}

// Nobody can tell whether another run holds the guard: the run changes nothing, as when one does.
TEST_F(Run, AGuardThatCannotBeTakenChangesNothing) {
    makeInstallation();
    makePackage();
    const testing_support::GuardSquatter squatter(settings.packageFolder);
    const Tree before = snapshot(scratch.root());
    const std::string console = run();
    const std::string heading = "无法确认是否有其他升级程序正在运行，不能够进行系统升级！\n";
    EXPECT_EQ(console.substr(0, heading.size()), heading);
    EXPECT_GT(console.size(), heading.size() + 1) << "no failure text";
    EXPECT_EQ(snapshot(scratch.root()), before);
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

#ifdef _WIN32
constexpr int passingCode = 32;  // ERROR_SHARING_VIOLATION
#else
constexpr int passingCode = EBUSY;
#endif

/// The number of failed checks of the running test so far.
int failedChecks() {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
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
    const auto prepare = [&] { remake(scenario.installed, scenario.package); };
    prepare();
    fault::arm(0, 0, fault::Effect::Fail, counted);
    run();
    const std::uint64_t operations = fault::count();
    const std::string cleanEnding = logLines().back();

    std::map<std::string, int> endingCounts;
    int violations = 0;
    for (std::uint64_t k = 1; k <= operations; ++k) {
        prepare();
        // A failure that could pass lasts through every retry of its operation here.
        fault::arm(k, k % 2 ? EACCES : passingCode, fault::Effect::Fail, counted);
        const std::string console = run();
        fault::disarm();
        SCOPED_TRACE("failing operation " + std::to_string(k) + " of " +
                     std::to_string(operations));
        const int failuresBefore = failedChecks();

        Tree installed = snapshot(installation());
        const bool endedOnConsole =
            console.rfind("创建备份文件夹失败，不能够进行系统升级！\n", 0) == 0 ||
            console.rfind(refusal, 0) == 0 || console == "系统安装路径不存在，无法进行系统升级！\n";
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
        violations += failedChecks() > failuresBefore;
    }
    std::printf("fault sweep %s: N=%llu operations, clean ending \"%s\", violations %d\n",
                scenario.name, static_cast<unsigned long long>(operations), cleanEnding.c_str(),
                violations);
    for (const auto& [ending, count] : endingCounts)
        std::printf("  %3d x %s\n", count, ending.c_str());
}

// Each move and removal of a run in turn meets a failure that passes, as when a scanner holds a
// fresh file for a moment: the run ends exactly as it does without one.
TEST_P(FaultSweep, APassingFailureOfAnyMoveOrRemovalChangesNothing) {
    const Scenario& scenario = GetParam();
    const unsigned retried = fault::allKinds | fault::onlyRetried;
    struct Outcome {
        std::string console;
        std::vector<std::string> log;
        Tree installed, backup, extracted;
        std::vector<std::string> package;  // names: the archive holds the time it was made
    };
    const auto runOnce = [&] {
        for (const fsys::path& folder : {installation(), backups(), extraction()})
            fsys::remove_all(folder);
        fsys::remove_all(scratch.root() / "pkg");
        makeInstallation(scenario.installed);
        makePackage(scenario.package);
        std::string console = run();
        Tree backup = snapshot(backups());
        backup.erase("update.log");  // its lines are compared without their times
        std::vector<std::string> package;
        for (const auto& entry : snapshot(scratch.root() / "pkg")) package.push_back(entry.first);
        return Outcome{std::move(console),       logLines(),
                       snapshot(installation()), std::move(backup),
                       snapshot(extraction()),   std::move(package)};
    };
    fault::arm(0, 0, fault::Effect::Fail, retried);
    const Outcome clean = runOnce();
    const std::uint64_t operations = fault::count();
    ASSERT_GT(operations, 0u);

    int violations = 0;
    for (std::uint64_t k = 1; k <= operations; ++k) {
        fault::arm(k, passingCode, fault::Effect::FailOnce, retried);
        const Outcome outcome = runOnce();
        fault::disarm();
        SCOPED_TRACE("failing move or removal " + std::to_string(k) + " of " +
                     std::to_string(operations));
        const int failuresBefore = failedChecks();
        EXPECT_EQ(outcome.console, clean.console);
        EXPECT_EQ(outcome.log, clean.log);
        EXPECT_EQ(outcome.installed, clean.installed);
        EXPECT_EQ(outcome.backup, clean.backup);
        EXPECT_EQ(outcome.extracted, clean.extracted);
        EXPECT_EQ(outcome.package, clean.package);
        violations += failedChecks() > failuresBefore;
    }
    std::printf(
        "passing-failure sweep %s: N=%llu moves and removals, ending \"%s\", violations %d\n",
        scenario.name, static_cast<unsigned long long>(operations), clean.log.back().c_str(),
        violations);
}

std::vector<Member> withMember(std::vector<Member> members, Member member) {
    members.push_back(std::move(member));
    return members;
}

Tree withEntry(Tree tree, const std::string& name, const std::string& contents) {
    tree[name] = contents;
    return tree;
}

const std::vector<Scenario> sweptScenarios = {
    {"completed upgrade", oldVersion, newVersion},
    {"backup failure", withEntry(oldVersion, "update.log", "an old log"), newVersion},
    {"swap failure", oldVersion,
     withMember(withMember(newVersion, {"zz-last.txt", "new"}), {"update.exe", "new updater"})}};

std::string scenarioName(const testing::TestParamInfo<Scenario>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Run, FaultSweep, testing::ValuesIn(sweptScenarios), scenarioName);

const std::string recoveryLine = "上次升级未完成，开始自动恢复... ...";
const std::string incompleteLine = "回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本：";
const std::string linePrefix = "2026-01-01 10:00:00,000 - [INFO] ";

void writeTree(const fsys::path& root, const Tree& tree) {
    fsys::create_directories(root);
    for (const auto& [name, contents] : tree) {
        if (name.back() == '/') {
            fsys::create_directories(root / name);
        } else {
            writeFile(root / name, contents);
        }
    }
}

/// Folders and update logs laid out as an interrupted run leaves them, and the run after it.
class Recovery : public Run {
  protected:
    std::string srv() const { return argument; }
    std::string srvOld() const { return argument + "_old"; }
    std::string moveLine(const std::string& name) const {
        return "移动" + platform::fs::join(srv(), name) + " 到目录 " + srvOld();
    }
    /// The previous run's lines up to its backup step, and its move lines of `moved`.
    std::vector<std::string> backupLines(const std::vector<std::string>& moved) const {
        std::vector<std::string> lines = {
            "开始新版本升级 ... ...", "系统安装路径为" + srv(),
            "解压新版本升级包" + platform::fs::join(settings.packageFolder, "pkg.zip") + "到 " +
                srv() + "_extract ... ...",
            "停止后台运行服务... ...", "备份老版本系统... ..."};
        for (const std::string& name : moved) lines.push_back(moveLine(name));
        return lines;
    }
    void writeLog(const std::vector<std::string>& messages,
                  const std::string& file = "update.log") {
        std::string text;
        for (const std::string& message : messages) text += linePrefix + message + "\r\n";
        writeFile(backups() / file, text);
    }
    /// Lays the folders out: the installation and the backup folder as given, the new version
    /// unpacked and its package in place.
    void layOut(const Tree& installed, const Tree& backedUp, const Tree& unpacked) {
        writeTree(installation(), installed);
        writeTree(backups(), backedUp);
        writeTree(extraction(), unpacked);
        makePackage();
    }
    std::string recovered() const {
        return "上次升级未完成，已自动恢复，详见升级日志：" +
               platform::fs::join(srvOld(), "update.log") + "\n";
    }
    std::string refused() const { return refusal + srvOld() + "\n"; }

    std::string argument = installationText();  // the installation folder as the run is given it
};

Tree without(Tree tree, const std::string& name) {
    tree.erase(name);
    return tree;
}

// The rollback of a failed swap had brought the new version back and one old entry, "bin", when
// the run ended; its log had rotated twice, so the move lines are in update.log.1.
TEST_F(Recovery, MoveLinesAreReadThroughTheRotatedFiles) {
    std::vector<std::string> lines = backupLines({"bin", "config.ini", ".hidden"});
    writeLog({lines.begin(), lines.begin() + 3}, "update.log.2");
    writeLog({lines.begin() + 3, lines.end()}, "update.log.1");
    writeLog({"安装新版本系统... ...", "升级系统过程中遇到错误，即将进行回滚！"});
    layOut({{"update.exe", "old updater"}, {"bin/", ""}, {"bin/server.dll", "old dll"}},
           {{"config.ini", "old config"}, {".hidden", "old hidden"}}, newVersionTree);
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"安装新版本系统... ...",
                                                    "升级系统过程中遇到错误，即将进行回滚！",
                                                    recoveryLine, "启动后台运行服务... ..."}));
    EXPECT_EQ(commands(), std::vector<std::string>{"start"});

    EXPECT_EQ(run(), "");
    EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
    EXPECT_EQ(without(snapshot(installation()), "update.exe"), newVersionTree);
}

// A rollback left "readme.txt" of the new version in the installation; then a person moved "bin"
// and ".hidden" back by hand. Those stay; the rest is put right.
TEST_F(Recovery, EntriesMovedBackByHandStayInPlace) {
    std::vector<std::string> lines = backupLines({"bin", "config.ini", ".hidden"});
    lines.insert(lines.end(), {"安装新版本系统... ...", "升级系统过程中遇到错误，即将进行回滚！",
                               "move \"readme.txt\": Permission denied"});
    lines.push_back(incompleteLine + srvOld());
    writeLog(lines);
    layOut({{"update.exe", "old updater"},
            {"bin/", ""},
            {"bin/server.dll", "old dll"},
            {".hidden", "old hidden"},
            {"readme.txt", "new readme"}},
           {{"config.ini", "old config"}},
           {{"bin/", ""}, {"bin/server.dll", "new dll"}, {"config.ini", "new config"}});
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
}

// A person copied "config.ini" back, so that it stands in both folders: recovery never replaces,
// so it can't bring the backed-up one back, says so, and leaves both as they are until the copy
// is gone.
TEST_F(Recovery, AnEntryThatCannotComeBackIsReportedUntilItCan) {
    writeLog(backupLines({"bin", "config.ini"}));
    layOut({{"update.exe", "old updater"}, {".hidden", "old hidden"}, {"config.ini", "a copy"}},
           {{"bin/", ""}, {"bin/server.dll", "old dll"}, {"config.ini", "old config"}},
           newVersionTree);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(run(), refused());
        const std::vector<std::string> lines = logLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(lines[lines.size() - 2].find("config.ini"), std::string::npos);
        EXPECT_EQ(lines.back(), incompleteLine + srvOld());
        EXPECT_EQ(readFile(installation() / "config.ini"), "a copy");
        EXPECT_EQ(readFile(backups() / "config.ini"), "old config");
    }
    EXPECT_EQ(readFile(installation() / "bin/server.dll"), "old dll");
    EXPECT_TRUE(commands().empty());

    fsys::remove(installation() / "config.ini");
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(commands(), std::vector<std::string>{"start"});
}

// The marker and the clean-up line count only right after the move lines: here they follow a
// failure's text, as only a message holding them could put them, and the installation's
// entries are old ones that must not go to the extraction folder.
TEST_F(Recovery, LinesCountOnlyInTheirPlace) {
    std::vector<std::string> lines = backupLines({"bin"});
    lines.insert(lines.end(),
                 {"move \"config.ini\": Permission denied", "安装新版本系统... ...",
                  "删除升级过程中生成的临时文件... ...", "备份文件失败，稍后重试！即将回滚升级！"});
    writeLog(lines);
    layOut(without(without(oldVersion, "bin/"), "bin/server.dll"),
           {{"bin/", ""}, {"bin/server.dll", "old dll"}}, newVersionTree);
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
    EXPECT_TRUE(fsys::exists(scratch.root() / "pkg" / "pkg.zip"));
}

#ifndef _WIN32  // Windows allows no line break in a name
// An old entry whose name holds line breaks makes its move line read as the swap's marker and the
// clean-up line (the installation passed as a relative path, the line's text needs no separator
// in the name). Taken at its word, the clean-up would remove the new version, and the next run the
// backup. A name with a line break stops the recovery before anything moves.
TEST_F(Recovery, ANameWithALineBreakStopsTheRecovery) {
    const fsys::path workingFolder = fsys::current_path();
    fsys::current_path(scratch.root());
    argument = "srv";
    const std::string forged = "a 到目录 srv_old\r\n" + linePrefix + "安装新版本系统... ...\r\n" +
                               linePrefix + "删除升级过程中生成的临时文件... ...\r\n" + linePrefix +
                               "x";
    writeLog(backupLines({"bin", forged}));
    layOut(without(without(oldVersion, "bin/"), "bin/server.dll"),
           {{"bin/", ""}, {"bin/server.dll", "old dll"}, {forged, "crafted"}}, newVersionTree);
    const Tree before = without(snapshot(scratch.root()), "srv_old/update.log");
    const std::string console = run({argument});
    fsys::current_path(workingFolder);
    EXPECT_EQ(console, refused());
    EXPECT_EQ(without(snapshot(scratch.root()), "srv_old/update.log"), before);
    const std::vector<std::string> lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("line break"), std::string::npos);
    EXPECT_EQ(lines.back(), incompleteLine + "srv_old");
}
#endif

// A log not written by an upgrade of this installation, or not from its start, or one that can't
// be read: nothing is moved and the run refuses as before.
TEST_F(Recovery, ALogThatCannotBeReadIsNotActedOn) {
    std::vector<std::string> otherInstallation = backupLines({"bin"});
    otherInstallation[1] = "系统安装路径为" + srv() + "2";
    std::vector<std::string> noOpening = backupLines({"bin"});
    noOpening.erase(noOpening.begin(), noOpening.begin() + 2);
    struct Case {
        const char* what;
        std::vector<std::string> log;  // none: a folder stands in the log's place
    };
    const std::vector<Case> cases = {{"another installation", otherInstallation},
                                     {"no opening lines", noOpening},
                                     {"an unreadable log", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fsys::path& folder : {installation(), backups(), extraction()})
            fsys::remove_all(folder);
        layOut(without(without(oldVersion, "bin/"), "bin/server.dll"),
               {{"bin/", ""}, {"bin/server.dll", "old dll"}}, newVersionTree);
        if (c.log.empty()) {
            fsys::create_directories(backups() / "update.log");
        } else {
            writeLog(c.log);
        }
        const Tree before = without(snapshot(scratch.root()), "srv_old/update.log");
        const std::string console = run();
        ASSERT_EQ(console.substr(0, refused().size()), refused());
        EXPECT_EQ(without(snapshot(scratch.root()), "srv_old/update.log"), before);
        if (c.log.empty()) {
            EXPECT_NE(console.find("update.log"), std::string::npos) << console;
            continue;
        }
        const std::vector<std::string> lines = logLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], recoveryLine);
        EXPECT_NE(lines[lines.size() - 2].find("update.log"), std::string::npos);
        EXPECT_EQ(lines.back(), incompleteLine + srvOld());
    }
}

// A previous run that ended with the upgrade completed, a complete rollback or before it stopped
// the server left nothing that only its backup folder holds: the next run wipes it and upgrades.
TEST_F(Recovery, AFinishedPreviousRunsBackupIsWiped) {
    const std::vector<std::vector<std::string>> finished = {
        {"停止后台运行服务... ...", "启动后台运行服务... ...", "系统升级完成，请重启体验新版本！"},
        {"停止后台运行服务... ...", "备份文件失败，稍后重试！即将回滚升级！",
         "启动后台运行服务... ..."},
        {"开始新版本升级 ... ...", "解压新版升级包失败请，稍后重试"},
    };
    makeInstallation();
    for (const std::vector<std::string>& previous : finished) {
        SCOPED_TRACE(previous.back());
        fsys::remove_all(backups());
        writeFile(backups() / "old.dll", "old entry");
        writeLog(previous);
        EXPECT_EQ(run(), "");
        EXPECT_FALSE(fsys::exists(backups() / "old.dll"));
        EXPECT_EQ(logLines().back(), "不存在升级包文件夹，不能够进行系统升级！");
    }
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)  // the child is forked and shares the scratch folder
// The process ends (power lost, killed) at each operation of an upgrade in turn, and in a second
// sweep also at each operation of the recovery that the next run makes; a run after that puts it
// right. The next run must leave the old version whole in the installation, or the new one where
// the swap had completed, with the start command run last, nothing lost and no refusal; the run
// after that upgrades afresh.
class InterruptedRun : public Run, public testing::WithParamInterface<Scenario> {
  protected:
    void prepare() {
        fsys::remove(scratch.root() / "commands.txt");
        remake(GetParam().installed, GetParam().package);
    }

    /// Keeps a copy of what the scratch folder holds, for restore().
    void save() {
        fsys::remove_all(saved());
        fsys::create_directory(saved());
        for (const fsys::path& entry : scratchEntries())
            fsys::copy(entry, saved() / entry.filename(), fsys::copy_options::recursive);
    }

    /// Makes the scratch folder hold again what it held at save().
    void restore() {
        for (const fsys::path& entry : scratchEntries()) fsys::remove_all(entry);
        for (const auto& entry : fsys::directory_iterator(saved()))
            fsys::copy(entry.path(), scratch.root() / entry.path().filename(),
                       fsys::copy_options::recursive);
    }

    /// Runs the update in a child process that ends at its k-th counted operation.
    void runEndingAt(std::uint64_t k) {
        EXPECT_EXIT(
            {
                fault::arm(k, 0, fault::Effect::EndProcess);
                update::runUpdate({installationText()}, settings);
            },
            testing::ExitedWithCode(3), "");
    }

    /// Runs the update counting its operations among `kinds` into `operations`; gives the
    /// console.
    std::string countedRun(unsigned kinds, std::uint64_t& operations) {
        fault::arm(0, 0, fault::Effect::Fail, kinds);
        const std::string console = run();
        operations = fault::count();
        fault::disarm();
        return console;
    }

    std::string recovered() const {
        return "上次升级未完成，已自动恢复，详见升级日志：" +
               platform::fs::join(installationText() + "_old", "update.log") + "\n";
    }

    bool newVersionInPlace() const {
        Tree installed = snapshot(installation());
        const auto updater = installed.find("update.exe");
        if (updater == installed.end() || updater->second != "old updater") return false;
        installed.erase(updater);
        return installed == treeOf(GetParam().package);
    }

    /// Whether every old entry is whole in the installation or the backup folder.
    bool oldVersionKept() const {
        const Tree installed = snapshot(installation());
        const Tree backup = snapshot(backups());
        for (const auto& [name, contents] : GetParam().installed) {
            const bool kept = (installed.count(name) && installed.at(name) == contents) ||
                              (backup.count(name) && backup.at(name) == contents);
            if (!kept) return false;
        }
        return true;
    }

    /// Checks what the run after an interrupted one (its console given) left.
    void expectPutRight(const std::string& console) {
        EXPECT_TRUE(console.empty() || console == recovered()) << console;
        const bool newInPlace = newVersionInPlace();
        EXPECT_TRUE(newInPlace || snapshot(installation()) == GetParam().installed);
        if (!newInPlace) {
            EXPECT_TRUE(oldVersionKept());
            EXPECT_TRUE(fsys::exists(scratch.root() / "pkg" / "pkg.zip") ||
                        snapshot(extraction()) == treeOf(GetParam().package));
        }
        const std::vector<std::string> ran = commands();
        EXPECT_TRUE(!ran.empty() && ran.back() == "start");
    }

    /// Runs once more, as an operator would: the upgrade is made afresh and ends as it does
    /// without interruption (or finds no package, the new version being in place).
    void expectFreshUpgrade(const std::string& cleanEnding) {
        EXPECT_EQ(run(), "");
        const std::string last = logLines().back();
        if (last == "不存在升级包文件夹，不能够进行系统升级！") {
            EXPECT_TRUE(newVersionInPlace());
            return;
        }
        EXPECT_EQ(last, cleanEnding);
        if (cleanEnding == "系统升级完成，请重启体验新版本！") {
            EXPECT_TRUE(newVersionInPlace());
        } else {
            EXPECT_EQ(snapshot(installation()), GetParam().installed);
        }
    }

    fsys::path saved() const { return scratch.root() / ".saved"; }
    std::vector<fsys::path> scratchEntries() const {
        std::vector<fsys::path> entries;
        for (const auto& entry : fsys::directory_iterator(scratch.root()))
            if (entry.path() != saved()) entries.push_back(entry.path());
        return entries;
    }

    /// The number of failures that the test has recorded so far.
    int failures() const {
        return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }

    /// The last line of the upgrade run without interruption.
    std::string cleanEnding() {
        prepare();
        run();
        return logLines().back();
    }

    struct Swept {
        std::uint64_t points = 0;
        int violations = 0;  // points at which a check failed
    };

    /// For each operation at which ending the upgrade leaves a run for the next one to recover,
    /// and each operation of that recovery (counted among `kinds`): lays the scenario out, ends
    /// the upgrade there and calls `body` with the recovery's operation.
    template <class Body>
    Swept sweepRecoveries(unsigned kinds, const char* effect, Body body) {
        prepare();
        std::uint64_t operations = 0;
        countedRun(fault::allKinds, operations);
        Swept swept;
        for (std::uint64_t k = 1; k <= operations; ++k) {
            prepare();
            runEndingAt(k);
            save();
            std::uint64_t recoveryOperations = 0;
            if (countedRun(kinds, recoveryOperations) != recovered()) continue;
            for (std::uint64_t r = 1; r <= recoveryOperations; ++r) {
                SCOPED_TRACE("upgrade ended at operation " + std::to_string(k) + ", recovery " +
                             effect + " at operation " + std::to_string(r));
                const int before = failures();
                restore();
                body(r);
                swept.violations += failures() > before;
            }
            swept.points += recoveryOperations;
        }
        return swept;
    }
};

TEST_P(InterruptedRun, TheNextRunPutsItRight) {
    const std::string ending = cleanEnding();
    prepare();
    std::uint64_t operations = 0;
    countedRun(fault::allKinds, operations);
    int recoveries = 0, refusals = 0, violations = 0;
    for (std::uint64_t k = 1; k <= operations; ++k) {
        SCOPED_TRACE("interrupted at operation " + std::to_string(k));
        const int before = failures();
        prepare();
        runEndingAt(k);
        const std::string console = run();
        recoveries += console == recovered();
        refusals += console.rfind(refusal, 0) == 0;
        expectPutRight(console);
        expectFreshUpgrade(ending);
        violations += failures() > before;
    }
    EXPECT_EQ(refusals, 0);
    std::printf("interrupted %s: %llu crash points, %d recovered, %d refused, %d violations\n",
                GetParam().name, static_cast<unsigned long long>(operations), recoveries, refusals,
                violations);
}

TEST_P(InterruptedRun, AnInterruptedRecoveryIsPutRightByTheRunAfter) {
    const std::string ending = cleanEnding();
    int refusals = 0;
    const Swept swept = sweepRecoveries(fault::allKinds, "ending", [&](std::uint64_t r) {
        runEndingAt(r);
        const std::string next = run();
        refusals += next.rfind(refusal, 0) == 0;
        expectPutRight(next);
        expectFreshUpgrade(ending);
    });
    EXPECT_EQ(refusals, 0);
    std::printf("interrupted recoveries %s: %llu crash points, %d refused, %d violations\n",
                GetParam().name, static_cast<unsigned long long>(swept.points), refusals,
                swept.violations);
}

// Each file-system operation of a recovery fails in turn: that run ends with the recovery line or
// the refusal, nothing lost; the refusal lasts only as long as the fault, since the next run
// puts it right.
TEST_P(InterruptedRun, AFailedRecoveryIsPutRightOnceTheFaultIsGone) {
    const unsigned counted =
        static_cast<unsigned>(fault::Kind::Inspect) | static_cast<unsigned>(fault::Kind::Change);
    const std::string ending = cleanEnding();
    int refusals = 0;
    const Swept swept = sweepRecoveries(counted, "failing", [&](std::uint64_t r) {
        fault::arm(r, r % 2 ? EACCES : EBUSY, fault::Effect::Fail, counted);
        const std::string faulted = run();
        fault::disarm();
        const bool refused = faulted.rfind(refusal, 0) == 0;
        refusals += refused;
        EXPECT_TRUE(refused || faulted == recovered() ||
                    faulted == "系统安装路径不存在，无法进行系统升级！\n")
            << faulted;
        EXPECT_TRUE(newVersionInPlace() || oldVersionKept());
        expectPutRight(run());
        expectFreshUpgrade(ending);
    });
    std::printf(
        "failed recoveries %s: %llu faults, %d refused while the fault lasted, %d "
        "violations\n",
        GetParam().name, static_cast<unsigned long long>(swept.points), refusals, swept.violations);
}

INSTANTIATE_TEST_SUITE_P(Run, InterruptedRun, testing::ValuesIn(sweptScenarios), scenarioName);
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
