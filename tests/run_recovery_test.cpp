// The recovery: the run after an interrupted one puts back what the interrupted run's log says
// it moved, or refuses and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "allocation_limit.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "run_fixture.hpp"
#include "update/phases.hpp"

namespace {
using testing_support::incompleteLine;
using testing_support::logText;
using testing_support::newVersionTree;
using testing_support::oldVersion;
using testing_support::readFile;
using testing_support::recoveryLine;
using testing_support::refusal;
using testing_support::Run;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::withEntry;
using testing_support::writeFile;
using testing_support::writeTree;
namespace fsys = std::filesystem;

/// Folders and update logs laid out as an interrupted run leaves them, and the run after it.
class Recovery : public Run {
  protected:
    std::string srv() const { return argument; }
    std::string srvOld() const { return argument + "_old"; }
    std::string moveLine(const std::string& name) const {
        return update::moveLine(update::runFolders(srv(), settings.packageFolder), name);
    }
    /// The previous run's lines up to its backup step, and its move lines of `moved`.
    std::vector<std::string> backupLines(const std::vector<std::string>& moved) const {
        std::vector<std::string> lines = {
            "开始新版本升级 ... ...", "系统安装路径为" + srv(),
            "解压新版本升级包" + platform::path::join(settings.packageFolder, "pkg.zip") + "到 " +
                srv() + "_extract ... ...",
            "停止后台运行服务... ...", "备份老版本系统... ..."};
        for (const std::string& name : moved) lines.push_back(moveLine(name));
        return lines;
    }
    /// Writes the log of a run of an earlier build, which recorded nothing else.
    void writeLog(const std::vector<std::string>& messages,
                  const std::string& file = "update.log") {
        writeFile(backups() / file, logText(messages));
        forgetRecord();
    }
    /// Lays the folders out: the installation and the backup folder as given, the new version
    /// unpacked and its package in place.
    void layOut(const Tree& installed, const Tree& backedUp, const Tree& unpacked) {
        writeTree(installation(), installed);
        writeTree(backups(), backedUp);
        writeTree(extraction(), unpacked);
        makePackage();
    }
    std::string refused() const { return refusal + srvOld() + "\n"; }

    std::string argument = installationText();  // the installation folder as the run is given it
};

Tree without(Tree tree, const std::string& name) {
    tree.erase(name);
    return tree;
}

// The run ended in the middle of moves by copy, in each of the states that a move passes through:
// "bin" copied into the backup folder and stepped aside (its copy whole, to take its name),
// "config.ini" copied in part (its source whole), ".hidden" moved, with a leftover of its source
// being removed. The recovery finishes or undoes each from what its parts are named.
TEST_F(Recovery, MovesByCopyThatEndedMidWayAreFinishedOrUndone) {
    // A run of an earlier build named the parts of its moves with no tag.
    const platform::fs::PartNames earlier("");
    const Tree oldBin = {{"bin/", ""}, {"bin/server.dll", "old dll"}};
    Tree installed = {{"update.exe", "old updater"}, {"config.ini", "old config"}};
    for (const auto& [name, contents] : oldBin)
        installed[earlier.leftover("bin") + name.substr(3)] = contents;
    installed[earlier.leftover(".hidden")] = "old hid";
    Tree backedUp = {{".hidden", "old hidden"}, {earlier.copying("config.ini"), "old con"}};
    for (const auto& [name, contents] : oldBin)
        backedUp[earlier.copying("bin") + name.substr(3)] = contents;
    layOut(installed, backedUp, newVersionTree);
    const std::vector<std::string> lines = backupLines({".hidden"});
    writeLog(lines);
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(backups()), (Tree{{"update.log", readFile(backups() / "update.log")}}));
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
    EXPECT_EQ(logLines().back(), "启动后台运行服务... ...");
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));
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
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "安装新版本系统... ...", "升级系统过程中遇到错误，即将进行回滚！",
                              recoveryLine, "停止后台运行服务... ...", "启动后台运行服务... ..."}));
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));

    EXPECT_EQ(run(), "");
    EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
    EXPECT_EQ(without(snapshot(installation()), "update.exe"), newVersionTree);
}

#ifdef _WIN32
// The previous run was given the installation's text in another letter case, which its move lines
// hold: they are read as that run wrote them, and the new entries its swap had moved in go back.
TEST_F(Recovery, MoveLinesOfTheInstallationInAnotherLetterCaseAreRead) {
    argument = scratch.path("SRV");
    std::vector<std::string> lines = backupLines({"bin", "config.ini", ".hidden"});
    lines.push_back("安装新版本系统... ...");
    writeLog(lines);
    argument = installationText();
    layOut({{"update.exe", "old updater"}, {"readme.txt", "new readme"}},
           {{"bin/", ""},
            {"bin/server.dll", "old dll"},
            {"config.ini", "old config"},
            {".hidden", "old hidden"}},
           without(newVersionTree, "readme.txt"));
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
}
#endif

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
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "kill"}));

    fsys::remove(installation() / "config.ini");
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "kill", "kill", "start"}));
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
    // From "a" to "x": the lines' texts, and the line ends, times and levels between them.
    const std::string text = logText(
        {"a 到目录 srv_old", "安装新版本系统... ...", "删除升级过程中生成的临时文件... ...", "x"});
    const std::size_t first = text.find("a 到目录");
    const std::string forged = text.substr(first, text.rfind('x') + 1 - first);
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

// A run ended between its start line and its start command (the service left stopped): the
// next run takes the start step again and completes, with the new version as it stands.
TEST_F(Recovery, AStartStepThatMayNotHaveRunIsRunAgain) {
    std::vector<std::string> lines = backupLines({"bin", "config.ini", ".hidden"});
    lines.insert(lines.end(), {"安装新版本系统... ...", "删除升级过程中生成的临时文件... ...",
                               "启动后台运行服务... ..."});
    writeLog(lines);
    Tree upgraded = newVersionTree;
    upgraded["update.exe"] = "old updater";
    writeTree(installation(), upgraded);
    writeTree(backups(), without(oldVersion, "update.exe"));
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), upgraded);
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));
    const std::vector<std::string> logged = logLines();
    EXPECT_EQ(
        std::vector<std::string>(logged.end() - 4, logged.end()),
        (std::vector<std::string>{recoveryLine, "停止后台运行服务... ...",
                                  "启动后台运行服务... ...", "系统升级完成，请重启体验新版本！"}));
}

// The run ended while it wrote a move line: the recovery's lines start on a line of their own,
// so that the run after it reads the recovery as finished and upgrades.
TEST_F(Recovery, ARecoveryAfterATornLineIsReadAsFinished) {
    const std::vector<std::string> lines = backupLines({"bin"});
    writeFile(backups() / "update.log",
              logText(lines) + logText({moveLine("config.ini")}).substr(0, 40));
    layOut(without(without(oldVersion, "bin/"), "bin/server.dll"),
           {{"bin/", ""}, {"bin/server.dll", "old dll"}}, newVersionTree);
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    const std::vector<std::string> logged = logLines();
    EXPECT_EQ(std::vector<std::string>(logged.end() - 3, logged.end()),
              (std::vector<std::string>{recoveryLine, "停止后台运行服务... ...",
                                        "启动后台运行服务... ..."}));
    EXPECT_EQ(run(), "");
    EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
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

// The run ended during the swap, which had moved "bin" of the new version in; then a person added
// "admin_notes.txt". Only the package's entries go back to the extraction folder: the note stays,
// said in the log, and the next upgrade backs it up with the old version.
TEST_F(Recovery, AnEntryOfNeitherVersionStaysWhereItIs) {
    std::vector<std::string> lines = backupLines({"bin", "config.ini", ".hidden"});
    lines.push_back("安装新版本系统... ...");
    writeLog(lines);
    layOut({{"update.exe", "old updater"},
            {"bin/", ""},
            {"bin/server.dll", "new dll"},
            {"admin_notes.txt", "by hand"}},
           without(oldVersion, "update.exe"),
           without(without(newVersionTree, "bin/"), "bin/server.dll"));
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), withEntry(oldVersion, "admin_notes.txt", "by hand"));
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
    const std::vector<std::string> logged = logLines();
    const std::string kept = "keep \"" + platform::path::join(srv(), "admin_notes.txt") +
                             "\": no entry of the new version";
    EXPECT_NE(std::find(logged.begin(), logged.end(), kept), logged.end());
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));

    EXPECT_EQ(run(), "");
    EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
    EXPECT_EQ(readFile(backups() / "admin_notes.txt"), "by hand");
}

// Without the package, nothing tells the new version's entries from others: the recovery moves
// nothing and says why, until the package is back.
TEST_F(Recovery, ASwapWithoutItsPackageIsNotUndone) {
    std::vector<std::string> lines = backupLines({"bin", "config.ini", ".hidden"});
    lines.push_back("安装新版本系统... ...");
    writeLog(lines);
    layOut({{"update.exe", "old updater"}, {"bin/", ""}, {"bin/server.dll", "new dll"}},
           without(oldVersion, "update.exe"),
           without(without(newVersionTree, "bin/"), "bin/server.dll"));
    fsys::rename(scratch.root() / "pkg" / "pkg.zip", scratch.root() / "pkg.zip");
    const Tree before = without(snapshot(scratch.root()), "srv_old/update.log");
    EXPECT_EQ(run(), refused());
    EXPECT_EQ(without(snapshot(scratch.root()), "srv_old/update.log"), before);
    const std::vector<std::string> logged = logLines();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_NE(
        logged[logged.size() - 2].find(platform::path::join(settings.packageFolder, "pkg.zip")),
        std::string::npos)
        << logged[logged.size() - 2];

    fsys::rename(scratch.root() / "pkg.zip", scratch.root() / "pkg" / "pkg.zip");
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
}

// A log of many megabytes is read a piece at a time: the recovery asks for no block of memory
// near its size. Memory that runs out all the same (here for a move line of 512 KiB) fails the
// reading, logged, with the refusal; nothing moves, and the next run recovers.
TEST_F(Recovery, TheLogIsReadInBoundedMemory) {
    std::vector<std::string> lines = backupLines({"bin"});
    const std::string longName(512 * 1024, 'n');
    lines.push_back(moveLine(longName));
    const std::string filler = logText({"move \"config.ini\": Permission denied"});
    std::string text = logText(lines);
    while (text.size() < 8 * 1024 * 1024) text += filler;
    writeFile(backups() / "update.log", text);
    layOut(without(without(oldVersion, "bin/"), "bin/server.dll"),
           {{"bin/", ""}, {"bin/server.dll", "old dll"}}, newVersionTree);
    const Tree before = without(snapshot(scratch.root()), "srv_old/update.log");
    std::string console;
    {
        const testing_support::AllocationLimit limit(256 * 1024);
        console = run();
    }
    EXPECT_EQ(console, refused());
    EXPECT_EQ(without(snapshot(scratch.root()), "srv_old/update.log"), before);
    const std::string failure =
        "read \"" + platform::path::join(srvOld(), "update.log") + "\": out of memory";
    {
        const testing_support::AllocationLimit limit(4 * 1024 * 1024);
        console = run();
    }
    EXPECT_EQ(console, recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    const std::vector<std::string> logged = logLines();
    EXPECT_NE(std::find(logged.begin(), logged.end(), failure), logged.end());
}

// A build with package keys logs the signature's line before the unpacking line: its log is read
// all the same, and the swap that its run had begun is undone.
TEST_F(Recovery, TheLogOfABuildWithPackageKeysIsRead) {
    std::vector<std::string> lines = backupLines({"bin", "config.ini", ".hidden"});
    lines.insert(lines.begin() + 2, "升级包签名校验通过：release 2.0");
    lines.push_back("安装新版本系统... ...");
    writeLog(lines);
    layOut({{"update.exe", "old updater"}, {"bin/", ""}, {"bin/server.dll", "new dll"}},
           without(oldVersion, "update.exe"),
           without(without(newVersionTree, "bin/"), "bin/server.dll"));
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
}

// On Windows a death test's child runs the test again in a process of its own, in scratch folders
// of its own: the run it interrupts is not the parent's.
#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
/// An upgrade of this build that ended (killed, power lost) where `ended` first held, as its
/// record shows it.
class RecordedRecovery : public Run {
  protected:
    void SetUp() override {
        makeInstallation();
        makePackage();
    }

    void endUpgradeWhen(const std::function<bool()>& ended) {
        EXPECT_EXIT(
            {
                platform::fault::observe([&] {
                    if (ended()) std::_Exit(3);
                });
                update::runUpdate({installationText()}, settings);
            },
            testing::ExitedWithCode(3), "");
    }
    void endUpgradeMidBackup() {
        endUpgradeWhen([this] { return fsys::exists(backups() / "bin"); });
    }
    void endUpgradeMidSwap() {
        endUpgradeWhen([this] { return fsys::exists(installation() / "readme.txt"); });
    }
};

// The update log emptied, cut, or given LF line ends after the crash: the record decides, and
// the old version comes back whole whatever the log says.
TEST_F(RecordedRecovery, WhatTheLogHoldsDecidesNothing) {
    const std::vector<std::string> damages = {"", "2026-01-01 10:00:00,000 - [INFO] 开始",
                                              "an operator's note\n", std::string(100, '\0')};
    for (const std::string& damage : damages) {
        SCOPED_TRACE(testing::PrintToString(damage));
        remake();
        endUpgradeMidSwap();
        writeFile(backups() / "update.log", damage);
        EXPECT_EQ(run(), recovered());
        EXPECT_EQ(snapshot(installation()), oldVersion);
        EXPECT_EQ(snapshot(extraction()), newVersionTree);
        EXPECT_EQ(run(), "");
        EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
    }
}

// Where the record tells of the run, no decision reads the update log: every read of it fails, and
// the recovery goes on as before. A run of an earlier build, which left no record, is read from
// its log, and the same failure refuses its recovery.
TEST_F(RecordedRecovery, NoDecisionReadsTheLogWhereTheRecordTells) {
    namespace fault = platform::fault;
    endUpgradeMidSwap();
    fault::arm(1, EIO, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::LogText));
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(fault::count(), 0u);
    fault::disarm();
    EXPECT_EQ(snapshot(installation()), oldVersion);

    remake();
    endUpgradeMidSwap();
    forgetRecord();
    fault::arm(1, EIO, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::LogText));
    EXPECT_EQ(run().rfind(refusal, 0), 0u);
    EXPECT_EQ(fault::count(), 1u);
    fault::disarm();
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
}

// The next release arrives in the package folder before the recovery: the new entries that go
// back are those that the interrupted run unpacked, and the new package stays.
TEST_F(RecordedRecovery, APackageReplacedBeforeTheRecoveryChangesNothingOfIt) {
    endUpgradeMidSwap();
    fsys::remove(scratch.root() / "pkg" / "pkg.zip");
    makePackage({{"config.ini", "next config"}, {".hidden", "next hidden"}}, "next.zip");
    EXPECT_EQ(run(), recovered());
    EXPECT_EQ(snapshot(installation()), oldVersion);
    EXPECT_EQ(snapshot(extraction()), newVersionTree);
    EXPECT_TRUE(fsys::exists(scratch.root() / "pkg" / "next.zip"));
}

// Refused while an entry stands in both folders; the operator moves the old one back by hand, or
// removes the backup folder once nothing in it is needed: the next run finishes the recovery.
TEST_F(RecordedRecovery, AnOperatorsRestoreByHandIsFinished) {
    for (const bool removeBackup : {false, true}) {
        SCOPED_TRACE(removeBackup ? "backup folder removed" : "entry moved back by hand");
        remake();
        endUpgradeMidBackup();
        writeFile(installation() / "bin" / "server.dll", "a copy");
        const std::string refusedConsole = run();
        EXPECT_EQ(refusedConsole.rfind(refusal, 0), 0u) << refusedConsole;
        EXPECT_EQ(readFile(backups() / "bin" / "server.dll"), "old dll");
        fsys::remove_all(installation() / "bin");
        if (removeBackup) {
            fsys::rename(backups() / "bin", installation() / "bin");
            fsys::remove_all(backups());
        } else {
            fsys::rename(backups() / "bin", installation() / "bin");
        }
        EXPECT_EQ(run(), recovered());
        EXPECT_EQ(snapshot(installation()), oldVersion);
        EXPECT_EQ(commands().back(), "start");
        EXPECT_EQ(run(), "");
        EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
    }
}
#endif

}  // namespace
