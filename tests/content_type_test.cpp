#include "archive/content_type.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "scratch.hpp"

namespace {

using archive::detectContentType;
using testing_support::Scratch;
using testing_support::writeFile;

TEST(ContentType, NamesArchivesByTheirLeadingBytes) {
    struct Case {
        const char* label;
        std::string contents;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"zip", std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "rest", "zip"},
        {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "zip"},
        {"spanned zip", std::string("PK\x07\x08PK\x03\x04", 8), "zip"},
        {"rar4", std::string("Rar!\x1A\x07\x00\xCF", 8) + "rest", "rar"},
        {"rar5", std::string("Rar!\x1A\x07\x01\x00", 8), "rar"},
        {"rar of an unknown version", std::string("Rar!\x1A\x07\x02\x00", 8), std::nullopt},
        {"text", "PK is how this text starts\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"short file", "PK\x03", std::nullopt},
        {"short rar", "Rar!\x1A\x07", std::nullopt},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        const std::string path = scratch.path(c.label);
        writeFile(scratch.root() / c.label, c.contents);
        const auto type = detectContentType(path);
        ASSERT_TRUE(type.ok()) << c.label << ": " << type.failure().text;
        EXPECT_EQ(type.value(), c.type) << c.label;
    }
}

TEST(ContentType, FailsForWhatCannotBeRead) {
    Scratch scratch;
    std::filesystem::create_directories(scratch.root() / "folder.zip");
#ifdef _WIN32
    constexpr int accessDenied = 5;  // ERROR_ACCESS_DENIED
#else
    constexpr int accessDenied = EACCES;
#endif
    struct Case {
        const char* label;
        std::string path;
        std::errc code;
        bool injected;
        const char* operation;  // the step that fails, as the failure's text names it
    };
    const Case cases[] = {
#ifdef _WIN32
        {"folder", scratch.path("folder.zip"), std::errc::permission_denied, false, "open"},
#else
        {"folder", scratch.path("folder.zip"), std::errc::is_a_directory, false, "read"},
#endif
        {"missing file", scratch.path("missing.zip"), std::errc::no_such_file_or_directory, false,
         "open"},
        {"failed open", scratch.path("readable.zip"), std::errc::permission_denied, true, "open"},
    };
    writeFile(scratch.root() / "readable.zip", "PK\x03\x04");
    for (const Case& c : cases) {
        if (c.injected) {
            platform::fault::arm(1, accessDenied, platform::fault::Effect::Fail,
                                 static_cast<unsigned>(platform::fault::Kind::Inspect));
        }
        const auto type = detectContentType(c.path);
        platform::fault::disarm();
        ASSERT_FALSE(type.ok()) << c.label;
        EXPECT_EQ(type.failure().code, c.code) << type.failure().text;
        const std::string prefix = std::string(c.operation) + " \"" + c.path + "\": ";
        EXPECT_EQ(type.failure().text.compare(0, prefix.size(), prefix), 0) << type.failure().text;
        EXPECT_GT(type.failure().text.size(), prefix.size()) << c.label;
    }
}

}  // namespace
