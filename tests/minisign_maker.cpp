#include "minisign_maker.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace testing_support {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

std::vector<unsigned char> sign(const SigningKey& key, const std::vector<unsigned char>& message) {
    std::vector<unsigned char> signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         key.secretKey.data());
    return signature;
}

}  // namespace

std::string SigningKey::publicLine() const {
    std::vector<unsigned char> bytes = {'E', 'd'};
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.insert(bytes.end(), publicKey.begin(), publicKey.end());
    return base64(bytes.data(), bytes.size());
}

SigningKey makeSigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium can't start");
    SigningKey key;
    randombytes_buf(key.id.data(), key.id.size());
    crypto_sign_keypair(key.publicKey.data(), key.secretKey.data());
    return key;
}

std::string signatureFile(const SigningKey& key, const std::string& bytes, SignatureForm form,
                          const std::string& trustedComment) {
    std::vector<unsigned char> message(bytes.begin(), bytes.end());
    if (form == SignatureForm::prehashed) {
        std::vector<unsigned char> hash(crypto_generichash_BYTES_MAX);
        crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
        message = hash;
    }
    const std::vector<unsigned char> signature = sign(key, message);
    std::vector<unsigned char> line = {'E', static_cast<unsigned char>(
                                                 form == SignatureForm::prehashed ? 'D' : 'd')};
    line.insert(line.end(), key.id.begin(), key.id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    std::vector<unsigned char> global = signature;
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    const std::vector<unsigned char> globalSignature = sign(key, global);
    return "untrusted comment: signature from a test key\n" + base64(line.data(), line.size()) +
           "\ntrusted comment: " + trustedComment + "\n" +
           base64(globalSignature.data(), globalSignature.size()) + "\n";
}

}  // namespace testing_support
