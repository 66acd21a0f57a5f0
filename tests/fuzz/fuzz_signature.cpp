// Signature file bytes in, minisign's format parsed. Invariants: a failure always comes with its
// text, and a trusted comment taken holds nothing that would break the update log's line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "archive/package_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = archive::signature::parseSignature(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok() && parsed.failure().text.empty()) {
        std::fprintf(stderr, "invariant broken: a failure without its text\n");
        std::abort();
    }
    if (parsed.ok() &&
        parsed.value().trustedComment.find_first_of(std::string_view("\r\n\0", 3)) !=
            std::string_view::npos) {
        std::fprintf(stderr, "invariant broken: a line end or NUL in the trusted comment\n");
        std::abort();
    }
    return 0;
}
