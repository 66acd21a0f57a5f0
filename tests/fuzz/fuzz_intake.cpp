// Archive bytes in, the package intake's extraction into a scratch folder. Invariants: nothing is
// written outside the extraction folder, and a failure always comes with its text. The extraction
// runs on one thread per core, or on as many as "--workers=N" says (1: every member on this
// thread, in archive order, so that the threads' timing steers no input that libFuzzer keeps).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"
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

unsigned workers = 0;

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

// libFuzzer leaves the flags that start with "--" to the target.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    constexpr std::string_view flag = "--workers=";
    for (int i = 1; i < *argc; ++i) {
        const std::string_view argument = (*argv)[i];
        if (argument.substr(0, flag.size()) == flag)
            workers = static_cast<unsigned>(std::stoul(std::string(argument.substr(flag.size()))));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& folders = scratch();
    {
        std::ofstream out(folders.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    platform::Result<platform::fs::InputFile> package =
        platform::fs::InputFile::open(folders.archive.string());
    if (!package.ok()) violation("the archive written can't be opened: " + package.failure().text);
    const platform::Status extracted =
        update::extractPackage(std::move(package.value()), folders.extraction.string(),
                               (folders.root / "out").string(), workers)
            .status();
    if (!extracted.ok() && extracted.failure().text.empty()) violation("a failure without text");
    checkNothingOutside(folders);
    fsys::remove_all(folders.extraction);
    return 0;
}
