// The package intake: memory that runs out while the package is read, the room check before the
// first member is written, and the intake's last step, the new version settling while the server
// still runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <numeric>

#include "allocation_limit.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "scratch.hpp"
#include "status_assertions.hpp"
#include "update/phases.hpp"
#include "waits.hpp"
#include "zip_fixture.hpp"
#include "zip_maker.hpp"

namespace {
using testing_support::failingCode;
using testing_support::passingCode;
namespace fault = platform::fault;
namespace fs = platform::fs;
namespace path = platform::path;
namespace fsys = std::filesystem;
using testing_support::extractPackageAt;
using testing_support::HostileArchive;
using testing_support::makeZip;
using testing_support::Member;
using testing_support::RecordedWaits;
using testing_support::Scratch;
using testing_support::snapshot;
using testing_support::succeeded;
using testing_support::Tree;
using testing_support::writeFile;

constexpr unsigned renames = static_cast<unsigned>(fault::Kind::Change) | fault::onlyRetried;

class SettleTest : public testing_support::ScratchTest {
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

    bool settle() {
        auto log = update::UpdateLog::open(update::logging_config(folders.backupsPath));
        EXPECT_TRUE(log.ok());
        const auto extraction = fs::Folder::open(folders.extractPath);
        EXPECT_TRUE(extraction.ok());
        return update::settleNewVersion(extraction.value(), settings, testing_support::testParts,
                                        log.value());
    }
    std::vector<std::string> logged() const {
        return update::logMessages(
            update::logging_config(folders.backupsPath),
            testing_support::readFile(scratch.root() / "srv_old" / "update.log"));
    }
    long long waited(const RecordedWaits& recorded) const {
        return std::accumulate(recorded.waits().begin(), recorded.waits().end(), 0LL);
    }
    /// The extraction folder's names in the order that the settling meets them.
    std::vector<std::string> snapshotNames() const {
        return fs::Folder::open(folders.extractPath).value().list().value();
    }
    /// The start of the line that says what the settling waits for: the rename of `name` that
    /// met a holder.
    std::string waitLine(const std::string& name) const {
        const std::string entry = path::join(folders.extractPath, name);
        return "rename " + platform::quoted(entry) + " to " +
               platform::quoted(entry + ".update-settling-" + testing_support::testParts.tag()) +
               ": ";
    }

    update::RunFolders folders;
    update::RunSettings settings;
    const Tree unpacked = {
        {"bin/", ""}, {"bin/server.dll", "new dll"}, {"config.ini", "new config"}};
};

// A scanner that holds each fresh file for a moment: the first rename of each entry meets it and
// says what it waits for, the rename is tried again until it passes, and every entry keeps its
// name.
TEST_F(SettleTest, AnEntryHeldForAMomentIsWaitedFor) {
    const RecordedWaits recorded;
    fault::observe([] { fault::arm(1, passingCode, fault::Effect::FailOnce, renames); });
    EXPECT_TRUE(settle());
    fault::observe({});
    fault::disarm();
    EXPECT_GT(waited(recorded), 0);
    EXPECT_EQ(snapshot(scratch.root() / "srv_extract"), unpacked);
    const std::vector<std::string> lines = logged();
    const std::vector<std::string> names = snapshotNames();
    ASSERT_EQ(lines.size(), names.size());
    const std::string limit = std::to_string(settings.newVersionSettleLimit.count() / 1000);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(waitLine(names[i]))) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("; waiting for it to be let go, up to " + limit +
                                       " s in all") ||
                    i > 0)
            << lines[i];
    }
}

// A holder that outlasts the limit, and a rename that fails for another cause: the run goes on
// as it would have, with every entry in place. The limit is for all the entries together.
TEST_F(SettleTest, AHolderPastTheLimitOrAnotherFailureLetsTheRunGoOn) {
    for (const int code : {passingCode, failingCode}) {
        const RecordedWaits recorded;
        const std::size_t linesBefore = logged().size();
        // Every rename fails, as under a holder that never lets go.
        fault::observe([code] { fault::arm(1, code, fault::Effect::Fail, renames); });
        EXPECT_TRUE(settle()) << code;
        fault::observe({});
        fault::disarm();
        EXPECT_EQ(waited(recorded), code == passingCode ? settings.newVersionSettleLimit.count() : 0)
            << code;
        EXPECT_EQ(snapshot(scratch.root() / "srv_extract"), unpacked) << code;
        // Only the first entry is waited for; the limit is spent when the second meets its holder.
        EXPECT_EQ(logged().size() - linesBefore, code == passingCode ? 1u : 0u) << code;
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
        unpacked =
            extractPackageAt(scratch.path("package.zip"), extraction(), scratch.path(), GetParam())
                .status();
    }
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.failure().code, std::errc::not_enough_memory);
    EXPECT_EQ(unpacked.failure().text,
              "unpack \"" + scratch.path("package.zip") + "\": out of memory");
    const platform::Status again =
        extractPackageAt(scratch.path("package.zip"), extraction(), scratch.path(), GetParam())
            .status();
    ASSERT_TRUE(again.ok()) << again.failure().text;
    EXPECT_EQ(fs::listFolder(path::join(extraction(), "m")).value().size(), 3000u);
}

constexpr std::uint64_t unit = 4096;  // a volume's allocation unit

// The room check's decision, the room of each volume given: what the package's members take on
// the extraction folder's volume, and, with the installation on a volume of its own, what its
// copies take on the backup folder's.
TEST(RoomShortage, WhatEachVolumeTakesAgainstItsRoom) {
    const auto on = [](const std::string& path, std::uint64_t volume, std::uint64_t free,
                       std::uint64_t allocation = unit, const std::string& mountedAt = "") {
        return update::MeasuredFolder{path, volume, {free, allocation, mountedAt}};
    };
    const std::vector<std::uint64_t> tiny(1000, 1);
    // Two files of a unit's size and less, a folder, an empty file: four units.
    const std::vector<std::uint64_t> package = {unit, unit - 1, 0, 0};
    const std::vector<std::uint64_t> installation = {2 * unit + 1, 0};
    const std::string unpacking = " to unpack the package";
    const std::string copying = " to copy the installation into \"/v/srv_old\"";
    const struct {
        const char* what;
        update::RoomNeeded needed;
        std::string refusal;  // empty: everything fits
    } cases[] = {
        {"a package that just fits", {on("/v/srv_extract", 1, 4 * unit), package, {}, {}}, ""},
        {"a byte short",
         {on("/v/srv_extract", 1, 4 * unit - 1), package, {}, {}},
         "too little room on the volume of \"/v/srv_extract\": 16384 bytes needed" + unpacking +
             ", 16383 bytes free"},
        {"many tiny files, a unit each",
         {on("/v/srv_extract", 1, 1 << 20), tiny, {}, {}},
         "too little room on the volume of \"/v/srv_extract\": 4096000 bytes needed" + unpacking +
             ", 1048576 bytes free"},
        {"sizes that no volume holds",
         {on("/v/srv_extract", 1, UINT64_MAX - 1), {UINT64_MAX, 1}, {}, {}},
         "too little room on the volume of \"/v/srv_extract\": 18446744073709551615 bytes needed" +
             unpacking + ", 18446744073709551614 bytes free"},
        {"a volume that Windows names, of 64 KiB units",
         {on("D:\\srv_extract", 1, 3 * 65536, 65536, "D:\\"), package, {}, {}},
         "too little room on the volume \"D:\\\" of \"D:\\srv_extract\": 262144 bytes needed" +
             unpacking + ", 196608 bytes free"},
        {"the installation's copies beside the extraction folder, which both fit",
         {on("/v/srv_extract", 1, 8 * unit), package, on("/v/srv_old", 1, 8 * unit), installation},
         ""},
        {"the installation's copies beside the extraction folder, the package alone fitting",
         {on("/v/srv_extract", 1, 8 * unit - 1), package, on("/v/srv_old", 1, 8 * unit - 1),
          installation},
         "too little room on the volume of \"/v/srv_extract\": 32768 bytes needed, 16384" +
             unpacking + " and 16384" + copying + ", 32767 bytes free"},
        {"the copies on a volume of their own, which lacks room",
         {on("/v/srv_extract", 1, 4 * unit), package, on("/v/srv_old", 2, 4 * unit - 1),
          installation},
         "too little room on the volume of \"/v/srv_old\": 16384 bytes needed" + copying +
             ", 16383 bytes free"},
        {"the copies on a volume of their own with room, the package short",
         {on("/v/srv_extract", 1, 4 * unit - 1), package, on("/v/srv_old", 2, 1 << 20),
          installation},
         "too little room on the volume of \"/v/srv_extract\": 16384 bytes needed" + unpacking +
             ", 16383 bytes free"},
    };
    for (const auto& c : cases) {
        const std::optional<platform::Failure> refusal = update::roomShortage(c.needed);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refusal) << c.what << ": " << refusal->text;
            continue;
        }
        ASSERT_TRUE(refusal) << c.what;
        EXPECT_EQ(refusal->code, std::errc::no_space_on_device) << c.what;
        EXPECT_EQ(refusal->text, c.refusal) << c.what;
    }
}

// What refuses the unpacking, asked once the extraction folder is made: it sees the members'
// sizes and the empty folder, nothing is written, and the folder goes again; a folder that can't
// go is said with the refusal.
TEST(BeforeUnpacking, ARefusalLeavesNoExtractionFolder) {
    const Scratch scratch;
    makeZip(scratch.path("package.zip"),
            {{"bin/", ""}, {"bin/server.dll", "new dll"}, {"config.ini", "new config"}});
    const std::string extraction = scratch.path("srv_extract");
    const platform::Failure refusal{std::errc::no_space_on_device, "too little room"};
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> found;
    const update::BeforeUnpacking refuse = [&](const archive::zip::Archive& archive,
                                               const fs::Folder& folder) -> platform::Status {
        sizes.clear();
        for (std::size_t index = 0; index < archive.memberNames().size(); ++index)
            sizes.push_back(archive.memberSize(index));
        EXPECT_EQ(folder.path(), extraction);
        found = folder.list().value();
        return refusal;
    };
    const unsigned changes = static_cast<unsigned>(fault::Kind::Change);
    fault::arm(0, 0, fault::Effect::Fail, changes);
    platform::Status unpacked =
        extractPackageAt(scratch.path("package.zip"), extraction, scratch.path(), 1, refuse)
            .status();
    const std::uint64_t operations = fault::count();
    fault::disarm();
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.failure().text, refusal.text);
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{0, 7, 10}));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(fsys::exists(extraction));

    // The last change is the removal's.
    fault::arm(operations, failingCode, fault::Effect::Fail, changes);
    unpacked = extractPackageAt(scratch.path("package.zip"), extraction, scratch.path(), 1, refuse)
                   .status();
    fault::disarm();
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.failure().code, refusal.code);
    EXPECT_EQ(unpacked.failure().text.rfind(
                  refusal.text + "; remove " + platform::quoted(extraction) + ": ", 0),
              0u)
        << unpacked.failure().text;
    EXPECT_EQ(snapshot(extraction), Tree{});
    EXPECT_TRUE(fsys::is_directory(extraction));
}

}  // namespace
