// extract_bench [--workers N] [--key KEY] <archive> <destination>: unpacks the archive the way the
// updater's package intake does, with N threads (default 0: one per core, up to the intake's
// bound), so that bench/run.py can time it against other extractors. With a minisign public key's
// base64 line, it first checks the archive's signature <archive>.minisig as a build with that key
// does, and unpacks it through that open, as the run does.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/console.hpp"
#include "update/phases.hpp"
#include "update/signature_check.hpp"

namespace {

/// The count that `text` spells in decimal digits, or nothing.
std::optional<unsigned> countIn(const char* text) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0') return std::nullopt;
    return static_cast<unsigned>(count);
}

int fail(const std::string& text) {
    platform::printErrorLine(text);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned workers = 0;
    std::vector<std::string> keys;
    bool understood = true;
    int first = 1;
    // Each option and its value, then the archive and the destination.
    for (; first + 3 <= argc && argv[first][0] == '-'; first += 2) {
        const std::string_view option = argv[first];
        const std::optional<unsigned> count = countIn(argv[first + 1]);
        if (option == "--workers" && count) {
            workers = *count;
        } else if (option == "--key") {
            keys.push_back(argv[first + 1]);
        } else {
            understood = false;
        }
    }
    if (!understood || argc != first + 2)
        return fail("usage: extract_bench [--workers N] [--key KEY] <archive> <destination>");
    namespace fs = platform::fs;
    const bool keyed = !keys.empty();
    auto package = fs::InputFile::open(argv[first], platform::fault::Kind::Inspect,
                                       keyed ? fs::Sharing::readers : fs::Sharing::everyone,
                                       keyed ? fs::Links::refused : fs::Links::followed);
    if (!package.ok()) return fail(package.failure().text);
    if (keyed) {
        auto signature = fs::InputFile::open(std::string(argv[first]) + ".minisig");
        if (!signature.ok()) return fail(signature.failure().text);
        const auto comment =
            update::verifiedComment(package.value(), std::move(signature.value()), keys);
        if (!comment.ok()) return fail(comment.failure().text);
    }
    // A missing destination is made like the folder that holds it, as the run's extraction
    // folder is made like the installation beside it.
    const std::filesystem::path destination = std::filesystem::absolute(argv[first + 1]);
    const platform::Status extracted =
        update::extractPackage(std::move(package.value()), destination.string(),
                               destination.parent_path().string(), workers)
            .status();
    if (!extracted.ok()) return fail(extracted.failure().text);
    return 0;
}
