#include "archive/content_type.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/fs.hpp"

namespace archive {
namespace {

constexpr std::size_t signatureLength = 8;

struct Signature {
    std::string_view leadingBytes;
    const char* extension;
};

constexpr std::array<Signature, 5> signatures{{
    {std::string_view("PK\x03\x04", 4), "zip"},
    {std::string_view("PK\x05\x06", 4), "zip"},  // an empty archive
    {std::string_view("PK\x07\x08", 4), "zip"},  // a spanned archive
    {std::string_view("Rar!\x1A\x07\x00", 7), "rar"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "rar"},
}};

// Up to `signatureLength` leading bytes of the file; fewer when it is shorter.
Result<std::string> leadingBytes(const std::string& path) {
    Result<platform::fs::InputFile> file = platform::fs::InputFile::open(path);
    if (!file.ok()) return file.failure();
    std::string bytes(signatureLength, '\0');
    const Result<std::size_t> got = file.value().read(bytes);
    if (!got.ok()) return got.failure();
    bytes.resize(got.value());
    return bytes;
}

}  // namespace

Result<std::optional<std::string>> detectContentType(const std::string& path) {
    const Result<std::string> bytes = leadingBytes(path);
    if (!bytes.ok()) return bytes.failure();
    for (const Signature& signature : signatures) {
        if (std::string_view(bytes.value()).substr(0, signature.leadingBytes.size()) ==
            signature.leadingBytes) {
            return std::optional<std::string>(signature.extension);
        }
    }
    return std::optional<std::string>();
}

}  // namespace archive
