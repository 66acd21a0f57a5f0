#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"

namespace platform::fs {
class InputFile;
}

// The package's signature in minisign's format: Ed25519 (libsodium), over the package's BLAKE2b-512
// ("ED", minisign's default) or over its bytes themselves ("Ed", the legacy form), with a global
// signature over the signature and the trusted comment.
namespace archive::signature {

using platform::Result;

using KeyId = std::array<unsigned char, 8>;

/// A minisign public key.
struct PublicKey {
    KeyId id;
    std::array<unsigned char, 32> key;
};

/// A signature file's contents.
struct Signature {
    bool prehashed;  // "ED": made over the BLAKE2b-512 of the bytes; "Ed": over the bytes
    KeyId keyId;
    std::array<unsigned char, 64> signature;
    std::string trustedComment;
    std::array<unsigned char, 64> globalSignature;  // over signature + trustedComment
};

/// The largest signature file taken: minisign's comments fit with room to spare.
inline constexpr std::size_t signatureFileLimit = 16384;

/// The largest package taken with a legacy signature: Ed25519 checks it whole in memory, and the
/// run stays under 64 MB. Larger packages are signed in the default, prehashed form.
inline constexpr std::uint64_t legacyPackageLimit = 32 * 1024 * 1024;

/// The key ID as minisign shows it: upper-case hexadecimal digits, without leading zeros.
std::string keyIdText(const KeyId& id);

/// Decodes a public key's base64 line, the second line of what `minisign -G` writes. Fails when
/// it isn't the base64 of an Ed25519 key.
Result<PublicKey> parsePublicKey(std::string_view line);

/// Parses a signature file's text: UTF-8, four lines ("\n" or "\r\n" ends each, the last may end
/// without), with no control character but the tab: "untrusted comment: ...", the signature's
/// base64, "trusted comment: ..." and the global signature's base64. Fails with the reason
/// (std::errc::bad_message), without a path.
Result<Signature> parseSignature(std::string_view text);

/// Reads and parses the open signature file `file`, of at most signatureFileLimit bytes. Fails with
/// the seam's failure when it can't be read, and with `signature "<path>": ...` saying how it is
/// malformed.
Result<Signature> readSignature(platform::fs::InputFile file);

/// Checks `signature` (read from `signaturePath`, which failures name) against `package`, read
/// from its start to its end: the key it names must be among `trusted`, its signature must be
/// over exactly the package's bytes, and its global signature over its trusted comment. Fails with
/// the key ID of a key that is not trusted, with a legacy signature beside a package above
/// legacyPackageLimit (std::errc::file_too_large), or with what does not match; a read of the
/// package fails with the seam's failure, memory that runs out with outOfMemory(). Hashes on this
/// thread while another reads the next piece.
platform::Status verify(const Signature& signature, const std::string& signaturePath,
                        const std::vector<PublicKey>& trusted, platform::fs::InputFile& package);

}  // namespace archive::signature
