#include "update/run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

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
        settings.serverExitPoll = std::chrono::milliseconds(10);
        settings.serverExitLimit = std::chrono::milliseconds(200);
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
    std::string console;
    // Another thread: a Windows thread may take again a mutex it already owns.
    std::thread([&] { console = run(); }).join();
    EXPECT_EQ(console, "另一个升级程序正在运行，请等待其结束后再升级！\n");
    EXPECT_EQ(snapshot(scratch.root()), before);
}

// Nobody can tell whether another run holds the guard: the run changes nothing, as when one does.
TEST_F(Run, AGuardThatCannotBeTakenChangesNothing) {
    makeInstallation();
    makePackage();
    const Tree before = snapshot(scratch.root());
    const testing_support::GuardSquatter squatter(settings.packageFolder);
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
        remake();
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

}  // namespace
