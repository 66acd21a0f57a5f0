#include "archive/zip_extract.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/fs.hpp"

namespace archive::zip {
namespace {

namespace fs = platform::fs;
using platform::quoted;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The length of a UNC prefix at the start of `name`: two separators, a server name, a separator
// and a share name; 0 when the name has none.
std::size_t uncPrefixLength(std::string_view name) {
    if (name.size() < 2 || !isSeparator(name[0]) || !isSeparator(name[1])) return 0;
    const std::size_t serverEnd = name.find_first_of("/\\", 2);
    if (serverEnd == std::string_view::npos || serverEnd == 2) return 0;
    const std::size_t shareEnd = std::min(name.find_first_of("/\\", serverEnd + 1), name.size());
    return shareEnd == serverEnd + 1 ? 0 : shareEnd;
}

// The name without its drive prefix (any character and a colon) or UNC prefix.
std::string_view withoutPrefix(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':') return name.substr(2);
    return name.substr(uncPrefixLength(name));
}

// The component with every character that Windows forbids in a name replaced, and its trailing
// dots cut. That leaves "." and ".." empty as well, so no component can climb out.
std::string cleanComponent(std::string_view component) {
    std::string cleaned(component);
    for (char& c : cleaned) {
        if (std::string_view(":<>|\"?*").find(c) != std::string_view::npos) c = '_';
    }
    while (!cleaned.empty() && cleaned.back() == '.') cleaned.pop_back();
    return cleaned;
}

// Where one member lands.
struct Landing {
    bool placed;  // false when no component of its name remains
    bool isFolder;
    std::string path;  // the extraction folder itself when not placed
    std::string parent;
};

// The failure of the earliest failing member, whichever thread meets it first.
class EarliestFailure {
  public:
    static constexpr std::size_t none = SIZE_MAX;

    std::size_t index() const { return index_; }

    void record(std::size_t index, const Failure& failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (index >= index_) return;
        failure_ = failure;
        index_ = index;
    }

    Status status() const { return index_ == none ? Status() : Status(failure_); }

  private:
    std::mutex mutex_;
    std::atomic<std::size_t> index_{none};
    Failure failure_;
};

class Extraction {
  public:
    Extraction(Archive& archive, const std::string& folder);

    // Whether a file member lands where a member needs a folder (file "a" and "a/b", file "x"
    // and folder "x/"). Then whether files or folders come first decides what fails.
    bool fileMeetsFolder() const;

    // Every member on this thread, in archive order.
    Status inOrder();

    // The folder members and the file members' enclosing folders on this thread, in archive
    // order, then the file members on `workers` threads. Only for an archive where no file
    // meets a folder: then no member's outcome depends on another's.
    Status inParallel(unsigned workers);

  private:
    using Group = std::vector<std::size_t>;

    Status prepare(std::size_t index);
    Status makeFolders(const std::string& path);
    std::vector<Group> fileGroups(std::size_t end) const;
    void writeFiles(Archive& reader, const std::vector<Group>& groups,
                    std::atomic<std::size_t>& next, EarliestFailure& failure) const;

    Archive& archive_;
    const std::string& folder_;
    std::vector<Landing> landings_;
    std::unordered_set<std::string> made_;  // the folders known to exist
};

Extraction::Extraction(Archive& archive, const std::string& folder)
    : archive_(archive), folder_(folder), made_{folder} {
    for (const std::string& name : archive.memberNames()) {
        const MemberPath member = memberPath(name);
        Landing landing{!member.components.empty(), member.isFolder, folder, folder};
        for (const std::string& component : member.components) {
            landing.parent = landing.path;
            landing.path = fs::join(landing.path, component);
        }
        landings_.push_back(std::move(landing));
    }
}

bool Extraction::fileMeetsFolder() const {
    std::unordered_set<std::string> folders;
    for (const Landing& landing : landings_) {
        if (!landing.placed) continue;
        std::string folder = landing.isFolder ? landing.path : landing.parent;
        // A folder already counted has its enclosing folders counted too.
        while (folder.size() > folder_.size() && folders.insert(fs::nameKey(folder)).second) {
            folder.resize(folder.rfind(fs::separator));
        }
    }
    return std::any_of(landings_.begin(), landings_.end(), [&folders](const Landing& landing) {
        return landing.placed && !landing.isFolder && folders.count(fs::nameKey(landing.path));
    });
}

Status Extraction::inOrder() {
    for (std::size_t index = 0; index < landings_.size(); ++index) {
        if (Status prepared = prepare(index); !prepared.ok()) return prepared;
        const Landing& landing = landings_[index];
        if (landing.isFolder) continue;
        if (Status written = archive_.writeFile(index, landing.path); !written.ok()) return written;
    }
    return {};
}

Status Extraction::inParallel(unsigned workers) {
    EarliestFailure failure;
    for (std::size_t index = 0; index < landings_.size(); ++index) {
        if (Status prepared = prepare(index); !prepared.ok()) {
            failure.record(index, prepared.failure());
            break;
        }
    }
    const std::vector<Group> groups = fileGroups(std::min(failure.index(), landings_.size()));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> helpers;
    for (std::size_t started = 1; started < std::min<std::size_t>(workers, groups.size());
         ++started) {
        try {
            helpers.emplace_back([&] {
                // A reader that can't be opened leaves its share to the other threads.
                Result<Archive> reader = archive_.anotherReader();
                if (reader.ok()) writeFiles(reader.value(), groups, next, failure);
            });
        } catch (const std::system_error&) {
            break;  // no more threads: those started share the work
        }
    }
    writeFiles(archive_, groups, next, failure);
    for (std::thread& helper : helpers) helper.join();
    return failure.status();
}

// What a member needs before its file is written: its folder for a folder member, its enclosing
// folder for a file member. A file member without a path fails here.
Status Extraction::prepare(std::size_t index) {
    const Landing& landing = landings_[index];
    if (!landing.placed) {
        if (landing.isFolder) return {};
        return Failure{std::errc::invalid_argument,
                       "extract member " + quoted(archive_.memberNames()[index]) +
                           ": no path remains after its name is cleaned"};
    }
    return makeFolders(landing.isFolder ? landing.path : landing.parent);
}

Status Extraction::makeFolders(const std::string& path) {
    if (made_.count(path)) return {};
    Status made = fs::makeFolders(path);
    if (made.ok()) made_.insert(path);
    return made;
}

// The file members before `end`, grouped by the file they write, each group in archive order:
// one thread writes a file from start to end.
std::vector<Extraction::Group> Extraction::fileGroups(std::size_t end) const {
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> groupOfFile;
    for (std::size_t index = 0; index < end; ++index) {
        const Landing& landing = landings_[index];
        if (!landing.placed || landing.isFolder) continue;
        const auto [group, added] = groupOfFile.emplace(fs::nameKey(landing.path), groups.size());
        if (added) groups.emplace_back();
        groups[group->second].push_back(index);
    }
    return groups;
}

void Extraction::writeFiles(Archive& reader, const std::vector<Group>& groups,
                            std::atomic<std::size_t>& next, EarliestFailure& failure) const {
    for (std::size_t group = next++; group < groups.size(); group = next++) {
        for (const std::size_t index : groups[group]) {
            // Extracting in order would never reach a member after a failed one.
            if (index > failure.index()) break;
            if (Status written = reader.writeFile(index, landings_[index].path); !written.ok()) {
                failure.record(index, written.failure());
                break;
            }
        }
    }
}

}  // namespace

MemberPath memberPath(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    MemberPath path;
    path.isFolder = !name.empty() && isSeparator(name.back());
    std::string_view rest = withoutPrefix(name);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find_first_of("/\\"), rest.size());
        std::string component = cleanComponent(rest.substr(0, end));
        if (!component.empty()) path.components.push_back(std::move(component));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return path;
}

Status extractAll(Archive& archive, const std::string& folder, unsigned workers) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, mostWorkers);
    Extraction extraction(archive, folder);
    // Where a file meets a folder, keeping to archive order is the simplest way to the outcome of
    // extracting in order.
    if (workers == 1 || extraction.fileMeetsFolder()) return extraction.inOrder();
    return extraction.inParallel(workers);
}

}  // namespace archive::zip
