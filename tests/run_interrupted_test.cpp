// The interrupted runs: the process ends at each operation of an upgrade, and of the recovery
// after it, in turn; the runs after it put it right.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <tuple>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/run_guard.hpp"
#include "run_fixture.hpp"
#include "update/run_record.hpp"

namespace {
using testing_support::failedChecks;
using testing_support::refusal;
using testing_support::Run;
using testing_support::Scenario;
using testing_support::snapshot;
using testing_support::sweptScenarios;
using testing_support::Tree;
using testing_support::treeOf;
namespace fsys = std::filesystem;
namespace fault = platform::fault;

// On Windows a death test's child runs the test again in a process of its own, with scratch
// folders of its own: the run it ends is not the one that the parent then looks at.
#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// The process ends (power lost, killed) at each operation of an upgrade in turn, and in a second
// sweep also at each operation of the recovery that the next run makes; a run after that puts it
// right. The next run must leave the old version whole in the installation, or the new one where
// the swap had completed, with the start command run last, nothing lost and no refusal; the run
// after that upgrades afresh.
class InterruptedRun : public Run, public testing::WithParamInterface<Scenario> {
  protected:
    void SetUp() override {
        if (GetParam().installationOnOwnVolume) placeInstallationOnOwnVolume();
    }

    /// Lays the scenario out anew, on a machine whose record says nothing yet, so that every
    /// upgrade takes the same operations.
    void prepare() {
        forgetRecord();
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

    /// Makes the scratch folder hold again what it held at save(), the record telling of the
    /// folders that stand now: copies are other files than the ones that the record names.
    void restore() {
        for (const fsys::path& entry : scratchEntries()) clearAway(entry);
        for (const auto& entry : fsys::directory_iterator(saved()))
            fsys::copy(entry.path(), scratch.root() / entry.path().filename(),
                       fsys::copy_options::recursive);
        repointRecord();
    }

    /// Writes the record anew with the same runs, the identities in it those of the installation,
    /// the folders and the package that stand at their paths now.
    void repointRecord() {
        namespace record = update::record;
        const std::string path = platform::runGuardPath(settings.packageFolder);
        const record::Contents contents = record::read(testing_support::readFile(path));
        if (!contents.ofThisFormat) return;
        std::vector<record::Installation> base;
        std::vector<record::Frame> frames;
        for (record::Installation installation : contents.installations) {
            if (!installation.unfinished) {
                base.push_back(std::move(installation));
                continue;
            }
            const record::Unfinished& run = *installation.unfinished;
            const platform::fs::FileIdentity id = *identityAt(this->installation());
            frames.push_back(record::begin(record::Purpose::upgrade, run.tags.front(), id,
                                           run.installationPath));
            if (run.package) {
                record::Package package = *run.package;
                if (const auto now = identityAt(scratch.root() / "pkg" / package.name))
                    package.identity = *now;
                frames.push_back(record::package(package));
            }
            for (const auto& [role, recorded, folder] :
                 {std::tuple{record::Role::backup, run.backup, backups()},
                  std::tuple{record::Role::extraction, run.extraction, extraction()}}) {
                if (recorded)
                    frames.push_back(record::folder(role, identityAt(folder).value_or(*recorded)));
            }
            frames.push_back(record::newVersion(run.newNames));
            if (run.stopped) frames.push_back(record::step(record::Step::stop));
            if (run.backupBegun) frames.push_back(record::backup(run.oldNames));
            if (run.installBegun) frames.push_back(record::step(record::Step::install));
            if (run.cleanUpBegun) frames.push_back(record::step(record::Step::cleanUp));
            for (std::size_t i = 1; i < run.tags.size(); ++i)
                frames.push_back(record::begin(record::Purpose::recovery, run.tags[i], id,
                                               run.installationPath));
        }
        std::string bytes = *record::slot(base, 1);
        bytes.resize(2 * record::slotSize, '\0');
        for (const record::Frame& frame : frames) bytes += record::framed(frame, 1);
        testing_support::writeFile(path, bytes);
    }

    static std::optional<platform::fs::FileIdentity> identityAt(const fsys::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return platform::fs::FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                          static_cast<std::uint64_t>(info.st_ino)};
    }

    fsys::path saved() const { return scratch.root() / ".saved"; }
    std::vector<fsys::path> scratchEntries() const {
        std::vector<fsys::path> entries;
        for (const auto& entry : fsys::directory_iterator(scratch.root()))
            if (entry.path() != saved()) entries.push_back(entry.path());
        return entries;
    }

    /// Runs the update in a child process that ends at its k-th counted operation; with
    /// Effect::PowerLoss, what it wrote to the record since its last flush is torn as `tear` says.
    void runEndingAt(std::uint64_t k, fault::Effect effect = fault::Effect::EndProcess,
                     int tear = 0) {
        EXPECT_EXIT(
            {
                fault::arm(k, tear, effect);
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

    bool newVersionInPlace() const {
        Tree installed = snapshot(installation());
        const auto updater = installed.find("update.exe");
        if (updater == installed.end() || updater->second != "old updater") return false;
        installed.erase(updater);
        return installed == treeOf(GetParam().package);
    }

    /// Whether every old entry is whole in the installation or the backup folder.
    bool oldVersionKept() const {
        return testing_support::keptWhole(GetParam().installed, installation(), backups());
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

    /// Damages the update log as an editor, a person or a power cut may: the `way`-th of them.
    void damageLog(std::uint64_t way) {
        const fsys::path log = backups() / "update.log";
        if (!fsys::exists(log)) return;
        std::string text = testing_support::readFile(log);
        switch (way % 6) {
            case 0:  // cut at a line boundary: its last line lost
                text.erase(text.empty() ? 0 : text.rfind("\r\n", text.size() - 3) + 2);
                break;
            case 1:  // cut in the middle of its last line
                text.resize(text.size() > 7 ? text.size() - 7 : 0);
                break;
            case 2:  // CR LF made LF
                for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
                    text.erase(at, 1);
                break;
            case 3:  // zero bytes after the last line, as of an append that was never flushed
                text.append(64, '\0');
                break;
            case 4:  // an operator's note
                text += "\r\nrestored config.ini by hand\r\n";
                break;
            default:  // emptied
                text.clear();
                break;
        }
        testing_support::writeFile(log, text);
    }

    /// The last line of the upgrade run without interruption.
    std::string cleanEnding() {
        prepare();
        run();
        return logLines().back();
    }

    struct Swept {
        std::uint64_t points = 0;
        int violations = 0;     // points at which a check failed
        int movesToFinish = 0;  // upgrades ended with a move by copy's leftover standing
    };

    /// Whether a leftover of a move by copy stands in the run's folders: a move ended after its
    /// source stepped aside, which the recovery finishes.
    bool leftoverStands() const {
        for (const fsys::path& folder : {installation(), backups(), extraction()}) {
            std::error_code missing;
            for (const auto& entry : fsys::directory_iterator(folder, missing)) {
                const auto part =
                    testing_support::partOfAnyRun(testing_support::utf8(entry.path().filename().u8string()));
                if (part && part->leftover) return true;
            }
        }
        return false;
    }

    /// For each operation at which ending the upgrade leaves a run for the next one to recover,
    /// and each operation of that recovery (counted among `kinds`): lays the scenario out, ends
    /// the upgrade there and calls `body` with the recovery's operation. With the installation on
    /// a volume of its own, whose copies take many operations, the recovery is swept after an
    /// eighth of the upgrade's operations and after every eighth that leaves a move to finish.
    template <class Body>
    Swept sweepRecoveries(unsigned kinds, const char* effect, Body body) {
        prepare();
        std::uint64_t operations = 0;
        countedRun(fault::allKinds, operations);
        Swept swept;
        const bool sampled = GetParam().installationOnOwnVolume;
        const std::uint64_t stride = sampled ? std::max<std::uint64_t>(1, operations / 8) : 1;
        int leftoversMet = 0;
        for (std::uint64_t k = 1; k <= operations; ++k) {
            prepare();
            runEndingAt(k);
            const bool moveToFinish = leftoverStands();
            const bool taken = k % stride == 0 || (moveToFinish && leftoversMet++ % 8 == 0);
            if (sampled && !taken) continue;
            save();
            std::uint64_t recoveryOperations = 0;
            if (countedRun(kinds, recoveryOperations) != recovered()) continue;
            for (std::uint64_t r = 1; r <= recoveryOperations; ++r) {
                SCOPED_TRACE("upgrade ended at operation " + std::to_string(k) + ", recovery " +
                             effect + " at operation " + std::to_string(r));
                const int before = failedChecks();
                restore();
                body(r);
                swept.violations += failedChecks() > before;
            }
            swept.points += recoveryOperations;
            swept.movesToFinish += moveToFinish;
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
        const int before = failedChecks();
        prepare();
        runEndingAt(k);
        // The log plays no part in what the next run decides: the record does.
        damageLog(k);
        const std::string console = run();
        recoveries += console == recovered();
        refusals += console.rfind(refusal, 0) == 0;
        expectPutRight(console);
        expectFreshUpgrade(ending);
        violations += failedChecks() > before;
    }
    EXPECT_EQ(refusals, 0);
    std::printf("interrupted %s: %llu crash points, %d recovered, %d refused, %d violations\n",
                GetParam().name.c_str(), static_cast<unsigned long long>(operations), recoveries,
                refusals, violations);
}

// The power fails at each operation of an upgrade in turn: what the run wrote to its record since
// the last flush is lost, cut in half or left as zero bytes, taken in turn. The next run puts it
// right as after a kill. With the installation on a volume of its own an eighth of the points
// are taken.
TEST_P(InterruptedRun, ARecordTornByAPowerCutIsPutRight) {
    const std::string ending = cleanEnding();
    prepare();
    std::uint64_t operations = 0;
    countedRun(fault::allKinds, operations);
    const std::uint64_t stride =
        GetParam().installationOnOwnVolume ? std::max<std::uint64_t>(1, operations / 8) : 1;
    int refusals = 0, violations = 0;
    std::uint64_t points = 0;
    for (std::uint64_t k = 1; k <= operations; k += stride) {
        SCOPED_TRACE("power lost at operation " + std::to_string(k));
        const int before = failedChecks();
        prepare();
        runEndingAt(k, fault::Effect::PowerLoss, static_cast<int>(k % fault::powerLossTears));
        const std::string console = run();

        refusals += console.rfind(refusal, 0) == 0;
        expectPutRight(console);
        expectFreshUpgrade(ending);
        violations += failedChecks() > before;
        ++points;
    }
    EXPECT_EQ(refusals, 0);
    std::printf("power lost %s: %llu points, %d refused, %d violations\n", GetParam().name.c_str(),
                static_cast<unsigned long long>(points), refusals, violations);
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
    std::printf(
        "interrupted recoveries %s: %llu crash points (%d after an upgrade that left a move to "
        "finish), %d refused, %d violations\n",
        GetParam().name.c_str(), static_cast<unsigned long long>(swept.points), swept.movesToFinish,
        refusals, swept.violations);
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
                    faulted == "系统安装路径不存在，无法进行系统升级！\n" ||
                    faulted.rfind("无法读写升级记录，不能够进行系统升级！\n", 0) == 0)
            << faulted;
        EXPECT_TRUE(newVersionInPlace() || oldVersionKept());
        expectPutRight(run());
        expectFreshUpgrade(ending);
    });
    std::printf(
        "failed recoveries %s: %llu faults, %d refused while the fault lasted, %d "
        "violations\n",
        GetParam().name.c_str(), static_cast<unsigned long long>(swept.points), refusals,
        swept.violations);
}

INSTANTIATE_TEST_SUITE_P(Run, InterruptedRun, testing::ValuesIn(sweptScenarios),
                         testing::PrintToStringParamName());
#endif

}  // namespace
