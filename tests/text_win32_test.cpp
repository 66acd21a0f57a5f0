// The text conversions of the Windows seam: UTF-8 and UTF-16, the paths given to Win32 calls and
// the system's descriptions of its error codes; run under Wine or on Windows.
#include "platform/text_win32.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/fs.hpp"
#include "scratch.hpp"

namespace {
namespace fs = platform::fs;
namespace fsys = std::filesystem;
using platform::errorText;
using platform::narrow;
using platform::widen;
using platform::widenPath;

TEST(TextTest, NarrowAndWidenRoundTripAnyUtf16) {
    const struct {
        std::wstring utf16;
        std::string utf8;
    } cases[] = {
        {L"", ""},
        {L"plain.txt", "plain.txt"},
        {L"\u5347\u7EA7 \u00E9", "升级 é"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::wstring{wchar_t(0xD800)}, "\xED\xA0\x80"},  // a lone high surrogate
        {std::wstring{L'a', wchar_t(0xDC01), L'b'},
         "a\xED\xB0\x81"
         "b"},
        {std::wstring{wchar_t(0xDFFF), wchar_t(0xDBFF)}, "\xED\xBF\xBF\xED\xAF\xBF"},
        {std::wstring{L'x', wchar_t(0xDBFF)}, "x\xED\xAF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow(c.utf16), c.utf8) << c.utf8;
        EXPECT_EQ(widen(c.utf8), c.utf16) << c.utf8;
    }
}

TEST(TextTest, WidenReplacesBytesThatStartNoSequence) {
    const struct {
        std::string utf8;
        std::wstring utf16;
    } cases[] = {
        {"a\xFF"
         "b",
         L"a\uFFFD"
         L"b"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // an overlong "/"
        {"\xE4\xB8", L"\uFFFD\uFFFD"},                      // cut short
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(widen(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
}

TEST(TextTest, ErrorTextIsTheSystemsDescriptionWithoutItsEnding) {
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DIR_NOT_EMPTY}) {
        const std::string text = errorText(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_NE(text.back(), ' ') << text;
    }
    EXPECT_EQ(platform::win32Failure("remove \"x\"", ERROR_SHARING_VIOLATION).text,
              "remove \"x\": " + errorText(ERROR_SHARING_VIOLATION));
}

class TextWidenPathTest : public testing_support::ScratchTest {
  protected:
    void SetUp() override {
        previous_ = currentFolder();
        ASSERT_TRUE(SetCurrentDirectoryW(scratch.root().c_str()));
        current_ = currentFolder();
    }
    void TearDown() override {
        platform::workFromCurrentFolder();
        SetCurrentDirectoryW(previous_.c_str());
        ScratchTest::TearDown();
    }

    static std::wstring currentFolder() {
        wchar_t buffer[MAX_PATH];
        const DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
        return std::wstring(buffer, length);
    }

    std::wstring previous_;
    std::wstring current_;
};

TEST_F(TextWidenPathTest, GivesTheLongFormOfTheAbsolutePath) {
    // The scratch folder, the current folder here, lies on a drive.
    ASSERT_EQ(current_[1], L':');
    const std::wstring drive = current_.substr(0, 2);
    const std::wstring parent = current_.substr(0, current_.find_last_of(L'\\'));
    const std::wstring here = L"\\\\?\\" + current_;
    const struct {
        std::string path;
        std::wstring wide;
    } cases[] = {
        {"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {"C:/a/b/", L"\\\\?\\C:\\a\\b"},
        {"C:\\", L"\\\\?\\C:\\"},
        {"C:\\a\\CON", L"\\\\?\\C:\\a\\CON"},
        {"C:\\升级\\x", L"\\\\?\\C:\\\u5347\u7EA7\\x"},
        {"\\\\server\\share\\a\\..\\b", L"\\\\?\\UNC\\server\\share\\b"},
        {"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\"},
        {"\\\\?\\C:\\a\\.\\b/", L"\\\\?\\C:\\a\\.\\b/"},
        {"\\\\.\\C:\\srv", L"\\\\?\\C:\\srv"},
        {"//./C:/a/./b/../c/", L"\\\\?\\C:\\a\\c"},
        {"\\\\.\\pipe\\x", L"\\\\?\\pipe\\x"},
        {"rel\\x", here + L"\\rel\\x"},
        {"x/CON", here + L"\\x\\CON"},
        {".", here},
        {"..\\up", L"\\\\?\\" + parent + L"\\up"},
        {"\\rooted\\x", L"\\\\?\\" + drive + L"\\rooted\\x"},
        {narrow(drive) + "rel", here + L"\\rel"},
        {"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(narrow(widenPath(c.path)), narrow(c.wide)) << c.path;
}

// The run works from the system folder, which it never moves, and its relative paths name what
// they named where it started: the folder, its drive's root and the drive's current folder.
TEST_F(TextWidenPathTest, RelativePathsKeepTheirFolderOnceTheRunWorksFromTheSystemFolder) {
    ASSERT_TRUE(fsys::create_directories(scratch.root() / "srv" / "bin"));
    const std::vector<std::string> relative = {
        "srv", "srv\\bin\\..", "..\\up", "\\rooted", narrow(current_.substr(0, 2)) + "srv", "."};
    std::vector<std::wstring> before;
    for (const std::string& path : relative) before.push_back(widenPath(path));

    ASSERT_TRUE(platform::workFromSystemFolder());
    EXPECT_EQ(currentFolder(), platform::systemFolder());
    for (std::size_t i = 0; i < relative.size(); ++i)
        EXPECT_EQ(narrow(widenPath(relative[i])), narrow(before[i])) << relative[i];
    EXPECT_TRUE(fs::isFolder("srv\\bin"));
}

}  // namespace
