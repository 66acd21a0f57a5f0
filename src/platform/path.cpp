#include "platform/path.hpp"

#include <algorithm>

namespace platform::path {
namespace {

bool isSeparator(char c, Style style) {
    return separators(style).find(c) != std::string_view::npos;
}

bool startsWithDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' && (path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z';
}

/// Where the name that starts at `from` ends: at the next separator, or at the end.
std::size_t nameEnd(std::string_view path, std::size_t from, Style style) {
    return std::min(path.find_first_of(separators(style), from), path.size());
}

/// Where "server\share", starting at `from`, ends.
std::size_t shareEnd(std::string_view path, std::size_t from) {
    const std::size_t server = nameEnd(path, from, Style::windows);
    return server == path.size() ? server : nameEnd(path, server + 1, Style::windows);
}

/// Whether `path` starts with the long form's prefix for a share, "\\?\UNC\".
bool isLongShare(std::string_view path) {
    return path.size() >= 8 && path[2] == '?' && isSeparator(path[3], Style::windows) &&
           (path[4] | 0x20) == 'u' && (path[5] | 0x20) == 'n' && (path[6] | 0x20) == 'c' &&
           isSeparator(path[7], Style::windows);
}

/// The length of the name of `path`'s root, the separator after it aside: "C:", "\\server\share",
/// "\\?\C:", "\\.\pipe", "\\?\UNC\server\share"; 0 for any other path.
std::size_t rootNameLength(std::string_view path, Style style) {
    if (style == Style::posix) return 0;
    if (startsWithDrive(path)) return 2;
    if (path.size() < 2 || !isSeparator(path[0], style) || !isSeparator(path[1], style)) return 0;
    // In the long and device forms ("\\?\C:", "\\.\pipe") the "?" or "." stands where a server's
    // name would, and the drive or the device where the share's.
    return shareEnd(path, isLongShare(path) ? 8 : 2);
}

/// The length of `path`'s root: its name and the separators after it.
std::size_t rootLength(std::string_view path, Style style) {
    const std::size_t name = rootNameLength(path, style);
    return std::min(path.find_first_not_of(separators(style), name), path.size());
}

/// Where splitAtName() cuts `path`: the root's end, the folder's end, and the last name's start
/// and end.
struct Cut {
    std::size_t root = 0;
    std::size_t folderEnd = 0;
    std::size_t nameStart = 0;
    std::size_t nameEnd = 0;
};

Cut cutAtName(std::string_view path, Style style) {
    Cut cut;
    cut.root = rootLength(path, style);
    const std::size_t last = path.find_last_not_of(separators(style));
    if (last == std::string_view::npos || last < cut.root) {
        cut.folderEnd = cut.nameStart = cut.nameEnd = cut.root;
        return cut;
    }
    cut.nameEnd = last + 1;
    const std::size_t before = path.find_last_of(separators(style), cut.nameEnd - 1);
    cut.nameStart = before == std::string_view::npos ? cut.root : before + 1;
    const std::size_t folderLast =
        cut.nameStart == 0 ? std::string_view::npos
                           : path.find_last_not_of(separators(style), cut.nameStart - 1);
    cut.folderEnd =
        folderLast == std::string_view::npos ? cut.root : std::max(cut.root, folderLast + 1);
    return cut;
}

}  // namespace

std::string join(std::string_view folder, std::string_view name, Style style) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder).append(1, separator(style)).append(name);
    return path;
}

NameSplit splitAtName(std::string_view path, Style style) {
    const Cut cut = cutAtName(path, style);
    return {path.substr(0, cut.folderEnd), path.substr(cut.nameStart, cut.nameEnd - cut.nameStart)};
}

std::optional<std::string> enclosingFolder(std::string_view path, Style style) {
    const Cut cut = cutAtName(path, style);
    if (cut.folderEnd == cut.root) return std::nullopt;
    return std::string(path.substr(0, cut.folderEnd));
}

std::string withName(std::string_view path, std::string_view name, Style style) {
    return std::string(path.substr(0, cutAtName(path, style).nameStart)).append(name);
}

Form formOf(std::string_view path, Style style) {
    const bool fromRoot = !path.empty() && isSeparator(path[0], style);
    if (style == Style::posix) return fromRoot ? Form::absolute : Form::relative;
    if (startsWithDrive(path))
        return path.size() > 2 && isSeparator(path[2], style) ? Form::absolute
                                                              : Form::driveRelative;
    if (rootNameLength(path, style) > 0) return Form::absolute;
    return fromRoot ? Form::rootRelative : Form::relative;
}

std::string_view driveOf(std::string_view path, Style style) {
    return style == Style::windows && startsWithDrive(path) ? path.substr(0, 2) : "";
}

const std::string* CurrentFolders::folderOfDrive(std::string_view drive) const {
    for (const auto& [known, folder] : drives) {
        if (!drive.empty() && (known[0] | 0x20) == (drive[0] | 0x20)) return &folder;
    }
    return nullptr;
}

std::string absolute(std::string_view path, const CurrentFolders& current, Style style) {
    switch (formOf(path, style)) {
        case Form::absolute:
            return std::string(path);
        case Form::driveRelative: {
            const std::string_view drive = driveOf(path, style);
            const std::string* folder = current.folderOfDrive(drive);
            return path::join(folder ? std::string_view(*folder) : drive, path.substr(2), style);
        }
        case Form::rootRelative:
            return std::string(current.working.substr(0, rootNameLength(current.working, style)))
                .append(path);
        case Form::relative:
            break;
    }
    return path::join(current.working, path, style);
}

std::string normalForm(std::string_view path, Style style) {
    const std::size_t root = rootNameLength(path, style);
    std::vector<std::string_view> names;
    for (std::size_t start = root; start < path.size();) {
        const std::size_t end = nameEnd(path, start, style);
        const std::string_view name = path.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    std::string normal(path.substr(0, root));
    if (names.empty()) return normal.append(1, separator(style));
    for (const std::string_view name : names) normal.append(1, separator(style)).append(name);
    return normal;
}

bool isBelowOrSame(std::string_view path, std::string_view folder, Style style) {
    const std::size_t last = folder.find_last_not_of(separators(style));
    const std::string_view trimmed =
        folder.substr(0, last == std::string_view::npos ? 0 : last + 1);
    return path.starts_with(trimmed) &&
           (path.size() == trimmed.size() || isSeparator(path[trimmed.size()], style));
}

}  // namespace platform::path
