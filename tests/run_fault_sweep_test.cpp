// The fault sweeps: every file-system operation of a run fails in turn, for good or for a moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

#include "platform/fault.hpp"
#include "platform/run_guard.hpp"
#include "run_fixture.hpp"
#include "update/run_record.hpp"
#include "waits.hpp"

namespace {
using testing_support::failedChecks;
using testing_support::incompleteLine;
using testing_support::keptWhole;
using testing_support::newVersionTree;
using testing_support::oldVersion;
using testing_support::passingCode;
using testing_support::readFile;
using testing_support::refusal;
using testing_support::Run;
using testing_support::Scenario;
using testing_support::snapshot;
using testing_support::sweptScenarios;
using testing_support::Tree;
using testing_support::treeOf;
namespace fsys = std::filesystem;
namespace fault = platform::fault;

// Every file-system operation of a run, failed in turn with a real OS error: the run always ends
// with a fixed line, the old version is whole (or the log says the rollback is incomplete and
// every old entry is whole in the installation or the backup folder), and the new version is
// whole in the extraction folder or still in its package.
class FaultSweep : public Run, public testing::WithParamInterface<Scenario> {
  protected:
    void SetUp() override {
        if (GetParam().installationOnOwnVolume) placeInstallationOnOwnVolume();
    }
};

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
            console.rfind("无法读写升级记录，不能够进行系统升级！\n", 0) == 0 ||
            console.rfind(refusal, 0) == 0 || console == "系统安装路径不存在，无法进行系统升级！\n";
        std::string last = endedOnConsole ? console.substr(0, console.find('\n')) : "";
        if (!endedOnConsole) {
            const std::vector<std::string> lines = logLines();
            ASSERT_FALSE(lines.empty());
            last = lines.back();
        }
        const bool incomplete = last.rfind(incompleteLine, 0) == 0;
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
            EXPECT_TRUE(keptWhole(scenario.installed, installation(), backups()));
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
                scenario.name.c_str(), static_cast<unsigned long long>(operations),
                cleanEnding.c_str(), violations);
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
        remake(scenario.installed, scenario.package);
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
        // The settling says what it waits for when an entry's rename meets a holder; no other
        // line changes.
        std::vector<std::string> log = outcome.log;
        std::erase_if(log, [](const std::string& line) {
            return line.ends_with("; waiting for it to be let go, up to 60 s in all");
        });
        EXPECT_LE(outcome.log.size() - log.size(), 1u);
        EXPECT_EQ(log, clean.log);
        EXPECT_EQ(outcome.installed, clean.installed);
        EXPECT_EQ(outcome.backup, clean.backup);
        EXPECT_EQ(outcome.extracted, clean.extracted);
        EXPECT_EQ(outcome.package, clean.package);
        violations += failedChecks() > failuresBefore;
    }
    std::printf(
        "passing-failure sweep %s: N=%llu moves and removals, ending \"%s\", violations %d\n",
        scenario.name.c_str(), static_cast<unsigned long long>(operations),
        clean.log.back().c_str(), violations);
}

// Each operation of the room check fails in turn (a volume that can't be measured, an
// installation on a volume of its own whose entries can't be read): the failure is logged right
// after the unpacking's line, and the run goes on unchecked to the ending it has without it.
TEST_P(FaultSweep, ARoomThatCannotBeMeasuredIsSaidAndTheRunGoesOn) {
    const Scenario& scenario = GetParam();
    const unsigned roomOnly = static_cast<unsigned>(fault::Kind::Room);
    remake(scenario.installed, scenario.package);
    fault::arm(0, 0, fault::Effect::Fail, roomOnly);
    run();
    const std::uint64_t operations = fault::count();
    const std::vector<std::string> clean = logLines();
    const Tree cleanInstalled = snapshot(installation());
    // The extraction and backup folders' volumes; with the installation on a volume of its own,
    // the walk of its entries too.
    ASSERT_GE(operations, scenario.installationOnOwnVolume ? 5u : 2u);

    for (std::uint64_t k = 1; k <= operations; ++k) {
        SCOPED_TRACE("failing operation " + std::to_string(k) + " of the room check's " +
                     std::to_string(operations));
        remake(scenario.installed, scenario.package);
        fault::arm(k, EIO, fault::Effect::Fail, roomOnly);
        run();
        fault::disarm();
        std::vector<std::string> lines = logLines();
        const auto unpacking = std::find_if(
            lines.begin(), lines.end(),
            [](const std::string& line) { return line.rfind("解压新版本升级包", 0) == 0; });
        ASSERT_TRUE(unpacking != lines.end() && unpacking + 1 != lines.end());
        const std::string said = *(unpacking + 1);
        const std::string note = "; the room is not checked";
        EXPECT_TRUE(said.size() > note.size() &&
                    said.compare(said.size() - note.size(), note.size(), note) == 0)
            << said;
        lines.erase(unpacking + 1);
        EXPECT_EQ(lines, clean);
        EXPECT_EQ(snapshot(installation()), cleanInstalled);
    }
    std::printf("room check sweep %s: N=%llu operations, ending \"%s\"\n", scenario.name.c_str(),
                static_cast<unsigned long long>(operations), clean.back().c_str());
}

// Each operation of the update log's file fails in turn, as on a full volume: the run may lose
// lines, but never does a step that its log does not hold, so the installation is whole and the
// next run recovers what it left or upgrades, with nothing lost.
TEST_P(FaultSweep, ALogThatFailsAtAnyOperationNeverMisleadsTheNextRun) {
    const Scenario& scenario = GetParam();
    const Tree newTree = treeOf(scenario.package);
    const unsigned logOnly = static_cast<unsigned>(fault::Kind::Log);
    const auto whole = [&] {
        Tree installed = snapshot(installation());
        if (installed == scenario.installed) return true;
        const bool updaterKept = installed.erase("update.exe") == 1;
        return updaterKept && installed == newTree;
    };
    remake(scenario.installed, scenario.package);
    fault::arm(0, 0, fault::Effect::Fail, logOnly);
    run();
    const std::uint64_t operations = fault::count();
    fault::disarm();

    int recoveries = 0, violations = 0;
    for (std::uint64_t k = 1; k <= operations; ++k) {
        SCOPED_TRACE("failing log operation " + std::to_string(k) + " of " +
                     std::to_string(operations));
        const int failuresBefore = failedChecks();
        remake(scenario.installed, scenario.package);
        fault::arm(k, ENOSPC, fault::Effect::Fail, logOnly);
        testing::internal::CaptureStderr();
        run();
        testing::internal::GetCapturedStderr();
        fault::disarm();
        EXPECT_TRUE(whole());

        const std::string next = run();
        recoveries += next == recovered();
        EXPECT_TRUE(next.empty() || next == recovered()) << next;
        EXPECT_TRUE(whole());
        const std::vector<std::string> lines = logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(incompleteLine, 0), std::string::npos) << lines.back();
        violations += failedChecks() > failuresBefore;
    }
    std::printf(
        "log fault sweep %s: N=%llu log operations, %d recovered by the next run, "
        "violations %d\n",
        scenario.name.c_str(), static_cast<unsigned long long>(operations), recoveries, violations);
}

INSTANTIATE_TEST_SUITE_P(Run, FaultSweep, testing::ValuesIn(sweptScenarios),
                         testing::PrintToStringParamName());

// The lines that a later run acts on, each of which can't be written, or can't be made durable
// (a move line is made so by the marker's flush): the step it records never begins, and the run
// rolls back whole; the next run upgrades.
#ifndef _WIN32
// The record's steps that a run commits before it changes anything, their write or their flush
// failing in turn: the run rolls back before the step, as after any failure of it. (On Windows
// no other open can read the lock file while the run holds it, and the test finds the steps by
// reading it.)
class RecordCommit : public Run {
  protected:
    /// What the record says of the installation's unfinished run now; nothing when none.
    std::optional<update::record::Unfinished> unfinished() const {
        const update::record::Contents contents = update::record::read(
            readFile(platform::runGuardPath(settings.packageFolder)));
        for (const auto& installation : contents.installations)
            if (installation.unfinished) return installation.unfinished;
        return std::nullopt;
    }

    /// The number, among the record's operations of a clean upgrade, of the write of the first
    /// frame that `holds` sees: the first operation before which the record holds it. Its flush
    /// follows.
    std::uint64_t recordWriteOf(
        const std::function<bool(const update::record::Unfinished&)>& holds) {
        remake();
        std::uint64_t found = 0;
        fault::arm(0, 0, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::Record));
        fault::observe([&] {
            if (found != 0) return;
            const auto run = unfinished();
            if (run && holds(*run)) found = fault::count();
        });
        run();
        fault::observe({});
        fault::disarm();
        return found;
    }
};

TEST_F(RecordCommit, AStepThatCannotBeRecordedRollsBackBeforeIt) {
    using update::record::Unfinished;
    struct Case {
        const char* what;
        std::function<bool(const Unfinished&)> holds;
        std::string ending;  // the fixed line before the rollback's start line
    };
    const std::vector<Case> cases = {
        {"the backup step", [](const Unfinished& run) { return run.backupBegun; },
         "备份文件失败，稍后重试！即将回滚升级！"},
        {"the swap", [](const Unfinished& run) { return run.installBegun; },
         "升级系统过程中遇到错误，即将进行回滚！"},
        {"the clean-up", [](const Unfinished& run) { return run.cleanUpBegun; },
         "升级系统过程中遇到错误，即将进行回滚！"}};
    const std::string lockFile = platform::runGuardPath(settings.packageFolder);
    for (const Case& c : cases) {
        const std::uint64_t found = recordWriteOf(c.holds);
        ASSERT_GT(found, 1u) << c.what;
        // The frame's write and its flush are among the operations around the first one before
        // which the record holds it.
        std::vector<std::string> failed;
        for (std::uint64_t k = found - 1; k <= found + 1; ++k) {
            SCOPED_TRACE(std::string(c.what) + ", the record's operation " + std::to_string(k) +
                         " failing");
            remake();
            fsys::remove(scratch.root() / "commands.txt");
            fault::arm(k, ENOSPC, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::Record));
            EXPECT_EQ(run(), "");
            fault::disarm();
            const std::vector<std::string> lines = logLines();
            ASSERT_GE(lines.size(), 3u);
            if (lines[lines.size() - 2] != c.ending ||
                lines[lines.size() - 3].find(lockFile) == std::string::npos)
                continue;
            failed.push_back(lines[lines.size() - 3].substr(0, 6));
            EXPECT_EQ(lines.back(), "启动后台运行服务... ...");
            EXPECT_EQ(snapshot(installation()), oldVersion);
            EXPECT_EQ(snapshot(extraction()), newVersionTree);
            EXPECT_TRUE(fsys::exists(scratch.root() / "pkg" / "pkg.zip"));
            EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"}));
            // The rollback's ending is recorded: the next run upgrades afresh.
            EXPECT_EQ(run(), "");
            EXPECT_EQ(logLines().back(), "系统升级完成，请重启体验新版本！");
        }
        for (const char* step : {"write ", "flush "})
            EXPECT_NE(std::find(failed.begin(), failed.end(), step), failed.end()) << c.what << step;
    }
}
#endif

// The update log can't be written at all (a full volume): every line is lost, and nothing of
// what the run does, or what the next run decides, changes.
TEST_F(Run, AnUpdateLogThatCannotBeWrittenChangesNothingOfTheRun) {
    // The k-th of the log's operations fails, for each k in turn.
    int linesLost = 0;
    for (std::uint64_t k = 1; k < 200; ++k) {
        remake();
        fsys::remove(scratch.root() / "commands.txt");
        fault::arm(k, ENOSPC, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::Log));
        testing::internal::CaptureStderr();
        const std::string console = run();
        const bool lost = testing::internal::GetCapturedStderr().find("a line was lost") !=
                          std::string::npos;
        const bool hit = fault::count() >= k;
        fault::disarm();
        if (!hit) break;
        // The log's own set-up, before its first line, is reported on the console.
        if (console.rfind("创建备份文件夹失败，不能够进行系统升级！", 0) == 0) continue;
        EXPECT_EQ(console, "") << k;
        linesLost += lost;
        Tree upgraded = newVersionTree;
        upgraded["update.exe"] = "old updater";
        EXPECT_EQ(snapshot(installation()), upgraded) << k;
        EXPECT_EQ(commands(), (std::vector<std::string>{"kill", "start"})) << k;
    }
    EXPECT_GT(linesLost, 0);
}

}  // namespace
