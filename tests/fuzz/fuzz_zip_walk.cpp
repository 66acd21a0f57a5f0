// Archive bytes in, read by the reader's walk of the structure and by libzip, its oracle. The walk
// may refuse what libzip opens only by a rule of its own, which the comparison names; it never opens
// what libzip refuses, and never gives a member that differs from libzip's.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../zip_oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("fuzz-zip-walk-" + std::to_string(::getpid())))
            .string();
    static const int removedAtExit = std::atexit([] { std::filesystem::remove(path); });
    (void)removedAtExit;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const testing_support::Comparison comparison = testing_support::compareReaders(path);
    if (!comparison.difference.empty()) {
        std::fprintf(stderr, "the walk and libzip differ: %s\n", comparison.difference.c_str());
        std::abort();
    }
    return 0;
}
