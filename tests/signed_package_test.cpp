#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>

#include "archive/package_signature.hpp"
#include "minisign_maker.hpp"
#include "run_fixture.hpp"
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "scratch.hpp"
#include "update/run.hpp"
#include "zip_maker.hpp"

namespace {
namespace fsys = std::filesystem;
namespace fault = platform::fault;
using testing_support::makeSigningKey;
using testing_support::readFile;
using testing_support::SignatureForm;
using testing_support::signatureFile;
using testing_support::SigningKey;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::writeFile;

const SigningKey vendorKey = makeSigningKey();
const SigningKey nextKey = makeSigningKey();
const SigningKey strangerKey = makeSigningKey();

const std::string product = "nax-server";
const std::string channel = "stable";
const std::string comment = "product=nax-server channel=stable version=2.0\tfile:pkg.zip\thashed";
const std::string passLine = "升级包签名校验通过：";
const std::string failLine = "升级包签名校验失败，不能够进行系统升级！";
const std::string completionLine = "系统升级完成，请重启体验新版本！";

const Tree installed = {{"update.exe", "old updater"}, {"app.dll", "old dll"}};
const Tree staleExtraction = {{"left.txt", "from an earlier run"}};

/// What a case puts into the package folder, and which keys the run trusts.
struct Signing {
    std::string package;
    std::string signature;
    bool withSignature = true;
    std::vector<std::string> keys = {vendorKey.publicLine()};
};

std::string flippedChar(std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

std::size_t lineStart(const std::string& text, int number) {
    std::size_t start = 0;
    for (int i = 0; i < number; ++i) start = text.find('\n', start) + 1;
    return start;
}

class SignedPackage : public testing_support::Run {
  protected:
    SignedPackage() {
        testing_support::makeZip(scratch.path("made.zip"), {{"app.dll", "new dll"}});
        zip = readFile(scratch.root() / "made.zip");
        fsys::remove(scratch.root() / "made.zip");
    }

    /// The installation, a stale extraction folder and the package folder made afresh, on a
    /// machine whose record knows no release of it.
    void prepare(const Signing& signing) {
        forgetRecord();
        for (const char* folder : {"srv", "srv_old", "srv_extract", "pkg"})
            fsys::remove_all(scratch.root() / folder);
        fsys::remove(scratch.root() / "commands.txt");
        for (const auto& [name, contents] : installed) writeFile(installation() / name, contents);
        for (const auto& [name, contents] : staleExtraction)
            writeFile(scratch.root() / "srv_extract" / name, contents);
        writeFile(packagePath(), signing.package);
        if (signing.withSignature) writeFile(signaturePath(), signing.signature);
        settings.packageKeys = signing.keys;
        settings.packageProduct = product;
        settings.packageChannel = channel;
    }

    Signing signedBy(const SigningKey& key, SignatureForm form = SignatureForm::prehashed,
                     const std::string& trustedComment = comment) const {
        return Signing{zip, signatureFile(key, zip, form, trustedComment)};
    }

    /// The update log's messages after the two opening lines.
    std::vector<std::string> intakeLines() const {
        std::vector<std::string> lines = logLines();
        lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
        return lines;
    }

    /// The run ended at the check, with nothing changed but the new update log.
    void expectNothingChanged(const Signing& signing) const {
        EXPECT_EQ(snapshot(installation()), installed);
        EXPECT_EQ(snapshot(scratch.root() / "srv_extract"), staleExtraction);
        EXPECT_EQ(readFile(packagePath()), signing.package);
        if (signing.withSignature) {
            EXPECT_EQ(readFile(signaturePath()), signing.signature);
        }
        EXPECT_FALSE(fsys::exists(scratch.root() / "commands.txt"));
    }

    std::string packagePath() const { return platform::path::join(scratch.path("pkg"), "pkg.zip"); }
    std::string signaturePath() const { return packagePath() + ".minisig"; }

    std::string zip;
};

TEST_F(SignedPackage, EachCaseIsTakenOrRefusedForItsCause) {
    const std::string malformed = "signature \"" + signaturePath() + "\": malformed: ";
    const std::string noMatch =
        "signature \"" + signaturePath() + "\": does not match the package \"" + packagePath() + "\"";
    const std::string commentNoMatch =
        "signature \"" + signaturePath() + "\": does not match its trusted comment";
    const std::string legacyAboveItsBound =
        "signature \"" + signaturePath() + "\": legacy, taken only for a package of at most " +
        "33554432 bytes; the package \"" + packagePath() + "\" has 33554433 bytes";
    // The seam's own text for a signature file that isn't there, in a package folder that is.
    fsys::create_directories(scratch.root() / "pkg");
    const std::string missing = platform::fs::InputFile::open(signaturePath()).failure().text;
    const Signing good = signedBy(vendorKey);
    const std::size_t signatureLine = lineStart(good.signature, 1);
    const std::size_t globalLine = lineStart(good.signature, 3);
    const auto changed = [&](std::function<void(Signing&)> change) {
        Signing signing = good;
        change(signing);
        return signing;
    };
    const auto trustingBoth = [&](Signing signing) {
        signing.keys = {vendorKey.publicLine(), nextKey.publicLine()};
        return signing;
    };
    const struct {
        const char* name;
        Signing signing;
        std::string cause;  // empty: the package is taken
    } cases[] = {
        {"prehashed", good, ""},
        {"legacy", signedBy(vendorKey, SignatureForm::legacy), ""},
        {"crlf line ends", changed([](Signing& s) {
             for (std::size_t at = 0; (at = s.signature.find('\n', at)) != std::string::npos;
                  at += 2)
                 s.signature.insert(at, "\r");
         }),
         ""},
        {"the first of two trusted keys", trustingBoth(good), ""},
        {"the second of two trusted keys", trustingBoth(signedBy(nextKey)), ""},
        {"a package byte flipped", changed([](Signing& s) { s.package[s.package.size() / 2] ^= 1; }),
         noMatch},
        {"a legacy package byte flipped", changed([&](Signing& s) {
             s = signedBy(vendorKey, SignatureForm::legacy);
             s.package[s.package.size() / 2] ^= 1;
         }),
         noMatch},
        {"a legacy signature beside a package a byte above its bound", changed([&](Signing& s) {
             s.package +=
                 std::string(archive::signature::legacyPackageLimit + 1 - zip.size(), '\0');
             s.signature = signatureFile(vendorKey, s.package, SignatureForm::legacy, comment);
         }),
         legacyAboveItsBound},
        {"a signature byte flipped",
         changed([&](Signing& s) { s.signature = flippedChar(s.signature, signatureLine + 30); }),
         noMatch},
        {"the trusted comment changed",
         changed([](Signing& s) { s.signature.replace(s.signature.find("hashed"), 1, "H"); }),
         commentNoMatch},
        {"a global signature byte flipped",
         changed([&](Signing& s) { s.signature = flippedChar(s.signature, globalLine + 30); }),
         commentNoMatch},
        {"another file's signature", changed([&](Signing& s) {
             s.signature = signatureFile(vendorKey, zip + " ", SignatureForm::prehashed, comment);
         }),
         noMatch},
        {"an untrusted key", signedBy(strangerKey),
         "signature \"" + signaturePath() + "\": made by the key " +
             archive::signature::keyIdText(strangerKey.id) + ", which is not trusted"},
        {"no signature file", changed([](Signing& s) { s.withSignature = false; }), missing},
        {"an empty signature file", changed([](Signing& s) { s.signature.clear(); }),
         malformed + "the file is empty"},
        {"a signature file cut in its second line",
         changed([&](Signing& s) { s.signature.resize(signatureLine + 50); }),
         malformed + "fewer than four lines"},
        {"a signature file cut in its last line",
         changed([](Signing& s) { s.signature.resize(s.signature.size() - 10); }),
         malformed + "the fourth line is not the base64 of a global signature"},
        {"an oversized signature file", changed([](Signing& s) {
             s.signature.replace(s.signature.find("hashed"), 0, std::string(16384, 'x'));
         }),
         "signature \"" + signaturePath() + "\": larger than 16384 bytes"},
        {"a non-UTF-8 signature file",
         changed([](Signing& s) { s.signature.replace(s.signature.find("hashed"), 1, "\xE8"); }),
         malformed + "not UTF-8 text"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        prepare(each.signing);
        run();
        const std::vector<std::string> lines = intakeLines();
        ASSERT_GE(lines.size(), 2u);
        if (each.cause.empty()) {
            EXPECT_EQ(lines.front(), passLine + comment);
            EXPECT_EQ(lines.back(), completionLine);
            EXPECT_EQ(snapshot(installation()), Tree({{"update.exe", "old updater"},
                                                       {"app.dll", "new dll"}}));
            continue;
        }
        EXPECT_EQ(lines, std::vector<std::string>({each.cause, failLine}));
        expectNothingChanged(each.signing);
    }
}

/// The trusted comment of a release of this product and channel.
std::string releaseComment(const std::string& version) {
    return "product=" + product + " channel=" + channel + " version=" + version;
}

// What the trusted comment names decides, after the signature: the product and the channel that
// the build takes, and a version above the one that the last completed run on this installation
// installed, where one did.
TEST_F(SignedPackage, APackageIsTakenOnlyForThisProductChannelAndANewerVersion) {
    const std::string cause = "signature \"" + signaturePath() + "\": ";
    const std::string otherProduct = cause + "the package is for the product ";
    const auto notAbove = [&](const std::string& version, const std::string& last) {
        return cause + "the version " + version + " is not above " + last +
               ", the release last completed on this installation";
    };
    const struct {
        const char* name;
        std::string installedBefore;  // the version of a completed run before; "": none
        std::string comment;
        std::string cause;  // empty: the package is taken
    } cases[] = {
        {"the first run, any version", "", releaseComment("0.0.1-alpha"), ""},
        {"a newer version", "1.9", releaseComment("1.10"), ""},
        {"a release above its pre-release", "2.0-rc.1", releaseComment("v2.0"), ""},
        {"fields in another order among other words", "1.0",
         "hashed version=2 by-the-vendor channel=stable\tproduct=nax-server", ""},
        {"an older version", "2.0", releaseComment("1.9.9"), notAbove("1.9.9", "2.0")},
        {"the same version", "2.0", releaseComment("2.0.0"), notAbove("2.0.0", "2.0")},
        {"a pre-release of the same version", "2.0", releaseComment("2.0-rc.2"),
         notAbove("2.0-rc.2", "2.0")},
        {"another product", "", "product=nax-client channel=stable version=3.0",
         otherProduct + "\"nax-client\", not \"nax-server\""},
        {"another channel", "", "product=nax-server channel=beta version=3.0",
         cause + "the package is for the channel \"beta\", not \"stable\""},
        {"no fields", "", "pkg-3.0 for production",
         cause + "the trusted comment names no product (product=...)"},
        {"no version", "", "product=nax-server channel=stable",
         cause + "the trusted comment names no version (version=...)"},
        {"a field named in capitals", "", "Product=nax-server channel=stable version=3.0",
         cause + "the trusted comment names no product (product=...)"},
        {"a field twice", "", releaseComment("3.0") + " channel=stable",
         cause + "the trusted comment names the channel twice"},
        {"a version that is none", "", releaseComment("3.0.x"),
         cause + "the version \"3.0.x\" is not a version"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string& before = each.installedBefore;
        prepare(signedBy(vendorKey, SignatureForm::prehashed, releaseComment(before)));
        if (!before.empty()) {
            // The same installation folder as it was before that run, with the record of it.
            run();
            ASSERT_EQ(intakeLines().back(), completionLine);
            fsys::remove_all(scratch.root() / "srv_old");
            for (const auto& [name, contents] : installed) writeFile(installation() / name, contents);
            for (const auto& [name, contents] : staleExtraction)
                writeFile(scratch.root() / "srv_extract" / name, contents);
        }
        const Signing signing = signedBy(vendorKey, SignatureForm::prehashed, each.comment);
        writeFile(packagePath(), signing.package);
        writeFile(signaturePath(), signing.signature);
        fsys::remove(scratch.root() / "commands.txt");
        run();
        const std::vector<std::string> lines = intakeLines();
        ASSERT_GE(lines.size(), 2u);
        if (each.cause.empty()) {
            EXPECT_EQ(lines.front(), passLine + each.comment);
            EXPECT_EQ(lines.back(), completionLine);
            continue;
        }
        EXPECT_EQ(lines, std::vector<std::string>({each.cause, failLine}));
        expectNothingChanged(signing);
    }
}

TEST_F(SignedPackage, ABuildWithoutKeysLooksForNoSignature) {
    Signing signing = signedBy(strangerKey);
    signing.keys.clear();
    prepare(signing);
    run();
    const std::vector<std::string> lines = intakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("解压新版本升级包", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back(), completionLine);
}

// Every file-system operation of a signed run, failed in turn: where the run ends at the check,
// nothing has changed; it ends there for each operation that reads the package or its signature.
TEST_F(SignedPackage, AFailureOfAnyOperationAtTheCheckChangesNothing) {
    const Signing signing = signedBy(vendorKey);
    const unsigned counted =
        static_cast<unsigned>(fault::Kind::Inspect) | static_cast<unsigned>(fault::Kind::Change);
    prepare(signing);
    fault::arm(0, 0, fault::Effect::Fail, counted);
    run();
    const std::uint64_t operations = fault::count();
    ASSERT_EQ(intakeLines().back(), completionLine);
    std::map<std::string, int> endings;
    for (std::uint64_t k = 1; k <= operations; ++k) {
        prepare(signing);
        fault::arm(k, EACCES, fault::Effect::Fail, counted);
        run();
        fault::disarm();
        SCOPED_TRACE("failing operation " + std::to_string(k) + " of " +
                     std::to_string(operations));
        const std::vector<std::string> lines = intakeLines();
        if (lines.empty()) continue;  // the run ended before its log: start-up's own tests
        endings[lines.back()]++;
        if (lines.back() == failLine) expectNothingChanged(signing);
    }
    std::printf("signed fault sweep: N=%llu operations\n",
                static_cast<unsigned long long>(operations));
    for (const auto& [ending, count] : endings) std::printf("  %3d x %s\n", count, ending.c_str());
    // Opening the package, opening its signature, reading each.
    EXPECT_GE(endings[failLine], 4);
}

// On Windows a death test's child runs the test again in a process of its own, in scratch folders
// of its own: the run it ends is not the parent's.
#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// A signed upgrade ends (killed, power lost) in its clean-up: the recovery that finishes it
// records the version as completed, and the same package is then refused as no newer.
TEST_F(SignedPackage, TheRecoveryThatCompletesAnUpgradeRecordsItsVersion) {
    const Signing signing = signedBy(vendorKey);
    prepare(signing);
    EXPECT_EXIT(
        {
            fault::observe([&] {
                if (readFile(scratch.root() / "srv_old" / "update.log")
                        .find("删除升级过程中生成的临时文件") != std::string::npos)
                    std::_Exit(3);
            });
            update::runUpdate({installation().string()}, settings);
        },
        testing::ExitedWithCode(3), "");
    run();
    ASSERT_EQ(logLines().back(), completionLine);
    EXPECT_EQ(snapshot(installation()), Tree({{"update.exe", "old updater"}, {"app.dll", "new dll"}}));
    fsys::remove_all(scratch.root() / "srv_old");
    for (const auto& [name, contents] : installed) writeFile(installation() / name, contents);
    writeFile(packagePath(), signing.package);
    writeFile(signaturePath(), signing.signature);
    run();
    EXPECT_EQ(intakeLines(), std::vector<std::string>(
                                 {"signature \"" + signaturePath() +
                                      "\": the version 2.0 is not above 2.0, the release last "
                                      "completed on this installation",
                                  failLine}));
}
#endif

/// A package of many members, so that several workers unpack it, and an impostor of the same
/// names.
struct Swapped {
    std::vector<testing_support::Member> package;
    std::vector<testing_support::Member> impostor;
    Tree installed;  // the installation once the package is installed
};

Swapped swappedPackages() {
    Swapped swapped;
    swapped.installed = {{"update.exe", "old updater"}};
    for (int i = 0; i < 24; ++i) {
        const std::string name = "bin/f" + std::to_string(i) + ".dll";
        swapped.package.push_back({name, std::string(20000 + i, 'n')});
        swapped.impostor.push_back({name, "planted"});
        swapped.installed[name] = swapped.package.back().contents;
    }
    swapped.installed["bin/"] = "";
    return swapped;
}

// Another process renames an impostor over the package at a moment after the package's one open:
// right after the check passed, right after the unpacking's line, or once the extraction folder
// is made, before the workers take their readers. The archive and its workers read through that
// open, never the path: what is installed is what was opened (and checked). On POSIX each rename
// succeeds; on Windows a checked package, held without delete sharing, can't be renamed over.
TEST_F(SignedPackage, APackageSwappedAfterItsOpenIsNotWhatIsUnpacked) {
    const Swapped swapped = swappedPackages();
    testing_support::makeZip(scratch.path("made.zip"), swapped.package);
    const std::string package = readFile(scratch.root() / "made.zip");
    const Signing signing{package,
                          signatureFile(vendorKey, package, SignatureForm::prehashed, comment)};
    Signing unkeyed = signing;
    unkeyed.keys.clear();
    const fsys::path extraction = scratch.root() / "srv_extract";
    const fsys::path log = scratch.root() / "srv_old" / "update.log";
    const auto logged = [&](const std::string& line) {
        return readFile(log).find(line) != std::string::npos;
    };
    const std::string unpackLine = "解压新版本升级包";
    const struct {
        const char* moment;
        const Signing& signing;
        std::function<bool()> reached;
    } cases[] = {
        {"right after the check", signing, [&] { return logged(passLine); }},
        {"right after the unpacking's line", signing, [&] { return logged(unpackLine); }},
        {"once the extraction folder is made", signing,
         [&] { return fsys::exists(extraction) && logged(unpackLine); }},
        {"right after the unpacking's line, without keys", unkeyed,
         [&] { return logged(unpackLine); }},
        {"once the extraction folder is made, without keys", unkeyed,
         [&] { return fsys::exists(extraction) && logged(unpackLine); }},
    };
    settings.extractionWorkers = 4;
    const fsys::path impostor = scratch.root() / "impostor.zip";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.moment);
        prepare(each.signing);
        testing_support::makeZip(impostor.string(), swapped.impostor);
        // The workers pass the hook too, each on its thread.
        std::atomic<bool> tried{false};
        std::error_code renamed;
        fault::observe([&] {
            if (tried || !each.reached() || tried.exchange(true)) return;
            fsys::rename(impostor, testing_support::fromUtf8(packagePath()), renamed);
        });
        run();
        fault::observe({});
        ASSERT_TRUE(tried);
#ifndef _WIN32
        EXPECT_FALSE(renamed) << renamed.message();
#endif
        EXPECT_EQ(logLines().back(), completionLine);
        // Not printed: the members' contents are long.
        EXPECT_TRUE(snapshot(installation()) == swapped.installed);
        fsys::remove(impostor);
    }
}

#ifndef _WIN32
// A link as the package: a build with keys refuses it with the link's cause before anything
// changes, where the signature beside it would match what it leads to; a build without keys
// unpacks what it leads to, as it always has.
TEST_F(SignedPackage, ALinkAsThePackageIsRefusedWhereKeysAreCompiledIn) {
    const Signing signing = signedBy(vendorKey);
    Signing unkeyed = signing;
    unkeyed.keys.clear();
    const fsys::path target = scratch.root() / "elsewhere.zip";
    for (const Signing* each : {&signing, static_cast<const Signing*>(&unkeyed)}) {
        const bool keyed = !each->keys.empty();
        SCOPED_TRACE(keyed ? "with keys" : "without keys");
        prepare(*each);
        fsys::rename(testing_support::fromUtf8(packagePath()), target);
        fsys::create_symlink(target, testing_support::fromUtf8(packagePath()));
        run();
        const std::vector<std::string> lines = intakeLines();
        ASSERT_GE(lines.size(), 2u);
        if (keyed) {
            EXPECT_EQ(lines, std::vector<std::string>(
                                 {platform::fs::linkFailure("open \"" + packagePath() + "\"").text,
                                  failLine}));
            expectNothingChanged(*each);
            EXPECT_TRUE(fsys::is_symlink(testing_support::fromUtf8(packagePath())));
        } else {
            EXPECT_EQ(lines.back(), completionLine);
            EXPECT_EQ(snapshot(installation()),
                      Tree({{"update.exe", "old updater"}, {"app.dll", "new dll"}}));
        }
        fsys::remove(target);
    }
}
#endif

#ifdef _WIN32
// Another process tries to replace the package, rename it and write into it once the check has
// passed: the package is held without write or delete sharing, so each attempt fails with a
// sharing violation, and what is unpacked is what was checked.
TEST_F(SignedPackage, APackageReplacedAfterTheCheckIsNotUnpacked) {
    const Signing signing = signedBy(vendorKey);
    prepare(signing);
    const fsys::path impostor = scratch.root() / "impostor.zip";
    testing_support::makeZip(impostor.string(), {{"app.dll", "planted dll"}});
    const fsys::path package = testing_support::fromUtf8(packagePath());
    std::atomic<bool> tried{false};
    std::error_code replaced, renamed;
    bool written = false;
    fault::observe([&] {
        if (tried || readFile(scratch.root() / "srv_old" / "update.log").find(passLine) ==
                         std::string::npos ||
            tried.exchange(true))
            return;
        fsys::rename(impostor, package, replaced);
        fsys::rename(package, package.string() + ".moved", renamed);
        written = static_cast<bool>(std::ofstream(package, std::ios::binary | std::ios::app));
    });
    run();
    fault::observe({});
    ASSERT_TRUE(tried);
    EXPECT_TRUE(replaced) << "the package was replaced";
    EXPECT_TRUE(renamed) << "the package was renamed";
    EXPECT_FALSE(written) << "the package was opened for writing";
    EXPECT_EQ(intakeLines().back(), completionLine);
    EXPECT_EQ(readFile(installation() / "app.dll"), "new dll");
}

// A package that another program still writes (a download not yet finished) can't be held without
// write sharing: the check fails with the sharing violation and changes nothing.
TEST_F(SignedPackage, APackageOpenForWritingIsRefused) {
    const Signing signing = signedBy(vendorKey);
    prepare(signing);
    std::ofstream writer(testing_support::fromUtf8(packagePath()), std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer);
    run();
    writer.close();
    const std::vector<std::string> lines = intakeLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind("open \"" + packagePath() + "\": ", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back(), failLine);
    expectNothingChanged(signing);
}
#endif

}  // namespace
