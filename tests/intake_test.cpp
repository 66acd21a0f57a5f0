// The package intake: memory that runs out while the package is read, and the intake's last step,
// the new version settling while the server still runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

#include "allocation_limit.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"
#include "update/phases.hpp"
#include "waits.hpp"
#include "zip_fixture.hpp"
#include "zip_maker.hpp"

namespace {
using testing_support::failingCode;
using testing_support::passingCode;
namespace fault = platform::fault;
namespace fs = platform::fs;
namespace fsys = std::filesystem;
using testing_support::HostileArchive;
using testing_support::makeZip;
using testing_support::Member;
using testing_support::RecordedWaits;
using testing_support::Scratch;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;

constexpr unsigned renames = static_cast<unsigned>(fault::Kind::Change) | fault::onlyRetried;

class SettleTest : public testing::Test {
  protected:
    SettleTest() {
        folders.currentVersionPath = scratch.path("srv");
        folders.backupsPath = scratch.path("srv_old");
        folders.extractPath = scratch.path("srv_extract");
        writeFile(scratch.root() / "srv_extract" / "bin" / "server.dll", "new dll");
        writeFile(scratch.root() / "srv_extract" / "config.ini", "new config");
        settings.newVersionSettleLimit = 3 * platform::retry::policy().budget;
        fsys::create_directories(scratch.root() / "srv_old");
    }
    ~SettleTest() override {
        fault::observe({});
        fault::disarm();
    }

    bool settle() {
        auto log = update::UpdateLog::open(update::logging_config(folders.backupsPath));
        EXPECT_TRUE(log.ok());
        return update::settleNewVersion(folders, settings, testing_support::testParts, log.value());
    }
    std::vector<std::string> logged() const {
        return update::logMessages(
            update::logging_config(folders.backupsPath),
            testing_support::readFile(scratch.root() / "srv_old" / "update.log"));
    }
    long long waited(const RecordedWaits& recorded) const {
        return std::accumulate(recorded.waits().begin(), recorded.waits().end(), 0LL);
    }

    Scratch scratch;
    update::RunFolders folders;
    update::RunSettings settings;
    const Tree unpacked = {
        {"bin/", ""}, {"bin/server.dll", "new dll"}, {"config.ini", "new config"}};
};

// A scanner that holds a fresh file for a moment: the rename is tried again until it passes, and
// every entry keeps its name.
TEST_F(SettleTest, AnEntryHeldForAMomentIsWaitedFor) {
    const RecordedWaits recorded;
    fault::arm(1, passingCode, fault::Effect::Fail, renames);
    EXPECT_TRUE(settle());
    EXPECT_EQ(waited(recorded), platform::retry::policy().budget.count());
    EXPECT_EQ(snapshot(scratch.root() / "srv_extract"), unpacked);
    EXPECT_TRUE(logged().empty());
}

// A holder that outlasts the limit, and a rename that fails for another cause: the run goes on
// as it would have, with every entry in place.
TEST_F(SettleTest, AHolderPastTheLimitOrAnotherFailureLetsTheRunGoOn) {
    for (const int code : {passingCode, failingCode}) {
        const RecordedWaits recorded;
        // Every rename fails, as under a holder that never lets go.
        fault::observe([code] { fault::arm(1, code, fault::Effect::Fail, renames); });
        EXPECT_TRUE(settle()) << code;
        fault::observe({});
        fault::disarm();
        // Two entries, each waited for to the limit while the cause may pass.
        EXPECT_EQ(waited(recorded),
                  code == passingCode ? settings.newVersionSettleLimit.count() * 2 : 0)
            << code;
        EXPECT_EQ(snapshot(scratch.root() / "srv_extract"), unpacked) << code;
        EXPECT_TRUE(logged().empty()) << code;
    }
}

// An entry renamed away that can't get its name back: the failure is logged and the run ends
// before the server is stopped; the entry stays, under the name beside it.
TEST_F(SettleTest, AnEntryThatCantGetItsNameBackEndsTheRun) {
    const RecordedWaits recorded;
    fault::arm(2, failingCode, fault::Effect::Fail, renames);
    EXPECT_FALSE(settle());
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("rename ", 0), 0u) << lines[0];
    EXPECT_EQ(snapshot(scratch.root() / "srv_extract").size(), unpacked.size());
}

// Memory that runs out while an archive is read or its extraction planned is that archive's
// failure, reported like any other, never an exception that ends the run.
TEST_P(HostileArchive, MemoryThatRunsOutFailsTheArchive) {
    std::vector<Member> members;
    for (int i = 0; i < 3000; ++i) members.push_back({"m/" + std::to_string(i), "x"});
    makeZip(scratch.path("package.zip"), members);
    ASSERT_TRUE(fs::makeFolder(scratch.path("out")).ok());
    platform::Status unpacked;
    {
        const testing_support::AllocationLimit limit(64 * 1024);
        unpacked = update::extractPackage(scratch.path("package.zip"), extraction(), scratch.path(),
                                          GetParam())
                       .status();
    }
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.failure().code, std::errc::not_enough_memory);
    EXPECT_EQ(unpacked.failure().text,
              "unpack \"" + scratch.path("package.zip") + "\": out of memory");
    const platform::Status again = update::extractPackage(scratch.path("package.zip"), extraction(),
                                                          scratch.path(), GetParam())
                                       .status();
    ASSERT_TRUE(again.ok()) << again.failure().text;
    EXPECT_EQ(fs::listFolder(fs::join(extraction(), "m")).value().size(), 3000u);
}

}  // namespace
