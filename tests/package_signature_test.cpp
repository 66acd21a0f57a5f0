#include "archive/package_signature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "allocation_limit.hpp"
#include "minisign_maker.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"

namespace {
namespace signature = archive::signature;
using testing_support::makeSigningKey;
using testing_support::SignatureForm;
using testing_support::signatureFile;

const testing_support::SigningKey key = makeSigningKey();
const std::string comment = "timestamp:1767225600\tfile:pkg.zip\thashed";
const std::string good = signatureFile(key, "package", SignatureForm::prehashed, comment);

/// A file of `size` zero bytes at `path`, sparse where the file system allows.
void writeZeros(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
}

platform::Status verified(const std::string& signatureText, const std::string& packagePath) {
    auto package = platform::fs::InputFile::open(packagePath);
    if (!package.ok()) return package.failure();
    return signature::verify(
        signature::parseSignature(signatureText).value(), packagePath + ".minisig",
        {signature::parsePublicKey(key.publicLine()).value()}, package.value());
}

/// The check's failure for a legacy signature beside the package at `package` of `size` bytes.
std::string legacyRefusal(const std::string& package, const std::string& size) {
    return "signature \"" + package + ".minisig\": legacy, taken only for a package of at most " +
           "33554432 bytes; the package \"" + package + "\" has " + size + " bytes";
}

std::string line(const std::string& text, int number) {
    std::size_t start = 0;
    for (int i = 0; i < number; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

TEST(SignatureFile, TheFourLinesAreRead) {
    const auto parsed = signature::parseSignature(good);
    ASSERT_TRUE(parsed.ok()) << parsed.failure().text;
    EXPECT_TRUE(parsed.value().prehashed);
    EXPECT_EQ(parsed.value().keyId, key.id);
    EXPECT_EQ(parsed.value().trustedComment, comment);
    const auto legacy =
        signature::parseSignature(signatureFile(key, "package", SignatureForm::legacy, comment));
    ASSERT_TRUE(legacy.ok()) << legacy.failure().text;
    EXPECT_FALSE(legacy.value().prehashed);
}

// What minisign and editors on Windows write: CR LF line ends, no line end after the last line.
TEST(SignatureFile, LineEndsMayBeCrLfAndTheLastMayBeMissing) {
    std::string crLf;
    for (char c : good) crLf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {crLf, good.substr(0, good.size() - 1)}) {
        const auto parsed = signature::parseSignature(text);
        ASSERT_TRUE(parsed.ok()) << parsed.failure().text;
        EXPECT_EQ(parsed.value().trustedComment, comment);
    }
}

TEST(SignatureFile, EachMalformedPartIsNamed) {
    const std::string signatureLine = line(good, 1);
    // "ED" is "RU" in base64, "Et" is "RX".
    const std::string otherAlgorithm = "RX" + signatureLine.substr(2);
    const struct {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"empty", "", "the file is empty"},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
         "fewer than four lines"},
        {"five lines", good + "more\n", "more than four lines"},
        {"an empty fifth line", good + "\n", "more than four lines"},
        {"not UTF-8", replaced(good, "hashed", "hash\xC0\xAF"), "not UTF-8 text"},
        {"a lone CR in a comment", replaced(good, "hashed", "hash\red"),
         "a control character in a line"},
        {"a NUL", replaced(good, "hashed", std::string("hash\0ed", 7)),
         "a control character in a line"},
        {"no untrusted comment", replaced(good, "untrusted comment: ", "untrusted: "),
         "the first line is not an untrusted comment"},
        {"a signature of 72 bytes", replaced(good, signatureLine, signatureLine.substr(0, 96)),
         "the second line is not the base64 of a signature"},
        {"a signature line with a blank", replaced(good, signatureLine, signatureLine + " "),
         "the second line is not the base64 of a signature"},
        {"another algorithm", replaced(good, signatureLine, otherAlgorithm),
         "the signature is neither of Ed25519 nor of prehashed Ed25519"},
        {"no trusted comment", replaced(good, "trusted comment: timestamp", "timestamp"),
         "the third line is not a trusted comment"},
        {"a short global signature", replaced(good, line(good, 3), line(good, 3).substr(0, 40)),
         "the fourth line is not the base64 of a global signature"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto parsed = signature::parseSignature(each.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.failure().text, each.reason);
        EXPECT_EQ(parsed.failure().code, std::errc::bad_message);
    }
}

TEST(SignatureFile, KeyIdsShowAsMinisignShowsThem) {
    EXPECT_EQ(signature::keyIdText({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}),
              "EFCDAB8967452301");
    EXPECT_EQ(signature::keyIdText({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}),
              "123456789ABCDEF");
    EXPECT_EQ(signature::keyIdText({0x0A, 0, 0, 0, 0, 0, 0, 0}), "A");
    EXPECT_EQ(signature::keyIdText({}), "0");
}

TEST(PublicKey, OnlyAnEd25519KeysBase64LineIsTaken) {
    const auto parsed = signature::parsePublicKey(key.publicLine());
    ASSERT_TRUE(parsed.ok()) << parsed.failure().text;
    EXPECT_EQ(parsed.value().id, key.id);
    EXPECT_EQ(parsed.value().key, key.publicKey);
    const std::string keyLine = key.publicLine();
    for (const std::string& malformed :
         {std::string(), keyLine.substr(0, 52), keyLine + "AAAA", "untrusted comment: " + keyLine,
          "RX" + keyLine.substr(2)}) {
        const auto refused = signature::parsePublicKey(malformed);
        ASSERT_FALSE(refused.ok()) << malformed;
        EXPECT_EQ(refused.failure().text,
                  "public key \"" + malformed + "\": not an Ed25519 minisign key");
    }
}

// A legacy signature is checked with the package whole in memory: it is taken up to its bound and
// refused a byte above it, where a prehashed one is taken.
TEST(Verify, ALegacySignatureIsTakenUpToItsBound) {
    const testing_support::Scratch scratch;
    const std::string package = scratch.path("pkg.zip");
    const std::uint64_t limit = signature::legacyPackageLimit;
    const struct {
        const char* name;
        std::uint64_t size;
        SignatureForm form;
        bool taken;
    } cases[] = {
        {"legacy, at the bound", limit, SignatureForm::legacy, true},
        {"legacy, a byte above", limit + 1, SignatureForm::legacy, false},
        {"prehashed, a byte above", limit + 1, SignatureForm::prehashed, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        writeZeros(scratch.root() / "pkg.zip", each.size);
        const platform::Status status =
            verified(signatureFile(key, std::string(each.size, '\0'), each.form, comment), package);
        if (each.taken) {
            EXPECT_TRUE(status.ok()) << status.failure().text;
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.failure().code, std::errc::file_too_large);
        EXPECT_EQ(status.failure().text, legacyRefusal(package, "33554433"));
    }
}

// A forged legacy signature beside a sparse package of 8 GiB, which anyone who may write the
// package folder can make: refused before anything of the package's size is allocated.
TEST(Verify, ALegacySignatureBesideAHugePackageIsRefusedWithoutItsMemory) {
    const testing_support::Scratch scratch;
    const std::string package = scratch.path("pkg.zip");
    writeZeros(scratch.root() / "pkg.zip", std::uint64_t{8} << 30);
    platform::Status status;
    {
        const testing_support::AllocationLimit limit(1024 * 1024);
        status = verified(signatureFile(key, "package", SignatureForm::legacy, comment), package);
        EXPECT_EQ(testing_support::AllocationLimit::counted(), 0u);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().text, legacyRefusal(package, "8589934592"));
}

}  // namespace
