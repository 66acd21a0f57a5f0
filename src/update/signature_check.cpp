#include "update/signature_check.hpp"

#include "update/package_release.hpp"
#include "update/phases.hpp"

#include "archive/package_signature.hpp"
#include "platform/path.hpp"

namespace update {

namespace fs = platform::fs;
namespace signature = archive::signature;
using platform::Result;
using platform::Status;

Result<std::string> verifiedComment(fs::InputFile& package, fs::InputFile signatureFile,
                                    const std::vector<std::string>& keys) {
    std::vector<signature::PublicKey> trusted;
    for (const std::string& line : keys) {
        Result<signature::PublicKey> key = signature::parsePublicKey(line);
        if (!key.ok()) return key.failure();
        trusted.push_back(key.value());
    }
    const std::string signaturePath = signatureFile.path();
    Result<signature::Signature> read = signature::readSignature(std::move(signatureFile));
    if (!read.ok()) return read.failure();
    if (Status verified = signature::verify(read.value(), signaturePath, trusted, package);
        !verified.ok())
        return verified.failure();
    return read.value().trustedComment;
}

namespace {

/// The version that `comment`, made for the package at `packagePath`, names, where it names the
/// release that `expected` asks for; else the refusal.
Result<std::string> expectedVersion(const std::string& comment, const std::string& packagePath,
                                    const ExpectedRelease& expected) {
    const std::string action = "signature " + platform::quoted(packagePath + ".minisig") + ": ";
    const auto refused = [&action](const std::string& reason) {
        return platform::Failure{std::errc::permission_denied, action + reason};
    };
    const Result<PackageRelease> release = packageRelease(comment);
    if (!release.ok()) return refused(release.failure().text);
    const auto other = [](const char* field, const std::string& given, const std::string& taken) {
        return std::string("the package is for the ") + field + " " + platform::quoted(given) +
               ", not " + platform::quoted(taken);
    };
    if (release.value().product != expected.product)
        return refused(other("product", release.value().product, expected.product));
    if (release.value().channel != expected.channel)
        return refused(other("channel", release.value().channel, expected.channel));
    const std::string& version = release.value().version;
    const std::optional<Version> offered = Version::parse(version);
    if (!offered) return refused("the version " + platform::quoted(version) + " is not a version");
    const std::optional<Version> last = Version::parse(expected.lastVersion);
    if (last && offered->compare(*last) <= 0)
        return refused("the version " + version + " is not above " + expected.lastVersion +
                       ", the release last completed on this installation");
    return version;
}

}  // namespace

std::optional<HeldPackage> checkSignature(const fs::Folder& packageFolder,
                                          const std::string& packageName,
                                          const std::vector<std::string>& keys,
                                          const Result<ExpectedRelease>& expected, UpdateLog& log) {
    const std::string packagePath = platform::path::join(packageFolder.path(), packageName);
    Result<fs::InputFile> package = packageFolder.openFile(
        packageName, platform::fault::Kind::Inspect, fs::Sharing::readers, fs::Links::refused);
    Result<fs::InputFile> signatureFile = package.ok()
                                              ? packageFolder.openFile(packageName + ".minisig")
                                              : Result<fs::InputFile>(package.failure());
    Result<std::string> comment =
        signatureFile.ok()
            ? verifiedComment(package.value(), std::move(signatureFile.value()), keys)
            : signatureFile.failure();
    Result<std::string> version =
        !comment.ok()    ? comment.failure()
        : expected.ok() ? expectedVersion(comment.value(), packagePath, expected.value())
                        : expected.failure();
    if (!version.ok()) {
        log.info(version.failure());
        log.info(signatureFailureLine);
        return std::nullopt;
    }
    log.info("升级包签名校验通过：" + comment.value());
    return HeldPackage{std::move(package.value()), std::move(comment.value()),
                       std::move(version.value())};
}

}  // namespace update
