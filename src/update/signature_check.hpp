#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "update/update_log.hpp"

namespace update {

/// The trusted comment of the package's signature, read from the open `signatureFile`, once checked
/// as checkSignature checks it, without logging: the package is read from where its reads stand to
/// its end. Fails with what failed or does not match.
platform::Result<std::string> verifiedComment(platform::fs::InputFile& package,
                                              platform::fs::InputFile signatureFile,
                                              const std::vector<std::string>& keys);

/// What a package's trusted comment must name: the product and the channel that the build takes,
/// and a version above the release last completed on the installation.
struct ExpectedRelease {
    std::string product;
    std::string channel;
    std::string lastVersion;  // as the record keeps it: empty, or not a version, for none
};

/// The package as the intake holds it from its one open to the end of the unpacking, which reads
/// through that open.
struct HeldPackage {
    platform::fs::InputFile file;
    // The trusted comment of its signature and the version that it names; empty where no
    // signature is checked.
    std::string comment;
    std::string version;
};

/// Checks the package `packageName` of the held package folder against its signature
/// `<packageName>.minisig` beside it, both opened by their names in the folder, which one
/// of the minisign public keys `keys` must have made over exactly its bytes, with a trusted
/// comment that names the release that `expected` asks for. Logs "升级包签名校验通过：" and the
/// trusted comment, and returns the package as the check read it, opened so that on Windows no
/// one can write, rename or remove it while it stays open; or logs why and
/// "升级包签名校验失败，不能够进行系统升级！", and returns nothing, having changed nothing. A link
/// as the package is refused so (linkFailure()), never followed.
std::optional<HeldPackage> checkSignature(const platform::fs::Folder& packageFolder,
                                          const std::string& packageName,
                                          const std::vector<std::string>& keys,
                                          const platform::Result<ExpectedRelease>& expected,
                                          UpdateLog& log);

}  // namespace update
