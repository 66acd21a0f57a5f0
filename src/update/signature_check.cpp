#include "update/signature_check.hpp"

#include "update/phases.hpp"

#include "archive/package_signature.hpp"

namespace update {

namespace fs = platform::fs;
namespace signature = archive::signature;
using platform::Result;
using platform::Status;

Result<std::string> verifiedComment(fs::InputFile& package, const std::vector<std::string>& keys) {
    std::vector<signature::PublicKey> trusted;
    for (const std::string& line : keys) {
        Result<signature::PublicKey> key = signature::parsePublicKey(line);
        if (!key.ok()) return key.failure();
        trusted.push_back(key.value());
    }
    const std::string signaturePath = package.path() + ".minisig";
    Result<signature::Signature> read = signature::readSignature(signaturePath);
    if (!read.ok()) return read.failure();
    if (Status verified = signature::verify(read.value(), signaturePath, trusted, package);
        !verified.ok())
        return verified.failure();
    return read.value().trustedComment;
}

std::optional<CheckedPackage> checkSignature(const std::string& packagePath,
                                            const std::vector<std::string>& keys,
                                            UpdateLog& log) {
    Result<fs::InputFile> package =
        fs::InputFile::open(packagePath, platform::fault::Kind::Inspect, fs::Sharing::readers);
    Result<std::string> comment =
        package.ok() ? verifiedComment(package.value(), keys) : package.failure();
    if (!comment.ok()) {
        log.info(comment.failure());
        log.info(signatureFailureLine);
        return std::nullopt;
    }
    log.info("升级包签名校验通过：" + comment.value());
    return CheckedPackage{std::move(package.value()), std::move(comment.value())};
}

}  // namespace update
