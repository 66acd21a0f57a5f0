#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/package_release.hpp"

namespace {
using update::packageRelease;
using update::Version;

int order(const std::string& one, const std::string& other) {
    const std::optional<Version> first = Version::parse(one);
    const std::optional<Version> second = Version::parse(other);
    EXPECT_TRUE(first && second) << one << " or " << other << " is not read as a version";
    return first && second ? first->compare(*second) : 0;
}

TEST(Version, OrdersAsDottedNumbersWithSemanticVersioningPreReleases) {
    const struct {
        const char* lower;
        const char* higher;
    } ascending[] = {
        {"1.9", "1.10"},
        {"1.2.3", "1.2.4"},
        {"1.2", "1.2.0.1"},
        {"0.9.99", "1"},
        {"v1.2", "1.3"},
        {"99999999999999999999", "100000000000000000000"},  // beyond 64 bits
        {"1.0.0-alpha", "1.0.0"},
        // Semantic Versioning 2.0's own example, item 11.
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta", "1.0.0-beta.2"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"2.0-rc.1", "2.0"},
        {"1.0.0-1", "1.0.0-a"},  // numeric identifiers below the others
    };
    for (const auto& pair : ascending) {
        SCOPED_TRACE(std::string(pair.lower) + " < " + pair.higher);
        EXPECT_LT(order(pair.lower, pair.higher), 0);
        EXPECT_GT(order(pair.higher, pair.lower), 0);
    }
    const struct {
        const char* one;
        const char* other;
    } equal[] = {
        {"1.2", "1.2.0"}, {"v1.2", "1.2"}, {"01.2", "1.2"},  {"1.0-rc.01", "1.0-rc.1"},
        {"1", "1.0.0.0"}, {"1.2+build.5", "1.2"}, {"0", "0.0"},
    };
    for (const auto& pair : equal) {
        SCOPED_TRACE(std::string(pair.one) + " = " + pair.other);
        EXPECT_EQ(order(pair.one, pair.other), 0);
    }
}

TEST(Version, RefusesWhatIsNotOne) {
    for (const char* text : {"", "v", "V1.2", "1..2", "1.", ".1", "1.2a", "1.2-", "1.2-rc..1",
                             "1.2-rc_1", "1,2", " 1.2", "-1", "1.2.x", "vv1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Version::parse(text).has_value());
    }
}

TEST(PackageRelease, ReadsTheThreeFieldsOnceEachAmongOtherWords) {
    const auto release =
        packageRelease("timestamp:1767225600\tversion=2.4-rc.1 for product=nax channel=beta");
    ASSERT_TRUE(release.ok()) << release.failure().text;
    EXPECT_EQ(release.value().product, "nax");
    EXPECT_EQ(release.value().channel, "beta");
    EXPECT_EQ(release.value().version, "2.4-rc.1");
    const struct {
        const char* comment;
        const char* reason;
    } refused[] = {
        {"", "the trusted comment names no product (product=...)"},
        {"channel=beta version=1", "the trusted comment names no product (product=...)"},
        {"product=nax version=1", "the trusted comment names no channel (channel=...)"},
        {"product=nax channel=beta", "the trusted comment names no version (version=...)"},
        {"product=nax channel=beta version=1 version=1",
         "the trusted comment names the version twice"},
        {"product=nax product=other channel=beta version=1",
         "the trusted comment names the product twice"},
        {"products=nax channel=beta version=1",
         "the trusted comment names no product (product=...)"},
    };
    for (const auto& each : refused) {
        SCOPED_TRACE(each.comment);
        const auto read = packageRelease(each.comment);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.failure().text, each.reason);
    }
}

}  // namespace
