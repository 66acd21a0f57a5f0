#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The text of paths, by the rules of one system or the other, without asking the OS anything:
// what separates names, where a path's root ends, how a path is joined, cut at its last name,
// made absolute against current folders and told to lie below a folder. The seam's files call
// it for their own system (native); the tests call it for both.
namespace platform::path {

/// Whose rules a path's text follows. posix: "/" separates names, and a path is absolute when it
/// starts with one. windows: "\" and "/" both separate; a path may start with a drive ("C:"), a
/// share ("\\server\share") or a prefix of the long or device form ("\\?\", "\\.\").
enum class Style { posix, windows };

#ifdef _WIN32
inline constexpr Style native = Style::windows;
#else
inline constexpr Style native = Style::posix;
#endif

/// The separator with which paths are joined: "\" on Windows, as the system's own texts show.
constexpr char separator(Style style = native) { return style == Style::windows ? '\\' : '/'; }

/// The characters that end a path's names.
constexpr std::string_view separators(Style style = native) {
    return style == Style::windows ? "\\/" : "/";
}

/// folder + separator + name, a plain join of text: nothing is left out, even where `folder`
/// ends in a separator.
std::string join(std::string_view folder, std::string_view name, Style style = native);

/// A path cut at its last name (separators after the name left out). The folder is the text
/// before the name, without the separators at the cut unless they end a root ("/", "\", "C:\",
/// "\\server\share\", "\\?\C:\"); it is empty for a name alone ("a"), and "C:" for "C:a". A root
/// alone has no name, and the empty path neither.
struct NameSplit {
    std::string_view folder;
    std::string_view name;
};
NameSplit splitAtName(std::string_view path, Style style = native);

/// The enclosing folder by the text of `path`: splitAtName()'s folder, or nothing where that is
/// no more than the path's root: for a path without a separator ("a", "C:a") and one right below
/// a root ("/x", "\x", "C:\x", "\\server\share\x", "\\?\C:\x").
std::optional<std::string> enclosingFolder(std::string_view path, Style style = native);

/// `path` with its last name replaced by `name`: the text before the last name kept as it stands.
std::string withName(std::string_view path, std::string_view name, Style style = native);

/// What a path is taken from.
enum class Form {
    absolute,       // "/x"; "C:\x", "\\server\share\x", "\\?\C:\x", "\\.\pipe\x"
    driveRelative,  // "C:x", "C:": from the current folder of drive C
    rootRelative,   // "\x": from the root of the current folder's drive or share
    relative,       // "x", "": from the current folder
};
Form formOf(std::string_view path, Style style = native);

/// The drive whose name `path` starts with ("C:"), empty where it starts with none: always on
/// POSIX, and for the long and device forms.
std::string_view driveOf(std::string_view path, Style style = native);

/// The current folders that paths which are not absolute are taken from: the working folder, and
/// the current folder of each drive known, which Windows keeps for each drive.
struct CurrentFolders {
    std::string working;
    std::vector<std::pair<std::string, std::string>> drives;  // "C:" and its current folder

    /// The current folder of `drive` ("C:", "c:"), or nothing where none is known.
    const std::string* folderOfDrive(std::string_view drive) const;
};

/// `path` made absolute by its text, the way Windows takes it: a relative path from the working
/// folder, a root-relative one from the root of the working folder (its drive, or its
/// "\\server\share"), a drive-relative one from that drive's current folder (its root where
/// none is known); an absolute path as it stands. Nothing else in the text changes.
std::string absolute(std::string_view path, const CurrentFolders& current, Style style = native);

/// The normal form of an absolute path: its root as it stands, then its names, each after one
/// separator of the style's, "." left out and ".." taking away the name before it (never the
/// root). A root alone ends in a separator ("C:\", "\\server\share\", "/").
std::string normalForm(std::string_view path, Style style = native);

/// Whether `path` is `folder` or lies below it, by the text: `folder`'s text, its separators at
/// the end aside, then the end or a separator. The texts are compared as they stand; where the
/// file system folds letter case, give the keys under which it compares them (fs::nameKey()).
bool isBelowOrSame(std::string_view path, std::string_view folder, Style style = native);

}  // namespace platform::path
