// blake2b_rate <file>: hashes the file's bytes, read into memory first, with BLAKE2b-512 on one
// thread through libsodium's crypto_generichash, the hash that the signature check computes over
// a package, and prints the seconds that the hash alone took, so that bench/run.py can set the
// check beside the hash's own rate.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <sodium.h>

int main(int argc, char** argv) {
    if (argc != 2 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: blake2b_rate <file>\n");
        return 1;
    }
    std::ifstream file(argv[1], std::ios::binary | std::ios::ate);
    std::vector<char> bytes(file ? static_cast<std::size_t>(file.tellg()) : 0);
    if (!file.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        std::fprintf(stderr, "can't read %s\n", argv[1]);
        return 1;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    const auto start = std::chrono::steady_clock::now();
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}
