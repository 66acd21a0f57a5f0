#pragma once

#include <array>
#include <string>

namespace testing_support {

/// A minisign key pair made for one test run: a test key, never a vendor's.
struct SigningKey {
    std::array<unsigned char, 8> id;
    std::array<unsigned char, 32> publicKey;
    std::array<unsigned char, 64> secretKey;

    /// The public key's base64 line, as `minisign -G` writes it and UPDATE_PACKAGE_KEYS takes it.
    std::string publicLine() const;
};

SigningKey makeSigningKey();

enum class SignatureForm { prehashed, legacy };

/// The signature file that `minisign -S` writes for `bytes`, with "\n" line ends.
std::string signatureFile(const SigningKey& key, const std::string& bytes, SignatureForm form,
                          const std::string& trustedComment);

}  // namespace testing_support
