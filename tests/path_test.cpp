// The text of paths by the rules of both systems, whichever system the tests run on.
#include "platform/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {
namespace path = platform::path;
using path::Form;
using path::Style;

constexpr Style posix = Style::posix;
constexpr Style windows = Style::windows;

std::string named(Style style, std::string_view text) {
    return std::string(style == windows ? "windows " : "posix ").append(text);
}

TEST(PathTest, JoinPutsTheStylesSeparatorBetweenAndLeavesNothingOut) {
    EXPECT_EQ(path::join("/srv", "bin", posix), "/srv/bin");
    EXPECT_EQ(path::join(R"(D:\srv)", "bin", windows), R"(D:\srv\bin)");
    // A folder that ends in a separator keeps it: the run's texts show the folder as it was given.
    EXPECT_EQ(path::join(R"(D:\)", "bin", windows), R"(D:\\bin)");
    EXPECT_EQ(path::join("", "bin", posix), "/bin");
}

TEST(PathTest, SplitAtNameCutsBeforeTheLastNameAndKeepsARootsSeparator) {
    const struct {
        Style style;
        std::string_view path;
        std::string_view folder;
        std::string_view name;
    } cases[] = {
        {posix, "a/b/c", "a/b", "c"},
        {posix, "a//b//", "a", "b"},
        {posix, "a", "", "a"},
        {posix, "/a", "/", "a"},
        {posix, "//a/", "//", "a"},
        {posix, "/", "/", ""},
        {posix, "", "", ""},
        {posix, "C:/srv", "C:", "srv"},
        {posix, R"(a\b)", "", R"(a\b)"},
        {windows, R"(C:\srv\a)", R"(C:\srv)", "a"},
        {windows, R"(C:\srv/x\)", R"(C:\srv)", "x"},
        {windows, "C:/srv//x", "C:/srv", "x"},
        {windows, R"(C:\a)", R"(C:\)", "a"},
        {windows, R"(C:\)", R"(C:\)", ""},
        {windows, "C:a", "C:", "a"},
        {windows, R"(C:a\b)", "C:a", "b"},
        {windows, R"(\a)", R"(\)", "a"},
        {windows, R"(\\server\share\a\b)", R"(\\server\share\a)", "b"},
        {windows, R"(\\server\share\a)", R"(\\server\share\)", "a"},
        {windows, R"(\\server\share)", R"(\\server\share)", ""},
        {windows, R"(\\?\C:\srv\a)", R"(\\?\C:\srv)", "a"},
        {windows, R"(\\?\C:\a)", R"(\\?\C:\)", "a"},
        {windows, R"(\\?\UNC\server\share\a)", R"(\\?\UNC\server\share\)", "a"},
        {windows, R"(\\.\pipe\x)", R"(\\.\pipe\)", "x"},
    };
    for (const auto& c : cases) {
        const path::NameSplit split = path::splitAtName(c.path, c.style);
        EXPECT_EQ(split.folder, c.folder) << named(c.style, c.path);
        EXPECT_EQ(split.name, c.name) << named(c.style, c.path);
    }
}

// The climb of pruneUpwards() and of makeFolders() goes by the text of the path, and never to a
// root, nor on Windows to a drive's name, which alone means that drive's current folder.
TEST(PathTest, EnclosingFolderStopsBelowARoot) {
    const struct {
        Style style;
        std::string_view path;
        std::optional<std::string> enclosing;
    } cases[] = {
        {posix, "a/b/c", "a/b"},
        {posix, "a//b//", "a"},
        {posix, "a/b/", "a"},
        {posix, "a", std::nullopt},
        {posix, "/a", std::nullopt},
        {posix, "//a/", std::nullopt},
        {posix, "", std::nullopt},
        {posix, "C:/srv", "C:"},
        {posix, R"(a\b)", std::nullopt},
        {windows, R"(C:\srv\a)", R"(C:\srv)"},
        {windows, R"(C:\srv)", std::nullopt},
        {windows, R"(C:\srv/x\)", R"(C:\srv)"},
        {windows, R"(C:a\b)", "C:a"},
        {windows, "C:a", std::nullopt},
        {windows, R"(\a)", std::nullopt},
        {windows, R"(\a\b)", R"(\a)"},
        {windows, R"(\\host\share\a\b)", R"(\\host\share\a)"},
        {windows, R"(\\host\share\a)", std::nullopt},
        {windows, R"(\\?\C:\srv\a)", R"(\\?\C:\srv)"},
        {windows, R"(\\?\C:\srv)", std::nullopt},
        {windows, R"(\\?\UNC\host\share\a)", std::nullopt},
        {windows, R"(\\?\unc\host\share\a)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path::enclosingFolder(c.path, c.style), c.enclosing) << named(c.style, c.path);
}

TEST(PathTest, WithNameKeepsTheTextBeforeTheLastName) {
    EXPECT_EQ(path::withName(R"(C:\srv\\old)", "new", windows), R"(C:\srv\\new)");
    EXPECT_EQ(path::withName(R"(C:\old)", "new", windows), R"(C:\new)");
    EXPECT_EQ(path::withName("old", "new", windows), "new");
    EXPECT_EQ(path::withName("/srv/old/", "new", posix), "/srv/new");
}

TEST(PathTest, FormTellsWhatAPathIsTakenFrom) {
    const struct {
        Style style;
        std::string_view path;
        Form form;
        std::string_view drive;
    } cases[] = {
        {posix, "/srv", Form::absolute, ""},
        {posix, "srv", Form::relative, ""},
        {posix, "C:/srv", Form::relative, ""},
        {posix, R"(\srv)", Form::relative, ""},
        {posix, "", Form::relative, ""},
        {windows, R"(C:\srv)", Form::absolute, "C:"},
        {windows, "c:/srv", Form::absolute, "c:"},
        {windows, "C:srv", Form::driveRelative, "C:"},
        {windows, "C:", Form::driveRelative, "C:"},
        {windows, R"(\srv)", Form::rootRelative, ""},
        {windows, "/srv", Form::rootRelative, ""},
        {windows, R"(\\server\share\x)", Form::absolute, ""},
        {windows, "//server/share", Form::absolute, ""},
        {windows, R"(\\?\C:\x)", Form::absolute, ""},
        {windows, R"(\\.\pipe\x)", Form::absolute, ""},
        {windows, "srv", Form::relative, ""},
        {windows, "1:srv", Form::relative, ""},
        {windows, "", Form::relative, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::formOf(c.path, c.style), c.form) << named(c.style, c.path);
        EXPECT_EQ(path::driveOf(c.path, c.style), c.drive) << named(c.style, c.path);
    }
}

// The folders a run records as it starts: it works in D:\work\here, and drive C's current folder
// is C:\cur.
TEST(PathTest, AbsoluteTakesAPathFromTheCurrentFolderThatItsFormNames) {
    const path::CurrentFolders onDrives{R"(D:\work\here)",
                                        {{"C:", R"(C:\cur)"}, {"d:", R"(D:\work\here)"}}};
    const path::CurrentFolders onShare{R"(\\server\share\work)", {}};
    const path::CurrentFolders onPosix{"/work/here", {}};
    const struct {
        Style style;
        const path::CurrentFolders& current;
        std::string_view path;
        std::string_view absolute;
    } cases[] = {
        {windows, onDrives, R"(srv\x)", R"(D:\work\here\srv\x)"},
        {windows, onDrives, R"(..\up)", R"(D:\work\here\..\up)"},
        {windows, onDrives, "", R"(D:\work\here\)"},
        {windows, onDrives, R"(\rooted)", R"(D:\rooted)"},
        {windows, onDrives, "C:srv", R"(C:\cur\srv)"},
        {windows, onDrives, "c:srv", R"(C:\cur\srv)"},
        {windows, onDrives, "C:", R"(C:\cur\)"},
        {windows, onDrives, "D:srv", R"(D:\work\here\srv)"},
        {windows, onDrives, "E:srv", R"(E:\srv)"},
        {windows, onDrives, R"(E:\srv)", R"(E:\srv)"},
        {windows, onDrives, R"(\\other\share\x)", R"(\\other\share\x)"},
        {windows, onDrives, R"(\\?\C:\x)", R"(\\?\C:\x)"},
        {windows, onShare, R"(\rooted)", R"(\\server\share\rooted)"},
        {windows, onShare, "srv", R"(\\server\share\work\srv)"},
        {posix, onPosix, "srv/x", "/work/here/srv/x"},
        {posix, onPosix, "C:srv", "/work/here/C:srv"},
        {posix, onPosix, "/srv", "/srv"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path::absolute(c.path, c.current, c.style), c.absolute) << named(c.style, c.path);
}

TEST(PathTest, NormalFormResolvesDotsAndCollapsesSeparatorsBelowTheRoot) {
    const struct {
        Style style;
        std::string_view path;
        std::string_view normal;
    } cases[] = {
        {windows, R"(C:\a\b)", R"(C:\a\b)"},
        {windows, "C:/a/b/", R"(C:\a\b)"},
        {windows, R"(c:\a\.\b\..\c)", R"(c:\a\c)"},
        {windows, R"(C:\..\..\a)", R"(C:\a)"},
        {windows, R"(C:\\a//\b)", R"(C:\a\b)"},
        {windows, R"(C:\)", R"(C:\)"},
        {windows, R"(C:\a\..)", R"(C:\)"},
        {windows, R"(C:\a.\b \...)", R"(C:\a.\b \...)"},
        {windows, R"(\\server\share\a\..\b)", R"(\\server\share\b)"},
        {windows, R"(\\server\share\..)", R"(\\server\share\)"},
        {windows, R"(\\server\share)", R"(\\server\share\)"},
        {posix, "/a/./b/../c", "/a/c"},
        {posix, "/../x", "/x"},
        {posix, "//a//b/", "/a/b"},
        {posix, "/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path::normalForm(c.path, c.style), c.normal) << named(c.style, c.path);
}

// Letter case is the caller's to fold: the Windows seam compares the keys of fs::nameKey().
TEST(PathTest, BelowOrSameNeedsTheFoldersWholeTextThenASeparatorOrTheEnd) {
    const struct {
        Style style;
        std::string_view path;
        std::string_view folder;
        bool below;
    } cases[] = {
        {posix, "/srv/a", "/srv", true},
        {posix, "/srv", "/srv", true},
        {posix, "/srv/", "/srv", true},
        {posix, "/srv/a", "/srv//", true},
        {posix, "/srv2", "/srv", false},
        {posix, "/sr", "/srv", false},
        {posix, "/srv", "/srv/a", false},
        {posix, "/x", "/", true},
        {posix, R"(/srv\a)", "/srv", false},
        {windows, R"(C:\srv\a)", R"(C:\srv)", true},
        {windows, "C:/srv/a", R"(C:\srv)", false},
        {windows, R"(C:\srv/a)", R"(C:\srv)", true},
        {windows, R"(C:\srv2)", R"(C:\srv)", false},
        {windows, R"(C:\x)", R"(C:\)", true},
        {windows, "C:x", R"(C:\)", false},
        {windows, R"(\\?\C:\srv\a\b)", R"(\\?\C:\srv\a)", true},
        {windows, R"(\\?\C:\SRV\a)", R"(\\?\C:\srv)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::isBelowOrSame(c.path, c.folder, c.style), c.below)
            << named(c.style, c.path) << " below " << c.folder;
    }
}

}  // namespace
