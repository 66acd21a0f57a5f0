#include "zip_fixture.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "archive/zip_extract.hpp"
#include "folder_moves.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "update/phases.hpp"
#ifdef UPDATE_LIBZIP_ORACLE
#include "zip_oracle.hpp"
#endif

namespace testing_support {
namespace fs = platform::fs;
namespace path = platform::path;
using platform::Result;
using platform::Status;

std::string fixture(const std::string& name) { return UPDATE_FIXTURES_DIR "/" + name; }

Result<archive::zip::Archive> openArchive(const std::string& path) {
    Result<fs::InputFile> file = fs::InputFile::open(path);
    if (!file.ok()) return file.failure();
    return archive::zip::Archive::open(std::move(file.value()));
}

Result<std::optional<fs::Folder>> extractPackageAt(const std::string& path,
                                                   const std::string& extractPath,
                                                   const std::string& like, unsigned workers,
                                                   const update::BeforeUnpacking& before) {
    Result<fs::InputFile> file = fs::InputFile::open(path);
    if (!file.ok()) return file.failure();
    return update::extractPackage(std::move(file.value()), extractPath, like, workers, before);
}

std::string sampleData() {
    std::string data;
    char line[19];
    for (std::uint32_t i = 0; i < 20000; ++i) {
        std::snprintf(line, sizeof line, "%08x %08x\n", static_cast<unsigned>(i),
                      static_cast<unsigned>(i * 2654435761u));
        data += line;
    }
    return data;
}

std::vector<std::string> namesOf(const archive::zip::Archive& archive) {
    const archive::zip::MemberNames names = archive.memberNames();
    std::vector<std::string> all;
    for (std::size_t i = 0; i < names.size(); ++i) all.emplace_back(names[i]);
    return all;
}

Status ZipArchive::writeMember(archive::zip::Archive& archive, std::size_t index,
                               const std::string& name) {
    std::filesystem::remove(scratch.root() / name);
    const Result<fs::Folder> folder = fs::Folder::open(scratch.path());
    if (!folder.ok()) return folder.failure();
    Result<fs::OutputFile> file = folder.value().createFile(name);
    if (!file.ok()) return file.failure();
    const Status written = archive.writeFile(index, file.value());
    const Status closed = file.value().close();
    return written.ok() ? closed : written;
}

Status ZipExtraction::extractAll(archive::zip::Archive& archive, const std::string& folder) {
    const Result<fs::Folder> opened = fs::Folder::open(folder);
    if (!opened.ok()) return opened.failure();
    return archive::zip::extractAll(archive, opened.value(), GetParam());
}

Status ZipExtraction::extractAll(archive::zip::Archive& archive) {
    return extractAll(archive, scratch.path());
}

INSTANTIATE_TEST_SUITE_P(ZipWorkers, ZipExtraction, testing::Values(1u, 4u),
                         testing::PrintToStringParamName());

HostileArchive::~HostileArchive() {
    // Entries named like Windows devices go through the seam, not through std::filesystem.
    if (fs::exists(scratch.path("out"))) {
        EXPECT_TRUE(testing_support::removeTree(scratch.path("out")).ok());
    }
}

Status HostileArchive::unpack(const std::vector<Member>& members) {
    makeZip(scratch.path("package.zip"), members);
#ifdef UPDATE_LIBZIP_ORACLE
    const Comparison comparison = compareReaders(scratch.path("package.zip"));
    EXPECT_EQ(comparison.difference, "");
    EXPECT_EQ(comparison.refusalTexts, "");
    EXPECT_EQ(comparison.refusedByRule, "");
#endif
    if (!fs::exists(scratch.path("out"))) {
        EXPECT_TRUE(fs::makeFolder(scratch.path("out")).ok());
    }
    return extractPackageAt(scratch.path("package.zip"), extraction(), scratch.path("out"),
                            GetParam())
        .status();
}

std::string HostileArchive::extraction() const {
    return path::join(scratch.path("out"), "extract");
}

void HostileArchive::expectNothingOutside() const {
    const auto top = fs::listFolder(scratch.path());
    ASSERT_TRUE(top.ok());
    std::vector<std::string> names = top.value();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out", "package.zip"}));
    EXPECT_EQ(fs::listFolder(scratch.path("out")).value(), std::vector<std::string>{"extract"});
}

INSTANTIATE_TEST_SUITE_P(Workers, HostileArchive, testing::Values(1u, 4u),
                         testing::PrintToStringParamName());

}  // namespace testing_support
