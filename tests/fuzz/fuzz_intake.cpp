// Archive bytes in, the package intake's extraction into a scratch folder. Invariants: nothing is
// written outside the extraction folder, and a failure always comes with its text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/phases.hpp"

namespace {
namespace fsys = std::filesystem;

struct Scratch {
    fsys::path root;
    fsys::path archive;
    fsys::path extraction;  // below root/out, so that an escape into out/ shows too

    Scratch() {
        root = fsys::temp_directory_path() / ("fuzz-intake-" + std::to_string(::getpid()));
        fsys::remove_all(root);
        fsys::create_directories(root / "out");
        archive = root / "package.zip";
        extraction = root / "out" / "extract";
    }
};

Scratch& scratch() {
    static Scratch folders;
    static const int removedAtExit = std::atexit([] { fsys::remove_all(scratch().root); });
    (void)removedAtExit;
    return folders;
}

[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

void checkNothingOutside(const Scratch& folders) {
    for (const auto& entry : fsys::directory_iterator(folders.root)) {
        if (entry.path() != folders.archive && entry.path() != folders.root / "out")
            violation("written beside the archive: " + entry.path().string());
    }
    for (const auto& entry : fsys::directory_iterator(folders.root / "out")) {
        if (entry.path() != folders.extraction)
            violation("written beside the extraction folder: " + entry.path().string());
    }
    std::error_code ignored;
    for (auto it = fsys::recursive_directory_iterator(folders.extraction, ignored);
         it != fsys::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_symlink()) violation("a link was made: " + it->path().string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& folders = scratch();
    {
        std::ofstream out(folders.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const platform::Status extracted =
        update::extractPackage(folders.archive.string(), folders.extraction.string(),
                               (folders.root / "out").string())
            .status();
    if (!extracted.ok() && extracted.failure().text.empty()) violation("a failure without text");
    checkNothingOutside(folders);
    fsys::remove_all(folders.extraction);
    return 0;
}
