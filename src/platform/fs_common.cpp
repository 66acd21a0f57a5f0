#include "platform/fs.hpp"
#include "platform/fs_os.hpp"

namespace platform::fs {

std::string join(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder).append(1, separator).append(name);
    return path;
}

Failure linkFailure(const std::string& action) {
    return Failure{std::errc::too_many_symbolic_link_levels,
                   action + ": a link stands there, and links are not followed"};
}

Failure replacedFailure(const std::string& action) {
    return Failure{std::errc::operation_canceled,
                   action + ": another entry took its place while it was removed"};
}

std::optional<std::string> enclosingFolder(std::string_view path) {
    const std::size_t last = path.find_last_not_of(separators);
    if (last == std::string_view::npos) return std::nullopt;
    const std::size_t cut = path.find_last_of(separators, last);
    if (cut == std::string_view::npos) return std::nullopt;
    const std::size_t parentEnd = path.find_last_not_of(separators, cut);
    if (parentEnd == std::string_view::npos) return std::nullopt;
    const std::string_view parent = path.substr(0, parentEnd + 1);
    if (drivesInPaths && parent.size() == 2 && parent[1] == ':') return std::nullopt;
    return std::string(parent);
}

Status moveByCopy(const CopyingMove& move, const std::string& source, const std::string& target) {
    const std::string copyRemains = "; the copy " + quoted(target) + " remains";
    bool made = false;
    if (Status copied = move.copy(made); !copied.ok()) {
        if (made && !move.remove(Side::copy).ok()) return withNote(copied.failure(), copyRemains);
        return copied;
    }
    Status removed = move.remove(Side::source);
    if (removed.ok()) return removed;
    if (!move.restoreSource().ok()) {
        return withNote(removed.failure(), "; both the source " + quoted(source) +
                                               " and the copy " + quoted(target) + " remain");
    }
    if (!move.remove(Side::copy).ok()) return withNote(removed.failure(), copyRemains);
    return removed;
}

Status pruneUpwards(const std::string& path) {
    if (Status removed = removeEmptyFolder(path, Waits::throughLocks); !removed.ok())
        return removed;
    // Only the folder asked for is waited for: an enclosing folder in use is where the climb ends.
    std::optional<std::string> parent = enclosingFolder(path);
    while (parent && removeEmptyFolder(*parent, Waits::none).ok())
        parent = enclosingFolder(*parent);
    return {};
}

Result<std::string> readFile(const std::string& path, fault::Kind kind) {
    Result<InputFile> file = InputFile::open(path, kind);
    if (!file.ok()) return file.failure();
    std::string contents;
    char buffer[65536];
    for (;;) {
        const Result<std::size_t> got = file.value().read(buffer, sizeof buffer);
        if (!got.ok()) return got.failure();
        contents.append(buffer, got.value());
        // A read gives fewer bytes than asked for only at the end.
        if (got.value() < sizeof buffer) return contents;
    }
}

}  // namespace platform::fs
