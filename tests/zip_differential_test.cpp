// The reader's walk of every generated fixture, against libzip's reading of it: the same members
// (decoded and stored names, methods, sizes, CRC-32s, data, encryption) and the same refusals,
// but where the reader refuses an archive by a rule of its own, which the table names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "zip_fixture.hpp"
#include "zip_oracle.hpp"

namespace {

TEST(ZipReaders, AgreeOnEveryFixture) {
    // The fixtures that libzip opens and the reader refuses, and why the reader's answer is the
    // sound one.
    const std::map<std::string, std::string> refusedByRule = {
        // A local header whose name isn't its entry's: the member's data would be read from
        // another member's place, or from a header that nothing names.
        {"local_name_mismatch.zip", "a local header without its entry's name"},
        // Two entries that name the same local header: one member's data twice.
        {"overlapping.zip", "a local header without its entry's name"},
        // A record that no comment reaches the file's end from, which no writer makes: unzip and
        // Python's zipfile refuse it too.
        {"record_beyond_any_comment.zip", "an end record that no comment reaches the end from"},
        // An overlong "/", which libzip's test of UTF-8 lets through: a separator that the
        // extraction rules would never see as one.
        {"utf8_overlong.zip", "strict UTF-8"},
    };
    std::size_t compared = 0;
    std::size_t refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(UPDATE_FIXTURES_DIR)) {
        if (entry.path().extension() != ".zip") continue;
        const std::string name = entry.path().filename().string();
        const testing_support::Comparison comparison =
            testing_support::compareReaders(entry.path().string());
        EXPECT_EQ(comparison.difference, "") << name;
        EXPECT_EQ(comparison.refusalTexts, "") << name;
        const auto rule = refusedByRule.find(name);
        EXPECT_EQ(comparison.refusedByRule, rule == refusedByRule.end() ? "" : rule->second)
            << name;
        ++compared;
        refused += !comparison.refusedByRule.empty();
    }
    EXPECT_GE(compared, 33u);  // as many as make_fixtures.py writes
    EXPECT_EQ(refused, refusedByRule.size());
}

}  // namespace
