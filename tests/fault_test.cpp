#include "platform/fault.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/fs.hpp"
#include "scratch.hpp"

namespace {
namespace fault = platform::fault;
using fault::Kind;

#ifdef _WIN32
constexpr int diskFull = 112;  // ERROR_DISK_FULL
#else
constexpr int diskFull = ENOSPC;
#endif

using FaultTest = testing_support::ScratchTest;

TEST_F(FaultTest, CountsTheOperationsOfTheArmedKindsOnly) {
    const struct {
        unsigned kinds;
        std::uint64_t counted;
    } cases[] = {
        {fault::allKinds, 4},
        {static_cast<unsigned>(Kind::Change), 2},
        {static_cast<unsigned>(Kind::Inspect) | static_cast<unsigned>(Kind::Log), 2},
    };
    for (const auto& c : cases) {
        fault::arm(0, 0, fault::Effect::Fail, c.kinds);
        for (const Kind kind : {Kind::Change, Kind::Inspect, Kind::Change, Kind::Log}) {
            EXPECT_EQ(fault::hit(kind), std::nullopt);
        }
        EXPECT_EQ(fault::count(), c.counted) << "kinds " << c.kinds;
    }
}

TEST_F(FaultTest, FailsOnlyTheKthOperationOfTheArmedKinds) {
    fault::arm(3, 42, fault::Effect::Fail,
               static_cast<unsigned>(Kind::Change) | static_cast<unsigned>(Kind::Log));
    const struct {
        Kind kind;
        std::optional<int> code;
    } steps[] = {
        {Kind::Change, std::nullopt}, {Kind::Inspect, std::nullopt},
        {Kind::Log, std::nullopt},    {Kind::Inspect, std::nullopt},
        {Kind::Change, 42},           {Kind::Change, std::nullopt},
    };
    for (const auto& step : steps) EXPECT_EQ(fault::hit(step.kind), step.code);
    EXPECT_EQ(fault::count(), 4u);
}

TEST_F(FaultTest, DisarmStopsTheFailureAndRestartsTheCount) {
    fault::arm(2, 42);
    EXPECT_EQ(fault::hit(Kind::Inspect), std::nullopt);
    fault::disarm();
    EXPECT_EQ(fault::count(), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fault::hit(Kind::Change), std::nullopt);
    EXPECT_EQ(fault::count(), 3u);
}

TEST_F(FaultTest, ALastingFaultFailsEveryRetryAndAPassingOneOnlyTheFirstAttempt) {
    const struct {
        fault::Effect effect;
        std::optional<int> retried;
    } cases[] = {{fault::Effect::Fail, 42}, {fault::Effect::FailOnce, std::nullopt}};
    for (const auto& c : cases) {
        fault::arm(2, 42, c.effect);
        EXPECT_EQ(fault::hitRetried(Kind::Change), std::nullopt);
        EXPECT_EQ(fault::again(std::nullopt), std::nullopt);
        const std::optional<int> injected = fault::hitRetried(Kind::Change);
        EXPECT_EQ(injected, 42);
        EXPECT_EQ(fault::again(injected), c.retried);
        EXPECT_EQ(fault::again(fault::again(injected)), c.retried);
        EXPECT_EQ(fault::count(), 2u) << "a retry is no operation of its own";
    }
}

TEST_F(FaultTest, OnlyRetriedCountsTheRetriedOperationsOfTheArmedKinds) {
    fault::arm(2, 42, fault::Effect::FailOnce,
               static_cast<unsigned>(Kind::Change) | fault::onlyRetried);
    EXPECT_EQ(fault::hit(Kind::Change), std::nullopt);
    EXPECT_EQ(fault::hitRetried(Kind::Inspect), std::nullopt);
    EXPECT_EQ(fault::hitRetried(Kind::Change), std::nullopt);
    EXPECT_EQ(fault::hit(Kind::Change), std::nullopt);
    EXPECT_EQ(fault::hitRetried(Kind::Change), 42);
    EXPECT_EQ(fault::count(), 2u);
}

TEST_F(FaultTest, TheObserverRunsBeforeEveryOperationRetriedOrNotWhateverIsArmed) {
    int observed = 0;
    fault::observe([&] { ++observed; });
    fault::arm(0, 0, fault::Effect::Fail, static_cast<unsigned>(Kind::Log) | fault::onlyRetried);
    static_cast<void>(fault::hit(Kind::Change));
    static_cast<void>(fault::hitRetried(Kind::Change));
    static_cast<void>(fault::hit(Kind::Inspect));
    static_cast<void>(fault::hitRetried(Kind::Log));
    static_cast<void>(fault::again(std::nullopt));
    EXPECT_EQ(observed, 4) << "a retry is no operation of its own";
    EXPECT_EQ(fault::count(), 1u);
}

// A removal is retried: the observer, acting as another process, makes the file it removes.
TEST_F(FaultTest, TheObserverActsBeforeTheFirstAttemptOfARemoval) {
    const std::string path = scratch.path("made meanwhile");
    int observed = 0;
    fault::observe([&] {
        if (observed++ == 0) testing_support::writeFile(testing_support::fromUtf8(path), "x");
    });
    const platform::Status removed = platform::fs::removeFile(path);
    fault::observe({});
    EXPECT_TRUE(removed.ok()) << removed.failure().text;
    EXPECT_EQ(observed, 1);
    EXPECT_FALSE(std::filesystem::exists(testing_support::fromUtf8(path)));
}

// On Windows a death test's child runs the test again in a process of its own: a fixture's
// scratch folder made there would stay behind.
TEST(FaultDeathTest, EndProcessEndsItWithStatus3) {
    EXPECT_EXIT(
        {
            fault::arm(2, 0, fault::Effect::EndProcess);
            static_cast<void>(fault::hit(Kind::Inspect));
            static_cast<void>(fault::hit(Kind::Change));
            std::exit(0);
        },
        testing::ExitedWithCode(3), "");
}

TEST_F(FaultTest, TheSeamFailsAsTheOsWouldWithTheInjectedCode) {
    namespace fs = platform::fs;
    fault::arm(2, diskFull, fault::Effect::Fail, static_cast<unsigned>(Kind::Change));
    EXPECT_TRUE(fs::makeFolder(scratch.path("first")).ok());
    EXPECT_TRUE(fs::exists(scratch.path("first")));
    const platform::Status second = fs::makeFolder(scratch.path("second"));
    EXPECT_TRUE(fs::makeFolder(scratch.path("third")).ok());

    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.failure().code, std::errc::no_space_on_device);
    EXPECT_NE(second.failure().text.find(scratch.path("second")), std::string::npos);
#ifndef _WIN32
    EXPECT_EQ(second.failure().text,
              "make folder \"" + scratch.path("second") + "\": " + std::strerror(ENOSPC));
#endif
    EXPECT_FALSE(fs::exists(scratch.path("second")));
    EXPECT_TRUE(fs::exists(scratch.path("third")));
}

}  // namespace
