#include "archive/zip_extract.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/flat_records.hpp"
#include "platform/fs.hpp"

namespace archive::zip {
namespace {

namespace fs = platform::fs;
using platform::quoted;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Where the first separator in `text` at or after `from` stands: the text's size where none does.
std::size_t nextSeparator(std::string_view text, std::size_t from) {
    return static_cast<std::size_t>(std::find_if(text.begin() + from, text.end(), isSeparator) -
                                    text.begin());
}

// The length of a UNC prefix at the start of `name`: two separators, a server name, a separator
// and a share name; 0 when the name has none.
std::size_t uncPrefixLength(std::string_view name) {
    if (name.size() < 2 || !isSeparator(name[0]) || !isSeparator(name[1])) return 0;
    const std::size_t serverEnd = nextSeparator(name, 2);
    if (serverEnd == name.size() || serverEnd == 2) return 0;
    const std::size_t shareEnd = nextSeparator(name, serverEnd + 1);
    return shareEnd == serverEnd + 1 ? 0 : shareEnd;
}

// The name without its drive prefix (any character and a colon) or UNC prefix.
std::string_view withoutPrefix(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':') return name.substr(2);
    return name.substr(uncPrefixLength(name));
}

bool forbiddenInNames(char c) {
    switch (c) {
        case ':':
        case '<':
        case '>':
        case '|':
        case '"':
        case '?':
        case '*':
            return true;
        default:
            return false;
    }
}

// `cleaned` set to the component with every character that Windows forbids in a name replaced,
// and its trailing dots cut. That leaves "." and ".." empty as well, so no component can climb out.
void cleanComponent(std::string_view component, std::string& cleaned) {
    while (!component.empty() && component.back() == '.') component.remove_suffix(1);
    cleaned.assign(component);
    std::replace_if(cleaned.begin(), cleaned.end(), forbiddenInNames, '_');
}

// Calls `take` with each component of `text`, the text of a name's components, that remains
// after it is cleaned, in `buffer`.
template <class Take>
void eachCleanedComponent(std::string_view text, std::string& buffer, Take&& take) {
    while (!text.empty()) {
        const std::size_t end = nextSeparator(text, 0);
        cleanComponent(text.substr(0, end), buffer);
        if (!buffer.empty()) take(buffer);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// The text of the member name `name`'s components: up to its first NUL, without its drive or UNC
// prefix.
std::string_view componentsText(std::string_view name) {
    return withoutPrefix(name.substr(0, name.find('\0')));
}

// The components' text without its last component: up to its last separator, with it.
std::string_view foldersText(std::string_view text) {
    return text.substr(0, static_cast<std::size_t>(
                              text.rend() - std::find_if(text.rbegin(), text.rend(), isSeparator)));
}

// Calls `take` with each component of the member name `name` that remains after the extraction
// rules, cleaned, in `buffer`. Returns whether the name is a folder member's.
template <class Take>
bool eachComponent(std::string_view name, std::string& buffer, Take&& take) {
    const std::string_view untilNul = name.substr(0, name.find('\0'));
    eachCleanedComponent(withoutPrefix(untilNul), buffer, take);
    return !untilNul.empty() && isSeparator(untilNul.back());
}

// The failure of the earliest failing member, whichever thread meets it first.
class EarliestFailure {
  public:
    std::size_t index() const { return index_; }
    bool outOfMemory() const { return outOfMemory_; }

    // Copies the failure's text, which takes memory: where memory has run out, recordOutOfMemory().
    void record(std::size_t index, const Failure& failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (index >= index_) return;
        failure_ = failure;
        outOfMemory_ = false;
        index_ = index;
    }

    // Memory ran out for member `index`; this takes none, and the text is made by whoever reads
    // the outcome once the threads are done.
    void recordOutOfMemory(std::size_t index) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (index >= index_) return;
        outOfMemory_ = true;
        index_ = index;
    }

    Status status() const { return index_ == SIZE_MAX ? Status() : Status(failure_); }

  private:
    std::mutex mutex_;
    std::atomic<std::size_t> index_{SIZE_MAX};
    bool outOfMemory_ = false;
    Failure failure_;
};

class Extraction {
  public:
    Extraction(Archive& archive, const fs::Folder& root);

    // Whether a file member lands where a member needs a folder (file "a" and "a/b", file "x"
    // and folder "x/"). Then whether files or folders come first decides what fails.
    bool fileMeetsFolder();

    // Every member on this thread, in archive order.
    Status inOrder();

    // The members on `workers` threads: each takes the next file (from its first member to its
    // last) or folder member in archive order, and makes the folders it needs that no thread has
    // made. Only for an archive where no file meets a folder: then no member's outcome depends on
    // another's.
    Status inParallel(unsigned workers);

  private:
    enum class Kind : std::uint8_t { Unplaced, Folder, File };

    // A member, where it lands: a folder member's own folder, a file member's enclosing folder.
    struct Member {
        std::uint32_t folder = 0;
        Kind kind = Kind::Unplaced;
        Text name;                  // a file's name in its folder: its first member's
        Text key;                   // the name as the file system compares it
        std::uint32_t next = none;  // the next member that writes the same file
    };

    // A folder that members need. Number 0 is the extraction folder; each other is made in the
    // folder `parent` once, first for the member `firstNeed`, and then used through its handle,
    // never through its path, until the folders and files made in it are all made.
    struct Needed {
        std::uint32_t parent = none;
        Text name;
        Text key;
        std::uint32_t firstNeed = 0;
        std::uint32_t uses = 0;  // the folders and files to be made in it
    };

    enum State : std::uint8_t { Missing, Making, Made, Failed };

    // What a folder is in the folder table, and a file's member in the file table.
    struct FolderEntry {
        const Extraction& extraction;
        std::pair<std::uint32_t, std::string_view> operator()(std::uint32_t index) const {
            const Needed& folder = extraction.folders_[index];
            return {folder.parent, extraction.textOf(folder.key)};
        }
    };
    struct FileEntry {
        const Extraction& extraction;
        std::pair<std::uint32_t, std::string_view> operator()(std::uint32_t index) const {
            const Member& member = extraction.members_[index];
            return {member.folder, extraction.textOf(member.key)};
        }
    };
    // The folder that a text of folders in members' names leads to.
    struct FoldersText {
        std::string_view text;  // in the archive's names
        std::uint32_t folder = 0;
    };
    // A text of folders by itself: all in folder 0.
    struct FoldersTextEntry {
        const Extraction& extraction;
        std::pair<std::uint32_t, std::string_view> operator()(std::uint32_t index) const {
            return {0, extraction.foldersTexts_[index].text};
        }
    };

    Text keep(std::string_view text);
    std::string_view textOf(Text text) const {
        return std::string_view(arena_).substr(text.offset, text.length);
    }
    std::string nameOf(Text text) const { return std::string(textOf(text)); }
    std::uint32_t folderFor(std::uint32_t parent, const std::string& name, std::uint32_t member);
    std::uint32_t folderOfText(std::string_view folders, std::uint32_t member);
    void addMember(std::uint32_t index);
    void addByComponents(std::uint32_t index);
    void addFile(std::uint32_t index, std::uint32_t folder, const std::string& name);
    Status unplacedFailure(std::size_t index) const;
    Status memberOutOfMemory(std::size_t index) const;
    Status outcome(const EarliestFailure& failure) const;
    const fs::Folder& handleOf(std::uint32_t folder) const;
    void used(std::uint32_t folder);
    bool makeFolders(std::uint32_t folder, EarliestFailure& failure);
    Status writeMember(Archive& reader, std::size_t index, std::optional<fs::OutputFile>& file);
    void runTask(Archive& reader, std::uint32_t first, EarliestFailure& failure);
    void runTasks(Archive& reader, std::atomic<std::size_t>& next, EarliestFailure& failure);
    void runHelper(std::atomic<std::size_t>& next, EarliestFailure& failure);

    Archive& archive_;
    const fs::Folder& root_;
    const MemberNames names_;
    std::string arena_;  // the folders' and the files' names, and their keys where they differ
    std::vector<Member> members_;
    std::vector<Needed> folders_;
    EntryTable<FolderEntry> folderTable_;
    EntryTable<FileEntry> fileTable_;        // each file by its last member so far
    std::vector<FoldersText> foldersTexts_;  // those of the file members' names, each once
    EntryTable<FoldersTextEntry> foldersByText_;
    std::vector<std::uint32_t> tasks_;    // the files' first members and the folder members
    std::uint32_t firstUnplaced_ = none;  // the earliest file member without a path
    std::string buffer_;                  // room for a member's components
    std::string last_;
    // While the members are extracted: each folder's state, its uses left and its open handle.
    std::unique_ptr<std::atomic<State>[]> states_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> usesLeft_;
    std::vector<std::unique_ptr<fs::Folder>> handles_;
};

Extraction::Extraction(Archive& archive, const fs::Folder& root)
    : archive_(archive),
      root_(root),
      names_(archive.memberNames()),
      folders_(1),
      folderTable_(FolderEntry{*this}),
      fileTable_(FileEntry{*this}, names_.size()),
      foldersByText_(FoldersTextEntry{*this}) {
    if (names_.size() >= none) throw std::bad_alloc();
    members_.reserve(names_.size());
    for (std::uint32_t index = 0; index < names_.size(); ++index) addMember(index);
    states_ = std::make_unique<std::atomic<State>[]>(folders_.size());
    states_[0] = Made;
    usesLeft_ = std::make_unique<std::atomic<std::uint32_t>[]>(folders_.size());
    for (std::size_t folder = 0; folder < folders_.size(); ++folder) {
        usesLeft_[folder] = folders_[folder].uses;
    }
    handles_.resize(folders_.size());
}

Text Extraction::keep(std::string_view text) {
    if (arena_.size() + text.size() >= none) throw std::bad_alloc();
    const Text kept{static_cast<std::uint32_t>(arena_.size()),
                    static_cast<std::uint32_t>(text.size())};
    arena_.append(text);
    return kept;
}

// The folder `name` in `parent`, counted among the folders needed when it is new.
std::uint32_t Extraction::folderFor(std::uint32_t parent, const std::string& name,
                                    std::uint32_t member) {
    const std::string key = fs::nameKey(name);
    std::uint32_t& slot = folderTable_.find(parent, key);
    if (slot != none) return slot;
    if (folders_.size() >= none) throw std::bad_alloc();
    Needed needed{parent, keep(name), {}, member};
    needed.key = key == name ? needed.name : keep(key);
    folders_.push_back(needed);
    ++folders_[parent].uses;
    const auto index = static_cast<std::uint32_t>(folders_.size() - 1);
    folderTable_.insert(slot, index);
    return index;
}

// The folder that the folders' text of member `member`'s name leads to, every folder on the way
// counted among those needed where it is new. Members whose names have the same text share it.
std::uint32_t Extraction::folderOfText(std::string_view folders, std::uint32_t member) {
    std::uint32_t& slot = foldersByText_.find(0, folders);
    if (slot != none) return foldersTexts_[slot].folder;
    std::uint32_t folder = 0;
    eachCleanedComponent(folders, buffer_, [&](const std::string& component) {
        folder = folderFor(folder, component, member);
    });
    foldersTexts_.push_back({folders, folder});
    foldersByText_.insert(slot, static_cast<std::uint32_t>(foldersTexts_.size() - 1));
    return folder;
}

void Extraction::addMember(std::uint32_t index) {
    const std::string_view text = componentsText(names_[index]);
    const std::string_view folders = foldersText(text);
    cleanComponent(text.substr(folders.size()), last_);
    // A file member's name that ends in its own name; any other name takes its components one by
    // one, as the last of them decides whether the one before it is a folder.
    if (last_.empty()) return addByComponents(index);
    addFile(index, folderOfText(folders, index), last_);
}

void Extraction::addByComponents(std::uint32_t index) {
    Member member;
    bool placed = false;
    const bool isFolder = eachComponent(names_[index], buffer_, [&](const std::string& component) {
        if (placed) member.folder = folderFor(member.folder, last_, index);
        last_ = component;
        placed = true;
    });
    if (!placed) {
        if (!isFolder && firstUnplaced_ == none) firstUnplaced_ = index;
        members_.push_back(member);
        return;
    }
    if (!isFolder) return addFile(index, member.folder, last_);
    member.folder = folderFor(member.folder, last_, index);
    member.kind = Kind::Folder;
    members_.push_back(member);
    tasks_.push_back(index);
}

// Adds file member `index`, `name` in `folder`.
void Extraction::addFile(std::uint32_t index, std::uint32_t folder, const std::string& name) {
    Member member;
    member.folder = folder;
    member.kind = Kind::File;
    const std::string key = fs::nameKey(name);
    std::uint32_t& slot = fileTable_.find(member.folder, key);
    if (slot != none) {
        // Names of one file as the file system compares them: the first one's case stays.
        member.name = members_[slot].name;
        member.key = members_[slot].key;
        members_[slot].next = index;
        slot = index;
        members_.push_back(member);
        return;
    }
    member.name = keep(name);
    member.key = key == name ? member.name : keep(key);
    ++folders_[member.folder].uses;
    members_.push_back(member);
    fileTable_.insert(slot, index);
    tasks_.push_back(index);
}

bool Extraction::fileMeetsFolder() {
    return std::any_of(tasks_.begin(), tasks_.end(), [this](std::uint32_t index) {
        const Member& member = members_[index];
        return member.kind == Kind::File &&
               folderTable_.find(member.folder, textOf(member.key)) != none;
    });
}

Status Extraction::memberOutOfMemory(std::size_t index) const {
    return platform::outOfMemory("extract member " +
                                 quoted(std::string(names_[index])));
}

Status Extraction::outcome(const EarliestFailure& failure) const {
    return failure.outOfMemory() ? memberOutOfMemory(failure.index()) : failure.status();
}

Status Extraction::unplacedFailure(std::size_t index) const {
    return Failure{std::errc::invalid_argument,
                   "extract member " + quoted(std::string(names_[index])) +
                       ": no path remains after its name is cleaned"};
}

const fs::Folder& Extraction::handleOf(std::uint32_t folder) const {
    return folder == 0 ? root_ : *handles_[folder];
}

// One folder or file has been made in the folder: its handle is closed after the last, so that
// the open handles stay few however many folders there are.
void Extraction::used(std::uint32_t folder) {
    if (folder != 0 && --usesLeft_[folder] == 0) handles_[folder].reset();
}

// Makes the folder and those enclosing it that no thread has made, waiting for any that another
// thread is making. A folder that can't be made fails the member that needs it first: false.
bool Extraction::makeFolders(std::uint32_t folder, EarliestFailure& failure) {
    std::vector<std::uint32_t> missing;  // from the folder up to the first one made
    for (; states_[folder] != Made; folder = folders_[folder].parent) missing.push_back(folder);
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        std::atomic<State>& state = states_[*at];
        for (State seen = state; seen != Made; seen = state) {
            if (seen == Failed) return false;
            if (seen == Making || !state.compare_exchange_strong(seen, Making)) {
                std::this_thread::yield();
                continue;
            }
            const Needed& needed = folders_[*at];
            Result<fs::Folder> made = handleOf(needed.parent).makeFolder(nameOf(needed.name));
            if (!made.ok()) {
                failure.record(needed.firstNeed, made.failure());
                state = Failed;
                return false;
            }
            if (usesLeft_[*at] != 0)
                handles_[*at] = std::make_unique<fs::Folder>(std::move(made.value()));
            state = Made;
            used(needed.parent);
        }
    }
    return true;
}

// Writes file member `index` into its file: made new in its folder for the file's first member,
// `file` then, and emptied for each later one, so that the last member's contents stay.
Status Extraction::writeMember(Archive& reader, std::size_t index,
                               std::optional<fs::OutputFile>& file) {
    if (!file) {
        const Member& member = members_[index];
        Result<fs::OutputFile> made = handleOf(member.folder).createFile(nameOf(member.name));
        if (!made.ok()) return made.failure();
        file.emplace(std::move(made.value()));
        used(member.folder);
    } else if (Status emptied = file->rewind(); !emptied.ok()) {
        return emptied;
    }
    return reader.writeFile(index, *file);
}

Status Extraction::inOrder() {
    EarliestFailure failure;
    // The open files whose later members are still to come, by the member that writes next.
    std::unordered_map<std::size_t, fs::OutputFile> waiting;
    for (std::uint32_t index = 0; index < members_.size(); ++index) {
        const Member& member = members_[index];
        if (member.kind == Kind::Unplaced) {
            if (index == firstUnplaced_) return unplacedFailure(index);
            continue;
        }
        try {
            if (!makeFolders(member.folder, failure)) return outcome(failure);
            if (member.kind == Kind::Folder) continue;
            std::optional<fs::OutputFile> file;
            if (const auto waited = waiting.find(index); waited != waiting.end()) {
                file.emplace(std::move(waited->second));
                waiting.erase(waited);
            }
            if (Status written = writeMember(archive_, index, file); !written.ok()) return written;
            if (member.next != none) {
                waiting.emplace(member.next, std::move(*file));
            } else if (Status closed = file->close(); !closed.ok()) {
                return closed;
            }
        } catch (const std::bad_alloc&) {
            return memberOutOfMemory(index);
        }
    }
    return {};
}

Status Extraction::inParallel(unsigned workers) {
    EarliestFailure failure;
    if (firstUnplaced_ != none) {
        failure.record(firstUnplaced_, unplacedFailure(firstUnplaced_).failure());
    }
    std::atomic<std::size_t> next{0};
    const std::size_t threads = std::min<std::size_t>(workers, tasks_.size());
    std::vector<std::thread> helpers;
    helpers.reserve(threads);  // before the first thread starts: no growing with threads running
    for (std::size_t started = 1; started < threads; ++started) {
        try {
            helpers.emplace_back([&] { runHelper(next, failure); });
        } catch (const std::exception&) {
            break;  // no more threads (or no memory for one): those started share the work
        }
    }
    runTasks(archive_, next, failure);
    for (std::thread& helper : helpers) helper.join();
    return outcome(failure);
}

// Makes the folder member's folder, or writes the file whose first member is `first`: its members
// in archive order, but none after the earliest failing member, which extracting in order would
// never reach.
void Extraction::runTask(Archive& reader, std::uint32_t first, EarliestFailure& failure) {
    const Member& member = members_[first];
    if (!makeFolders(member.folder, failure) || member.kind == Kind::Folder) return;
    std::optional<fs::OutputFile> file;
    std::uint32_t last = first;
    for (std::uint32_t index = first; index != none && index < failure.index();
         index = members_[index].next) {
        last = index;
        if (Status written = writeMember(reader, index, file); !written.ok()) {
            failure.record(index, written.failure());
            break;
        }
    }
    if (!file) return;
    if (Status closed = file->close(); !closed.ok()) failure.record(last, closed.failure());
}

void Extraction::runTasks(Archive& reader, std::atomic<std::size_t>& next,
                          EarliestFailure& failure) {
    for (std::size_t task = next++; task < tasks_.size(); task = next++) {
        const std::uint32_t first = tasks_[task];
        // The tasks come in archive order: every later one begins after the failing member.
        if (first > failure.index()) return;
        try {
            runTask(reader, first, failure);
        } catch (const std::bad_alloc&) {
            failure.recordOutOfMemory(first);
        }
    }
}

// A helper thread's work: its own reader, through which it takes tasks until none is left. A
// reader that can't be opened leaves its share to the other threads; one that memory is lacking
// for fails the task the thread would have taken, as memory that runs out fails any member. No
// exception leaves the thread.
void Extraction::runHelper(std::atomic<std::size_t>& next, EarliestFailure& failure) {
    std::optional<Archive> reader;
    try {
        Result<Archive> opened = archive_.anotherReader();
        if (!opened.ok()) return;
        reader.emplace(std::move(opened.value()));
    } catch (const std::bad_alloc&) {
        if (const std::size_t task = next++; task < tasks_.size()) {
            failure.recordOutOfMemory(tasks_[task]);
        }
        return;
    }
    runTasks(*reader, next, failure);
}

}  // namespace

MemberPath memberPath(std::string_view name) {
    MemberPath path;
    std::string buffer;
    path.isFolder = eachComponent(name, buffer, [&path](const std::string& component) {
        path.components.push_back(component);
    });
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
