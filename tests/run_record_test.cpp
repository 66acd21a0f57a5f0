// The runs' own record read back from its bytes: whatever a power cut, a full volume or another
// program leaves of them, the reading gives what the whole frames say and nothing more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/run_record.hpp"

namespace {
namespace record = update::record;
using platform::fs::FileIdentity;

const FileIdentity installation{7, 42};
const FileIdentity otherInstallation{7, 43};

/// A record as a run leaves it: a base in slot 0, then `frames` in the journal.
std::string recordOf(const std::vector<record::Frame>& frames,
                     const std::vector<record::Installation>& base = {}) {
    std::string bytes = *record::slot(base, 1);
    bytes.resize(2 * record::slotSize, '\0');
    for (const record::Frame& frame : frames) bytes += record::framed(frame, 1);
    return bytes;
}

/// The frames of an upgrade up to the first move of its swap.
std::vector<record::Frame> upToTheSwap() {
    return {record::begin(record::Purpose::upgrade, "00000000000000aa", installation, "/srv"),
            record::folder(record::Role::backup, {7, 100}),
            record::newVersion({"bin", "readme.txt"}),
            record::step(record::Step::stop),
            record::backup({"bin", "config.ini"}),
            record::step(record::Step::install)};
}

const record::Unfinished* unfinishedOf(const record::Contents& contents,
                                       const FileIdentity& identity) {
    for (const record::Installation& each : contents.installations)
        if (each.identity == identity && each.unfinished) return &*each.unfinished;
    return nullptr;
}

TEST(RunRecord, AWholeRecordSaysWhatTheRunDid) {
    const record::Contents contents = record::read(recordOf(upToTheSwap()));
    ASSERT_TRUE(contents.ofThisFormat);
    const record::Unfinished* run = unfinishedOf(contents, installation);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->tags, (std::vector<std::string>{"00000000000000aa"}));
    EXPECT_EQ(run->installationPath, "/srv");
    EXPECT_EQ(run->backup, (FileIdentity{7, 100}));
    EXPECT_EQ(run->newNames, (std::vector<std::string>{"bin", "readme.txt"}));
    EXPECT_EQ(run->oldNames, (std::vector<std::string>{"bin", "config.ini"}));
    EXPECT_TRUE(run->stopped && run->backupBegun && run->installBegun);
    EXPECT_FALSE(run->cleanUpBegun);
    EXPECT_EQ(contents.end, recordOf(upToTheSwap()).size());
}

// Each way in which the last frame can be left by a power cut or a failed write, and bytes that
// another program put after it: the record reads as it was before that frame.
TEST(RunRecord, ATornOrGarbledTailIsReadAsNothingMoreHavingHappened) {
    const std::vector<record::Frame> frames = upToTheSwap();
    const std::vector<record::Frame> before(frames.begin(), frames.end() - 1);
    const std::string whole = recordOf(upToTheSwap());
    const std::string intact = recordOf(before);
    const std::size_t last = whole.size() - intact.size();
    std::string flipped = whole;
    flipped[intact.size() + 9] ^= 0x01;
    std::string zeroed = whole;
    std::fill(zeroed.begin() + static_cast<long>(intact.size()), zeroed.end(), '\0');
    std::string sizeTooLarge = whole;
    sizeTooLarge[intact.size()] = '\x7f';
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut after its size", whole.substr(0, intact.size() + 4)},
        {"cut in its body", whole.substr(0, whole.size() - 1)},
        {"zero bytes in its place", zeroed},
        {"zero bytes after the frame before it", intact + std::string(last, '\0')},
        {"a byte of its body flipped", flipped},
        {"a size beyond the end", sizeTooLarge},
        {"a note appended", intact + "restored by hand\r\n"},
        {"the frame of an earlier base", intact + record::framed(frames.back(), 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const record::Contents contents = record::read(c.bytes);
        ASSERT_TRUE(contents.ofThisFormat);
        const record::Unfinished* run = unfinishedOf(contents, installation);
        ASSERT_NE(run, nullptr);
        EXPECT_TRUE(run->backupBegun);
        EXPECT_FALSE(run->installBegun);
        EXPECT_EQ(contents.end, intact.size());
    }
}

TEST(RunRecord, BytesOfNoRecordAreNotOfThisFormat) {
    std::string garbledSlot = recordOf({});
    garbledSlot[20] ^= 0x10;
    for (const std::string& bytes :
         {std::string(), std::string(2 * record::slotSize, '\0'), std::string("a lock file"),
          garbledSlot}) {
        const record::Contents contents = record::read(bytes);
        EXPECT_FALSE(contents.ofThisFormat);
        EXPECT_TRUE(contents.installations.empty());
    }
}

// A base is written to the slot that does not hold the present one: torn, it leaves the other
// slot and the journal after it, which the frames' checksums tie to that slot's base.
TEST(RunRecord, ATornBaseLeavesTheRecordAsBefore) {
    std::string bytes = recordOf(upToTheSwap());
    record::Installation done{otherInstallation, record::Ending::completed, "1.2",
                              {"data.update-moved-00000000000000aa"}, std::nullopt};
    const std::string next = *record::slot({done}, 2);
    bytes.replace(record::slotSize, next.size() / 2, next.substr(0, next.size() / 2));
    const record::Contents torn = record::read(bytes);
    EXPECT_EQ(torn.sequence, 1u);
    EXPECT_NE(unfinishedOf(torn, installation), nullptr);

    bytes.replace(record::slotSize, next.size(), next);
    const record::Contents compacted = record::read(bytes);
    EXPECT_EQ(compacted.sequence, 2u);
    EXPECT_EQ(compacted.slot, 1);
    ASSERT_EQ(compacted.installations.size(), 1u);
    EXPECT_EQ(compacted.installations[0].release, "1.2");
    EXPECT_EQ(compacted.installations[0].leftovers,
              (std::vector<std::string>{"data.update-moved-00000000000000aa"}));
    // The journal of the base before is no longer read.
    EXPECT_EQ(unfinishedOf(compacted, installation), nullptr);
}

// Frames follow the installation of the begin frame before them: another installation's run
// leaves this one's unfinished run as it was, and an ending closes only its own.
TEST(RunRecord, AnotherInstallationsRunChangesNothingOfThisOnes) {
    std::vector<record::Frame> frames = upToTheSwap();
    frames.push_back(
        record::begin(record::Purpose::upgrade, "00000000000000bb", otherInstallation, "/other"));
    frames.push_back(record::step(record::Step::stop));
    frames.push_back(record::end(record::Ending::completed, "2.0"));
    const record::Contents contents = record::read(recordOf(frames));
    const record::Unfinished* run = unfinishedOf(contents, installation);
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(run->installBegun);
    EXPECT_EQ(run->tags.size(), 1u);
    EXPECT_EQ(unfinishedOf(contents, otherInstallation), nullptr);

    // Its recovery adds its tag; a rollback after the clean-up began undoes that step.
    frames.push_back(
        record::begin(record::Purpose::recovery, "00000000000000cc", installation, "/srv"));
    frames.push_back(record::step(record::Step::cleanUp));
    frames.push_back(record::step(record::Step::rollBack));
    const record::Contents afterRecovery = record::read(recordOf(frames));
    const record::Unfinished* recovered = unfinishedOf(afterRecovery, installation);
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(recovered->tags,
              (std::vector<std::string>{"00000000000000aa", "00000000000000cc"}));
    EXPECT_FALSE(recovered->cleanUpBegun);
}

TEST(RunRecord, Crc32cIsCastagnolis) {
    // The check value of the CRC catalogue.
    EXPECT_EQ(record::crc32c("123456789"), 0xe3069283u);
}

}  // namespace
