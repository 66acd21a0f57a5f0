// create_limit <manifest> <destination> <processes>: creates below the destination the folders
// and files that the manifest lists, the files shared out over that many processes, so that
// bench/run.py can set an extractor's time against the cost of creating the same files alone.
//
// The manifest is bench/run.py's: records of a kind ('D' a folder, 'F' a file), the path's length
// (32 bits) and the contents' length (64 bits), little-endian, then the path and the contents.
// Folders come parents first and are made first, on one process; then each process writes one
// run of the files, in the manifest's order, which run.py sorts by path so that each process
// works in folders of its own as far as it can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"
#include "processes.hpp"

namespace {

struct Entry {
    bool isFolder;
    std::string_view path;
    std::string_view contents;
};

std::uint64_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

/// Appends the manifest's records to `entries`; false when the manifest is cut short.
bool parse(std::string_view manifest, std::vector<Entry>& entries) {
    constexpr std::size_t headerSize = 1 + 4 + 8;
    for (std::size_t at = 0; at < manifest.size();) {
        if (manifest.size() - at < headerSize) return false;
        const std::uint64_t pathLength = littleEndian(manifest, at + 1, 4);
        const std::uint64_t size = littleEndian(manifest, at + 5, 8);
        if (manifest.size() - at - headerSize < pathLength + size) return false;
        entries.push_back({manifest[at] == 'D', manifest.substr(at + headerSize, pathLength),
                           manifest.substr(at + headerSize + pathLength, size)});
        at += headerSize + pathLength + size;
    }
    return true;
}

/// Writes the file at `path` whole: an empty text, or what failed.
std::string create(const std::string& path, std::string_view contents) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return "open " + path + ": " + std::strerror(errno);
    std::string error;
    while (!contents.empty() && error.empty()) {
        const ssize_t written = write(file, contents.data(), contents.size());
        if (written < 0) {
            error = "write " + path + ": " + std::strerror(errno);
        } else {
            contents.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    if (close(file) != 0 && error.empty()) error = "close " + path + ": " + std::strerror(errno);
    return error;
}

/// Writes `files` from `first` up to `end`: an empty text, or what failed.
std::string createRun(const std::string& destination, const std::vector<Entry>& files,
                      std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
        std::string error =
            create(destination + "/" + std::string(files[i].path), files[i].contents);
        if (!error.empty()) return error;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const int processes = argc == 4 ? std::atoi(argv[3]) : 0;
    if (processes < 1) {
        platform::printErrorLine("usage: create_limit <manifest> <destination> <processes>");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string manifest{std::istreambuf_iterator<char>(in), {}};
    std::vector<Entry> entries;
    if (!in.is_open() || in.bad()) {
        platform::printErrorLine(std::string("read ") + argv[1] + " failed");
        return 1;
    }
    if (!parse(manifest, entries)) {
        platform::printErrorLine(std::string(argv[1]) + " is cut short");
        return 1;
    }
    const std::string destination = argv[2];
    std::vector<Entry> files;
    for (const Entry& entry : entries) {
        if (!entry.isFolder) {
            files.push_back(entry);
            continue;
        }
        const std::string path = destination + "/" + std::string(entry.path);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            platform::printErrorLine("make folder " + path + ": " + std::strerror(errno));
            return 1;
        }
    }
    const auto count = static_cast<std::size_t>(processes);
    const bool created = bench::inProcesses(count, [&](std::size_t run) {
        return createRun(destination, files, files.size() * run / count,
                         files.size() * (run + 1) / count);
    });
    return created ? 0 : 1;
}
