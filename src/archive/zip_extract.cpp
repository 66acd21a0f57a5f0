#include "archive/zip_extract.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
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

constexpr std::size_t none = SIZE_MAX;

// Where one member lands.
struct Landing {
    bool placed;  // false when no component of its name remains
    bool isFolder;
    std::size_t folder;  // a folder member's own folder, a file member's enclosing folder
    std::string name;    // a file member's name in its folder
    std::size_t next;    // the next member that writes the same file, or none
};

// The failure of the earliest failing member, whichever thread meets it first.
class EarliestFailure {
  public:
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
    Extraction(Archive& archive, const fs::Folder& root);

    // Whether a file member lands where a member needs a folder (file "a" and "a/b", file "x"
    // and folder "x/"). Then whether files or folders come first decides what fails.
    bool fileMeetsFolder() const;

    // Every member on this thread, in archive order.
    Status inOrder();

    // The folder members and the file members' enclosing folders on this thread, in archive
    // order, then the file members on `workers` threads, one file on one thread from its first
    // member to its last. Only for an archive where no file meets a folder: then no member's
    // outcome depends on another's.
    Status inParallel(unsigned workers);

  private:
    // A folder that members need. Number 0 is the extraction folder; every other one is made
    // below the folder `parent` once, and then used through its handle, never through its path.
    struct Needed {
        std::size_t parent;
        std::string name;
        std::string key;  // its path below the extraction folder as the file system compares it
        std::optional<fs::Folder> handle;
    };

    std::string keyOf(const Landing& file) const;
    const fs::Folder& handleOf(std::size_t folder) const;
    Status prepare(std::size_t index);
    Status makeFolder(std::size_t folder);
    Status writeMember(Archive& reader, std::size_t index,
                       std::optional<fs::OutputFile>& file) const;
    void writeFile(Archive& reader, std::size_t first, EarliestFailure& failure) const;
    void writeFiles(Archive& reader, std::atomic<std::size_t>& next,
                    EarliestFailure& failure) const;

    Archive& archive_;
    const fs::Folder& root_;
    std::vector<Landing> landings_;
    std::vector<std::size_t> files_;  // the first member of each file, in archive order
    std::vector<Needed> folders_;
    std::unordered_map<std::string, std::size_t> folderOfKey_;
};

Extraction::Extraction(Archive& archive, const fs::Folder& root)
    : archive_(archive), root_(root), folders_(1), folderOfKey_{{"", 0}} {
    std::unordered_map<std::string, std::size_t> lastOfFile;
    for (const std::string& name : archive.memberNames()) {
        MemberPath member = memberPath(name);
        Landing landing{!member.components.empty(), member.isFolder, 0, "", none};
        const bool isFile = landing.placed && !landing.isFolder;
        if (isFile) {
            landing.name = std::move(member.components.back());
            member.components.pop_back();
        }
        std::string key;
        for (std::string& component : member.components) {
            key.append(1, '/').append(fs::nameKey(component));
            const auto [found, added] = folderOfKey_.emplace(key, folders_.size());
            if (added) folders_.push_back({landing.folder, std::move(component), key, {}});
            landing.folder = found->second;
        }
        if (isFile) {
            const auto [last, first] = lastOfFile.emplace(keyOf(landing), landings_.size());
            if (first) {
                files_.push_back(landings_.size());
            } else {
                // Names of one file as the file system compares them: the first one's case stays.
                landing.name = landings_[last->second].name;
                landings_[last->second].next = landings_.size();
                last->second = landings_.size();
            }
        }
        landings_.push_back(std::move(landing));
    }
}

std::string Extraction::keyOf(const Landing& file) const {
    return folders_[file.folder].key + '/' + fs::nameKey(file.name);
}

const fs::Folder& Extraction::handleOf(std::size_t folder) const {
    return folder == 0 ? root_ : *folders_[folder].handle;
}

bool Extraction::fileMeetsFolder() const {
    return std::any_of(landings_.begin(), landings_.end(), [this](const Landing& landing) {
        return landing.placed && !landing.isFolder && folderOfKey_.count(keyOf(landing));
    });
}

Status Extraction::inOrder() {
    // The open files whose later members are still to come, by the member that writes next.
    std::unordered_map<std::size_t, fs::OutputFile> waiting;
    for (std::size_t index = 0; index < landings_.size(); ++index) {
        if (Status prepared = prepare(index); !prepared.ok()) return prepared;
        const Landing& landing = landings_[index];
        if (landing.isFolder) continue;
        std::optional<fs::OutputFile> file;
        if (const auto waited = waiting.find(index); waited != waiting.end()) {
            file.emplace(std::move(waited->second));
            waiting.erase(waited);
        }
        if (Status written = writeMember(archive_, index, file); !written.ok()) return written;
        if (landing.next != none) {
            waiting.emplace(landing.next, std::move(*file));
        } else if (Status closed = file->close(); !closed.ok()) {
            return closed;
        }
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
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> helpers;
    for (std::size_t started = 1; started < std::min<std::size_t>(workers, files_.size());
         ++started) {
        try {
            helpers.emplace_back([&] {
                // A reader that can't be opened leaves its share to the other threads.
                Result<Archive> reader = archive_.anotherReader();
                if (reader.ok()) writeFiles(reader.value(), next, failure);
            });
        } catch (const std::system_error&) {
            break;  // no more threads: those started share the work
        }
    }
    writeFiles(archive_, next, failure);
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
    return makeFolder(landing.folder);
}

// Makes the folder, after its enclosing folders, unless it is made already.
Status Extraction::makeFolder(std::size_t folder) {
    Needed& needed = folders_[folder];
    if (folder == 0 || needed.handle) return {};
    if (Status enclosing = makeFolder(needed.parent); !enclosing.ok()) return enclosing;
    Result<fs::Folder> made = handleOf(needed.parent).makeFolder(needed.name);
    if (!made.ok()) return made.failure();
    needed.handle.emplace(std::move(made.value()));
    return {};
}

// Writes file member `index` into its file: made new in its folder for the file's first member,
// `file` then, and emptied for each later one, so that the last member's contents stay.
Status Extraction::writeMember(Archive& reader, std::size_t index,
                               std::optional<fs::OutputFile>& file) const {
    if (!file) {
        const Landing& landing = landings_[index];
        Result<fs::OutputFile> made = handleOf(landing.folder).createFile(landing.name);
        if (!made.ok()) return made.failure();
        file.emplace(std::move(made.value()));
    } else if (Status emptied = file->rewind(); !emptied.ok()) {
        return emptied;
    }
    return reader.writeFile(index, *file);
}

// Writes the file whose first member is `first`: its members in archive order, but none after
// the earliest failing member, which extracting in order would never reach.
void Extraction::writeFile(Archive& reader, std::size_t first, EarliestFailure& failure) const {
    std::optional<fs::OutputFile> file;
    std::size_t last = first;
    for (std::size_t index = first; index < failure.index(); index = landings_[index].next) {
        last = index;
        if (Status written = writeMember(reader, index, file); !written.ok()) {
            failure.record(index, written.failure());
            break;
        }
    }
    if (!file) return;
    if (Status closed = file->close(); !closed.ok()) failure.record(last, closed.failure());
}

void Extraction::writeFiles(Archive& reader, std::atomic<std::size_t>& next,
                            EarliestFailure& failure) const {
    for (std::size_t file = next++; file < files_.size(); file = next++)
        writeFile(reader, files_[file], failure);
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

Status extractAll(Archive& archive, const fs::Folder& folder, unsigned workers) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, mostWorkers);
    Extraction extraction(archive, folder);
    // Where a file meets a folder, keeping to archive order is the simplest way to the outcome of
    // extracting in order.
    if (workers == 1 || extraction.fileMeetsFolder()) return extraction.inOrder();
    return extraction.inParallel(workers);
}

}  // namespace archive::zip
