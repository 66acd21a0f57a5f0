// The console of the Windows seam: lines on standard output; run under Wine or on Windows.
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text_win32.hpp"
#include "scratch.hpp"

namespace {
namespace fsys = std::filesystem;
using platform::widenPath;
using testing_support::readFile;

/// Standard output sent to a file for the test's duration.
class ConsoleWin32Test : public testing_support::ScratchTest {
  protected:
    void SetUp() override {
        output_ = CreateFileW(widenPath(at("stdout")).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(output_, INVALID_HANDLE_VALUE);
        previous_ = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, output_);
    }
    void TearDown() override {
        SetStdHandle(STD_OUTPUT_HANDLE, previous_);
        CloseHandle(output_);
        ScratchTest::TearDown();
    }

    HANDLE output_ = INVALID_HANDLE_VALUE;
    HANDLE previous_ = INVALID_HANDLE_VALUE;
};

TEST_F(ConsoleWin32Test, ARedirectedLineIsUtf8WithCrLf) {
    platform::printLine("升级 done");
    platform::printLine("");
    EXPECT_EQ(readFile(scratch.root() / "stdout"), "升级 done\r\n\r\n");
}

}  // namespace
