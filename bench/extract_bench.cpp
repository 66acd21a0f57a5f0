// extract_bench [--workers N] <archive> <destination>: unpacks the archive the way the updater's
// package intake does, with N threads (default 0: one per core, up to the intake's bound), so that
// bench/run.py can time it against other extractors.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/console.hpp"
#include "update/phases.hpp"

namespace {

/// The count that `text` spells in decimal digits, or nothing.
std::optional<unsigned> countIn(const char* text) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0') return std::nullopt;
    return static_cast<unsigned>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const bool counted = argc == 5 && std::string_view(argv[1]) == "--workers";
    const std::optional<unsigned> workers = counted ? countIn(argv[2]) : 0u;
    const int first = counted ? 3 : 1;
    if (!workers || argc != first + 2) {
        platform::printErrorLine("usage: extract_bench [--workers N] <archive> <destination>");
        return 1;
    }
    // A missing destination is made like the folder that holds it, as the run's extraction
    // folder is made like the installation beside it.
    const std::filesystem::path destination = std::filesystem::absolute(argv[first + 1]);
    const platform::Status extracted = update::extractPackage(
        argv[first], destination.string(), destination.parent_path().string(), *workers);
    if (!extracted.ok()) {
        platform::printErrorLine(extracted.failure().text);
        return 1;
    }
    return 0;
}
