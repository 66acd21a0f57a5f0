#include "archive/package_signature.hpp"

#include <algorithm>
#include <future>
#include <new>
#include <span>
#include <system_error>

#include <sodium.h>

#include "archive/utf8.hpp"
#include "platform/fs.hpp"

namespace archive::signature {
namespace {

namespace fs = platform::fs;
using platform::Failure;
using platform::quoted;
using platform::Status;

const std::string_view untrustedPrefix = "untrusted comment: ";
const std::string_view trustedPrefix = "trusted comment: ";

// The package is hashed in pieces of this size, the next read while the last is hashed.
constexpr std::size_t pieceSize = 4 * 1024 * 1024;

Failure malformed(const std::string& reason) { return Failure{std::errc::bad_message, reason}; }

/// Decodes base64 that must give exactly `out.size()` bytes.
template <std::size_t size>
bool decodeExactly(std::string_view text, std::array<unsigned char, size>& out) {
    std::size_t length = 0;
    return sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                             nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == out.size();
}

bool hasControlCharacter(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

/// Splits the text into exactly four lines, each without its line end.
Result<std::array<std::string_view, 4>> fourLines(std::string_view text) {
    if (text.empty()) return malformed("the file is empty");
    std::array<std::string_view, 4> lines;
    for (std::string_view& line : lines) {
        if (text.empty()) return malformed("fewer than four lines");
        const std::size_t end = std::min(text.find('\n'), text.size());
        line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (hasControlCharacter(line)) return malformed("a control character in a line");
    }
    if (!text.empty()) return malformed("more than four lines");
    return lines;
}

/// Hands each piece of the file, from where its reads stand to its end, to `take`, while another
/// thread reads the next piece.
template <class Take>
Status eachPiece(fs::InputFile& file, Take take) {
    std::vector<char> pieces[2] = {std::vector<char>(pieceSize), std::vector<char>(pieceSize)};
    Result<std::size_t> got = file.read(pieces[0]);
    for (int current = 0; got.ok() && got.value() > 0; current ^= 1) {
        std::vector<char>& next = pieces[current ^ 1];
        auto reading = std::async(std::launch::async, [&] { return file.read(next); });
        take(std::span<const char>(pieces[current]).first(got.value()));
        got = reading.get();
    }
    return got.status();
}

/// The whole package, for a legacy signature, which Ed25519 checks over one buffer: refused
/// above legacyPackageLimit before anything of the package's size is allocated.
/// `action` names the signature in the failure.
Result<std::vector<unsigned char>> wholePackage(const std::string& action, fs::InputFile& package) {
    const Result<std::uint64_t> size = package.size();
    if (!size.ok()) return size.failure();
    if (size.value() > legacyPackageLimit)
        return Failure{std::errc::file_too_large,
                       action + ": legacy, taken only for a package of at most " +
                           std::to_string(legacyPackageLimit) + " bytes; the package " +
                           quoted(package.path()) + " has " + std::to_string(size.value()) +
                           " bytes"};
    // One byte more than the size: a package that grew since it was measured is checked with
    // what it gained, not as the bytes it had.
    std::vector<unsigned char> bytes(size.value() + 1);
    const Result<std::size_t> got =
        package.read(std::span(reinterpret_cast<char*>(bytes.data()), bytes.size()));
    if (!got.ok()) return got.failure();
    bytes.resize(got.value());
    return bytes;
}

/// The package's BLAKE2b-512, what a prehashed signature is over.
Result<std::vector<unsigned char>> prehash(fs::InputFile& package) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    const Status read = eachPiece(package, [&](std::span<const char> piece) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                                  piece.size());
    });
    if (!read.ok()) return read.failure();
    std::vector<unsigned char> hash(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
}

Status verifyWith(const Signature& signature, const std::string& signaturePath,
                  const PublicKey& key, fs::InputFile& package) {
    const std::string action = "signature " + quoted(signaturePath);
    Result<std::vector<unsigned char>> bytes =
        signature.prehashed ? prehash(package) : wholePackage(action, package);
    if (!bytes.ok()) return bytes.failure();
    if (crypto_sign_verify_detached(signature.signature.data(), bytes.value().data(),
                                    bytes.value().size(), key.key.data()) != 0)
        return Failure{std::errc::bad_message,
                       action + ": does not match the package " + quoted(package.path())};
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return Failure{std::errc::bad_message, action + ": does not match its trusted comment"};
    return {};
}

}  // namespace

std::string keyIdText(const KeyId& id) {
    // minisign shows the eight bytes as one little-endian number, without leading zeros.
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 0xF];
    }
    return text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
}

Result<PublicKey> parsePublicKey(std::string_view line) {
    std::array<unsigned char, 42> bytes;
    if (!decodeExactly(line, bytes) || bytes[0] != 'E' || bytes[1] != 'd')
        return malformed("public key \"" + std::string(line) + "\": not an Ed25519 minisign key");
    PublicKey key;
    std::copy(bytes.begin() + 2, bytes.begin() + 10, key.id.begin());
    std::copy(bytes.begin() + 10, bytes.end(), key.key.begin());
    return key;
}

Result<Signature> parseSignature(std::string_view text) {
    if (!isUtf8(text)) return malformed("not UTF-8 text");
    const Result<std::array<std::string_view, 4>> split = fourLines(text);
    if (!split.ok()) return split.failure();
    const std::array<std::string_view, 4>& lines = split.value();
    if (!lines[0].starts_with(untrustedPrefix))
        return malformed("the first line is not an untrusted comment");
    std::array<unsigned char, 74> bytes;
    if (!decodeExactly(lines[1], bytes))
        return malformed("the second line is not the base64 of a signature");
    const std::string_view algorithm(reinterpret_cast<const char*>(bytes.data()), 2);
    if (algorithm != "ED" && algorithm != "Ed")
        return malformed("the signature is neither of Ed25519 nor of prehashed Ed25519");
    if (!lines[2].starts_with(trustedPrefix))
        return malformed("the third line is not a trusted comment");
    Signature signature;
    signature.prehashed = algorithm == "ED";
    std::copy(bytes.begin() + 2, bytes.begin() + 10, signature.keyId.begin());
    std::copy(bytes.begin() + 10, bytes.end(), signature.signature.begin());
    signature.trustedComment = lines[2].substr(trustedPrefix.size());
    if (!decodeExactly(lines[3], signature.globalSignature))
        return malformed("the fourth line is not the base64 of a global signature");
    return signature;
}

Result<Signature> readSignature(fs::InputFile file) {
    const std::string path = file.path();
    std::string text(signatureFileLimit + 1, '\0');
    const Result<std::size_t> got = file.read(text);
    if (!got.ok()) return got.failure();
    const std::string action = "signature " + quoted(path);
    if (got.value() > signatureFileLimit)
        return Failure{std::errc::file_too_large,
                       action + ": larger than " + std::to_string(signatureFileLimit) + " bytes"};
    text.resize(got.value());
    Result<Signature> signature = parseSignature(text);
    if (!signature.ok())
        return Failure{signature.failure().code, action + ": malformed: " + signature.failure().text};
    return signature;
}

Status verify(const Signature& signature, const std::string& signaturePath,
              const std::vector<PublicKey>& trusted, fs::InputFile& package) {
    const auto key = std::find_if(trusted.begin(), trusted.end(),
                                  [&](const PublicKey& key) { return key.id == signature.keyId; });
    if (key == trusted.end())
        return Failure{std::errc::permission_denied,
                       "signature " + quoted(signaturePath) + ": made by the key " +
                           keyIdText(signature.keyId) + ", which is not trusted"};
    if (sodium_init() < 0)
        return Failure{std::errc::not_supported,
                       "signature " + quoted(signaturePath) + ": libsodium can't start"};
    try {
        return verifyWith(signature, signaturePath, *key, package);
    } catch (const std::bad_alloc&) {
        return platform::outOfMemory("verify " + quoted(package.path()));
    } catch (const std::system_error& error) {
        // std::async found no thread to read with.
        return Failure{std::errc::resource_unavailable_try_again,
                       "verify " + quoted(package.path()) + ": " + error.what()};
    }
}

}  // namespace archive::signature
