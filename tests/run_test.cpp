// The run's endings: each phase's success and failures, with the lines they leave in the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/run_guard.hpp"
#include "run_fixture.hpp"

namespace {
using testing_support::logText;
using testing_support::Member;
using testing_support::newVersion;
using testing_support::newVersionTree;
using testing_support::oldVersion;
using testing_support::readFile;
using testing_support::Run;
using testing_support::shellCommand;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::withEntry;
using testing_support::writeFile;
namespace fsys = std::filesystem;

const std::vector<std::string> openingLines(const std::string& installation) {
    return {"开始新版本升级 ... ...", "系统安装路径为" + installation};
}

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
    makePackage();
    run();
    ASSERT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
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
    const std::string archive = platform::path::join(settings.packageFolder, "pkg.rar");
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
        return platform::path::join(a, b);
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
    const std::string held = platform::path::join(installationText(), "update.log");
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
    const std::string held = platform::path::join(installationText() + "_extract", "update.exe");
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

// A service that is disabled, missing or refused stays stopped: the start command's exit status
// says so before the run's ending, which stays its last line, so that the next run reads the
// rolled-back run as finished and upgrades afresh.
TEST_F(Run, AStartCommandThatFailsIsLoggedBeforeTheEnding) {
    const std::string startLine = "启动后台运行服务... ...";
    const std::string completion = "系统升级完成，请重启体验新版本！";
    Tree rollingBack = oldVersion;
    rollingBack["update.log"] = "an old log";
    struct Case {
        Tree installed;
        std::vector<std::string> ending;  // with "<failure>" for the start's failure
    };
    const std::vector<Case> cases = {
        {oldVersion, {startLine, "<failure>", completion}},
        {rollingBack, {"备份文件失败，稍后重试！即将回滚升级！", "<failure>", startLine}},
    };
    for (const Case& c : cases) {
        for (const int status : {1, 5, 255}) {
            remake(c.installed);
            settings.startCommand = shellCommand("exit " + std::to_string(status));
            EXPECT_EQ(run(), "");
            const std::string failure =
                "run \"" + settings.startCommand + "\": exit status " + std::to_string(status);
            std::vector<std::string> expected = c.ending;
            std::replace(expected.begin(), expected.end(), std::string("<failure>"), failure);
            const std::vector<std::string> lines = logLines();
            ASSERT_GE(lines.size(), expected.size());
            EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()),
                      expected);
        }
        settings.startCommand = recorder("start");
        EXPECT_EQ(run(), "") << "the next run took the failed start for an unfinished run";
    }
}

// A service that stops while starting, or is still starting when the wait gives up, or whose
// state can't be read, is said after the start (and after a failed start command's line), just
// before the ending, which stays the last line; nothing is undone for it.
TEST_F(Run, AServiceThatDoesNotReachRunningIsLoggedBeforeTheEnding) {
    using platform::ServiceStatus;
    namespace state = platform::serviceState;
    const std::string startLine = "启动后台运行服务... ...";
    const std::string completion = "系统升级完成，请重启体验新版本！";
    const std::string said = "service \"Ovlen-kf-Nax\" not seen running: ";
    Tree rollingBack = oldVersion;
    rollingBack["update.log"] = "an old log";
    const struct {
        const char* what;
        platform::Result<ServiceStatus> status;
        std::string line;
    } services[] = {
        {"stopped", ServiceStatus{state::stopped, 1066, 3},
         said + "STOPPED, exit code 1066, service-specific exit code 3"},
        {"pending", ServiceStatus{state::startPending, 0, 0, 7, 2000},
         said + "still START_PENDING after 0 s, exit code 0, service-specific exit code 0"},
        {"paused", ServiceStatus{7},  // SERVICE_PAUSED
         said + "PAUSED, exit code 0, service-specific exit code 0"},
        {"unknown", platform::Failure{std::errc::io_error, "query refused"},
         said + "query refused"},
    };
    const struct {
        const char* what;
        Tree installed;
        std::vector<std::string> before;  // the lines before the service's, from the start on
        std::string ending;
    } endings[] = {
        {"completed", oldVersion, {startLine}, completion},
        {"rolled back", rollingBack, {"备份文件失败，稍后重试！即将回滚升级！"}, startLine},
    };
    settings.serviceStartLimit = std::chrono::milliseconds(0);
    for (const auto& ending : endings) {
        for (const auto& service : services) {
            for (const bool startFails : {false, true}) {
                SCOPED_TRACE(std::string(ending.what) + ", " + service.what +
                             (startFails ? ", start command failed" : ""));
                remake(ending.installed);
                settings.startCommand = startFails ? shellCommand("exit 2") : recorder("start");
                settings.queryService = [&] { return service.status; };
                EXPECT_EQ(run(), "");
                std::vector<std::string> expected = ending.before;
                if (startFails)
                    expected.push_back("run \"" + settings.startCommand + "\": exit status 2");
                expected.push_back(service.line);
                expected.push_back(ending.ending);
                const std::vector<std::string> lines = logLines();
                ASSERT_GE(lines.size(), expected.size());
                EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()),
                          expected);
                EXPECT_EQ(snapshot(installation()),
                          ending.ending == completion
                              ? withEntry(newVersionTree, "update.exe", "old updater")
                              : ending.installed);
            }
        }
    }
}

// The updater's name in another letter case is the updater itself to Windows, which compares
// names without it, and another file on POSIX.
TEST_F(Run, TheUpdaterStaysUnderEveryNameTheFileSystemTakesForIt) {
    for (const std::string updater : {"update.exe", "Update.exe", "UPDATE.EXE"}) {
        remake({{updater, "old updater"}, {"app.dll", "old"}});
        run();
        EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！") << updater;
        const bool same = platform::fs::nameKey(updater) == platform::fs::nameKey("update.exe");
        EXPECT_EQ(snapshot(installation()).count(updater), same ? 1u : 0u) << updater;
        EXPECT_EQ(snapshot(backups()).count(updater), same ? 0u : 1u) << updater;
    }
}

// Entries named as the update log's rotated files would be renamed by its rotation in the backup
// folder, and read by a recovery as the log: the run ends before the stop, and nothing changes.
TEST_F(Run, EntriesNamedAsTheLogsRotatedFilesEndTheRunBeforeTheStop) {
    const std::string line =
        "安装路径中有文件与升级日志的轮转文件同名，无法放入备份文件夹，不能够进行系统升级：";
    const std::string otherCase = "UPDATE.LOG.20";
    const bool caseFolded =
        platform::fs::nameKey(otherCase) == platform::fs::nameKey("update.log.20");
    Tree installed = withEntry(oldVersion, "update.log.1", "an old log");
    installed = withEntry(installed, otherCase, "oldest");
    installed = withEntry(installed, "update.log.21", "no log's name");
    remake(installed);
    EXPECT_EQ(run(), "");
    const std::string one = platform::path::join(installationText(), "update.log.1");
    const std::string twenty = platform::path::join(installationText(), otherCase);
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[2].compare(0, line.size(), line), 0) << lines[2];
    std::vector<std::string> named;
    std::string rest = lines[2].substr(line.size());
    for (std::size_t cut; (cut = rest.find("、")) != std::string::npos;
         rest.erase(0, cut + std::string("、").size()))
        named.push_back(rest.substr(0, cut));
    named.push_back(rest);
    std::sort(named.begin(), named.end());
    std::vector<std::string> expected = {one};
    if (caseFolded) expected.push_back(twenty);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected);
    EXPECT_EQ(snapshot(installation()), installed);
    EXPECT_FALSE(fsys::exists(extraction()));
    EXPECT_TRUE(commands().empty());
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
    writeFile(backups() / "update.log", logText({"停止后台运行服务... ..."}));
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

}  // namespace
