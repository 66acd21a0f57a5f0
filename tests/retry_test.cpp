// The seam's retries of moves and removals that fail for a cause that passes by itself.
#include "platform/retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "folder_moves.hpp"
#include "scratch.hpp"
#include "waits.hpp"

namespace {
namespace fs = platform::fs;
namespace path = platform::path;
namespace fault = platform::fault;
namespace fsys = std::filesystem;
using platform::Status;
using testing_support::RecordedWaits;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;

#ifdef _WIN32
// ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED.
constexpr int passing[] = {32, 33, 5};
// ERROR_ALREADY_EXISTS, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL,
// ERROR_FILENAME_EXCED_RANGE.
constexpr int lasting[] = {183, 2, 3, 112, 206};
#else
constexpr int passing[] = {EBUSY};
constexpr int lasting[] = {EEXIST, ENOENT, ENOSPC, ENAMETOOLONG, EACCES};
#endif

const std::vector<long long> theWholeBudget = {50, 100, 200, 400, 800, 1600, 1850};

class RetryTest : public testing_support::ScratchTest {
  protected:
    void SetUp() override {
        writeFile(file("from/file.txt"), "moving");
        fsys::create_directory(file("to"));
    }

    Status moveTheFile() const {
        return testing_support::moveByHandle(at("from"), "file.txt", at("to"));
    }
};

TEST_F(RetryTest, APassingFailureIsTriedAgainWithDoublingWaitsForFiveSecondsThenReported) {
    for (const int code : passing) {
        const RecordedWaits recorded;
        fault::arm(1, code, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::Change));
        const Status moved = moveTheFile();
        fault::disarm();
        EXPECT_FALSE(moved.ok()) << code;
        EXPECT_EQ(recorded.waits(), theWholeBudget) << code;
        EXPECT_TRUE(fsys::exists(file("from/file.txt"))) << code;
    }
}

TEST_F(RetryTest, APassingFailureThatClearsLetsTheOperationGoOn) {
    for (const int code : passing) {
        const RecordedWaits recorded;
        fault::arm(1, code, fault::Effect::FailOnce, static_cast<unsigned>(fault::Kind::Change));
        ASSERT_TRUE(moveTheFile().ok()) << code;
        fault::disarm();
        EXPECT_EQ(recorded.waits(), std::vector<long long>{50}) << code;
        EXPECT_TRUE(fsys::exists(file("to/file.txt"))) << code;
        fsys::rename(file("to/file.txt"), file("from/file.txt"));
    }
}

TEST_F(RetryTest, AFailureThatCantPassIsReportedAtOnce) {
    for (const int code : lasting) {
        const RecordedWaits recorded;
        fault::arm(1, code, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::Change));
        const Status moved = moveTheFile();
        fault::disarm();
        EXPECT_FALSE(moved.ok()) << code;
        EXPECT_TRUE(recorded.waits().empty()) << code;
    }
}

TEST_F(RetryTest, EveryMoveAndRemovalRidesOutAPassingFailure) {
    const std::string root = scratch.path();
    const struct {
        const char* what;
        std::function<Status()> operation;
        Tree after;
    } cases[] = {
        {"move",
         [&] { return moveTheFile(); },
         {{"from/", ""}, {"to/", ""}, {"to/file.txt", "moving"}}},
        {"rename",
         [&] { return fs::renameFile(path::join(root, "from"), path::join(root, "moved")); },
         {{"moved/", ""}, {"moved/file.txt", "moving"}, {"to/", ""}}},
        {"remove a file",
         [&] { return fs::removeFile(scratch.path("from/file.txt")); },
         {{"from/", ""}, {"to/", ""}}},
        {"remove a tree", [&] { return testing_support::removeTree(scratch.path("from")); }, {{"to/", ""}}},
        {"prune upwards",
         [&] { return fs::pruneUpwards(scratch.path("to")); },
         {{"from/", ""}, {"from/file.txt", "moving"}}},
    };
    for (const auto& c : cases) {
        // Each retried operation in turn meets a failure that passes.
        for (std::uint64_t k = 1;; ++k) {
            for (const char* folder : {"from", "to", "moved"}) fsys::remove_all(file(folder));
            writeFile(file("from/file.txt"), "moving");
            fsys::create_directory(file("to"));
            const RecordedWaits recorded;
            fault::arm(k, passing[0], fault::Effect::FailOnce,
                       fault::allKinds | fault::onlyRetried);
            const Status done = c.operation();
            const std::uint64_t operations = fault::count();
            fault::disarm();
            EXPECT_TRUE(done.ok()) << c.what << ", failing " << k << ": " << done.failure().text;
            EXPECT_EQ(snapshot(scratch.root()), c.after) << c.what << ", failing " << k;
            if (k > operations) {
                EXPECT_TRUE(recorded.waits().empty()) << c.what;
                EXPECT_GT(k, 1u) << c.what << " has no retried operation";
                break;
            }
            EXPECT_EQ(recorded.waits(), std::vector<long long>{50}) << c.what << ", failing " << k;
        }
    }
}

TEST_F(RetryTest, PruningUpwardsWaitsOnlyForTheFolderAskedFor) {
    fsys::create_directories(file("a/b/c"));
    writeFile(file("a/kept.txt"), "keeps a in use");
    const RecordedWaits recorded;
    // The second change: the removal of "b", the climb's first step.
    fault::arm(2, passing[0], fault::Effect::Fail, static_cast<unsigned>(fault::Kind::Change));
    EXPECT_TRUE(fs::pruneUpwards(scratch.path("a/b/c")).ok());
    EXPECT_TRUE(recorded.waits().empty());
    EXPECT_TRUE(fsys::exists(file("a/b")));
    EXPECT_FALSE(fsys::exists(file("a/b/c")));
}

}  // namespace
