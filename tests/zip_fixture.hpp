#pragma once

// The generated archives, the fixtures and the checks that the reader's, the extraction's and the
// intake's tests share.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_reader.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "scratch.hpp"
#include "update/phases.hpp"
#include "zip_maker.hpp"

namespace testing_support {

/// The path of the archive `name` that make_fixtures.py generated.
std::string fixture(const std::string& name);

/// The bytes that make_fixtures.py stores in its larger members.
std::string sampleData();

/// The archive at `path`, read through the file opened there as the intake opens its package.
platform::Result<archive::zip::Archive> openArchive(const std::string& path);

/// update::extractPackage() of the archive at `path`, opened first: a failure to open it is the
/// unpacking's.
platform::Result<std::optional<platform::fs::Folder>> extractPackageAt(
    const std::string& path, const std::string& extractPath, const std::string& like,
    unsigned workers = 0, const update::BeforeUnpacking& before = {});

/// The archive's member names, decoded, in central-directory order.
std::vector<std::string> namesOf(const archive::zip::Archive& archive);

class ZipArchive : public ScratchTest {
  protected:
    /// Writes member `index` of `archive` to the new file `name` in the scratch folder.
    platform::Status writeMember(archive::zip::Archive& archive, std::size_t index,
                                 const std::string& name);
};

/// The extraction of whole archives, on one thread in archive order and on four threads: both must
/// leave the same outcome. Its tests run as ZipWorkers/ZipExtraction.*/1 and /4.
class ZipExtraction : public ZipArchive, public testing::WithParamInterface<unsigned> {
  protected:
    platform::Status extractAll(archive::zip::Archive& archive, const std::string& folder);
    platform::Status extractAll(archive::zip::Archive& archive);
};

/// Packages unpacked by the package intake into "out/extract" of the scratch folder, with one and
/// with four workers: Workers/HostileArchive.*/1 and /4.
class HostileArchive : public ScratchTest, public testing::WithParamInterface<unsigned> {
  protected:
    ~HostileArchive() override;

    /// Makes the package of `members` and unpacks it.
    platform::Status unpack(const std::vector<Member>& members);
    std::string extraction() const;
    /// Everything in the scratch folder but the archive: the extraction folder must hold it all.
    void expectNothingOutside() const;
};

}  // namespace testing_support

// Opens the archive at `path` as the reference `variable`, or fails the test with the reason.
#define OPEN_ARCHIVE(variable, path)                                         \
    platform::Result<::archive::zip::Archive> opened_##variable =            \
        testing_support::openArchive(path);                                  \
    ASSERT_TRUE(opened_##variable.ok()) << opened_##variable.failure().text; \
    ::archive::zip::Archive& variable = opened_##variable.value()
#define OPEN_FIXTURE(variable, name) OPEN_ARCHIVE(variable, testing_support::fixture(name))
