#include <vector>

#include "platform/fs.hpp"
#include "platform/fs_os.hpp"
#include "platform/path.hpp"

namespace platform::fs {

Failure linkFailure(const std::string& action) {
    return Failure{std::errc::too_many_symbolic_link_levels,
                   action + ": a link stands there, and links are not followed"};
}

Failure replacedFailure(const std::string& action) {
    return Failure{std::errc::operation_canceled,
                   action + ": another entry took its place while it was removed"};
}

Failure anotherFolderFailure(const std::string& action) {
    return Failure{std::errc::operation_canceled, action + ": another folder stands there now"};
}

namespace {

// A move's parts are named by appending these, and the mover's tag, to the entry's name.
constexpr std::string_view copyingSuffix = ".update-copying";
constexpr std::string_view leftoverSuffix = ".update-moved";

/// Whether `key` ends with `suffix` and holds more before it.
bool endsWithKey(const std::string& key, std::string_view suffix) {
    const std::string suffixKey = nameKey(suffix);
    return key.size() > suffixKey.size() && key.ends_with(suffixKey);
}

}  // namespace

Result<PartNames> PartNames::unique() {
    const Result<std::uint64_t> number = randomNumber();
    if (!number.ok()) return number.failure();
    static constexpr char digits[] = "0123456789abcdef";
    std::string tag;
    for (int shift = 60; shift >= 0; shift -= 4) tag += digits[(number.value() >> shift) & 0xf];
    return PartNames(std::move(tag));
}

std::string PartNames::suffix(std::string_view part) const {
    std::string text(part);
    if (!tag_.empty()) text.append(1, '-').append(tag_);
    return text;
}

std::string PartNames::copying(std::string_view name) const {
    return std::string(name).append(suffix(copyingSuffix));
}

std::string PartNames::leftover(std::string_view name) const {
    return std::string(name).append(suffix(leftoverSuffix));
}

std::optional<PartNames::Part> PartNames::partOf(std::string_view name) const {
    const std::string key = nameKey(name);
    for (const std::string_view part : {copyingSuffix, leftoverSuffix}) {
        const std::string ending = suffix(part);
        if (endsWithKey(key, ending))
            return Part{std::string(name.substr(0, name.size() - ending.size())),
                        part == copyingSuffix ? Kind::copy : Kind::leftover};
    }
    return std::nullopt;
}

Status Folder::finishCopy(const std::string& name, const PartNames& parts) const {
    return rename(parts.copying(name), name, &retry::placing());
}

Status moveByCopy(const CopyingMove& move, const Folder& from, const std::string& name,
                  const Folder& into, const PartNames& parts) {
    const std::string copy = parts.copying(name);
    const auto removingCopy = [&](const Failure& failure) -> Status {
        if (!into.removeEntry(copy).ok())
            return withNote(failure,
                            "; the partial copy " + quoted(path::join(into.path(), copy)) + " remains");
        return failure;
    };
    bool made = false;
    if (Status copied = move.copy(made); !copied.ok())
        return made ? removingCopy(copied.failure()) : copied;
    // The source steps aside under a name that tells that its copy is whole: a run ended from here
    // on is finished by the next, never undone.
    const std::string leftover = parts.leftover(name);
    if (Status aside = from.rename(name, leftover); !aside.ok())
        return removingCopy(aside.failure());
    if (Status placed = into.finishCopy(name, parts); !placed.ok()) {
        if (!from.rename(leftover, name).ok()) {
            return withNote(placed.failure(),
                            "; the whole copy " + quoted(path::join(into.path(), copy)) +
                                " remains, and the source stands aside as " +
                                quoted(path::join(from.path(), leftover)));
        }
        return removingCopy(placed.failure());
    }
    // The copy is the entry now; a leftover that stays is removed by the run later.
    [[maybe_unused]] const Status removed = from.removeEntry(leftover);
    return {};
}

Status Folder::eachSize(const std::function<bool(const std::string& name)>& skipped,
                        const std::function<void(std::uint64_t size)>& each) const {
    // A folder of the walk, the next of its entries, and where its own path ends in `path`.
    struct Level {
        SizedFolder folder;
        std::size_t next = 0;
        std::size_t pathLength = 0;
    };
    Result<SizedFolder> top = openSized(handle_.get(), "", path_);
    if (!top.ok()) return top.failure();
    std::vector<Level> levels;
    levels.push_back({std::move(top.value()), 0, path_.size()});
    std::string path = path_;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.folder.entries.size()) {
            levels.pop_back();
            continue;
        }
        const SizedEntry entry = level.folder.entries[level.next++];
        if (levels.size() == 1 && skipped(entry.name)) continue;
        path.resize(level.pathLength);
        path.append(1, path::separator()).append(entry.name);
        each(entry.size);
        if (!entry.folder) continue;
        Result<SizedFolder> inner = openSized(level.folder.handle.get(), entry.name, path);
        if (!inner.ok()) return inner.failure();
        levels.push_back({std::move(inner.value()), 0, path.size()});
    }
    return {};
}

Status pruneUpwards(const std::string& path) {
    if (Status removed = removeEmptyFolder(path, Waits::throughLocks); !removed.ok())
        return removed;
    // Only the folder asked for is waited for: an enclosing folder in use is where the climb ends.
    std::optional<std::string> parent = path::enclosingFolder(path);
    while (parent && removeEmptyFolder(*parent, Waits::none).ok())
        parent = path::enclosingFolder(*parent);
    return {};
}

}  // namespace platform::fs
