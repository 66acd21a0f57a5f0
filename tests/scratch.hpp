#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace testing_support {

/// The path that the UTF-8 text `text` names.
inline std::filesystem::path fromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

/// The UTF-8 text of a path's u8string() or generic_u8string().
inline std::string utf8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

/// The names of the parts of moves by copy in tests of the seam.
inline const platform::fs::PartNames testParts("0123456789abcdef");

/// A fresh, empty folder for one test, removed with everything in it when the test ends.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& root() const { return root_; }
    /// root + "/" + relative, as the UTF-8 text the code under test takes.
    std::string path(const std::string& relative = "") const;

  private:
    std::filesystem::path root_;
};

/// A small tmpfs mounted at an empty folder (made when missing) until destroyed, so that moves in
/// or out of it cross volumes. Only natively and as root; mounted() says whether it is.
class SmallVolume {
  public:
    explicit SmallVolume(std::filesystem::path folder);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

/// Whether the tests run under Wine.
bool underWine();

/// Writes `contents` to the file at `path`, making missing enclosing folders.
void writeFile(const std::filesystem::path& path, const std::string& contents);
std::string readFile(const std::filesystem::path& path);

/// Every entry below `folder`: relative path ("/"-separated; folders end in "/") to contents
/// ("" for folders, "-> target" for symbolic links). A map, so it compares whole trees.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::filesystem::path& folder);

/// Takes the place of the one-run guard's lock file of `packageFolder` with a folder, which keeps
/// the guard from being taken at all, until destroyed; the lock file is gone then.
class GuardSquatter {
  public:
    explicit GuardSquatter(const std::string& packageFolder);
    ~GuardSquatter();
    GuardSquatter(const GuardSquatter&) = delete;
    GuardSquatter& operator=(const GuardSquatter&) = delete;

  private:
    std::filesystem::path folder_;
};

/// The image name of this test program's own process, as the process listing shows it.
std::string ownImageName();

/// The fixture of the tests on a scratch folder: a fresh one for each test, and the fault hook
/// disarmed and its observer cleared when the test ends, whatever the test left armed. A fixture
/// that overrides TearDown() calls this one's last.
class ScratchTest : public testing::Test {
  protected:
    void TearDown() override;

    /// The path of `relative` in the scratch folder, as the UTF-8 text the code under test takes.
    std::string at(const std::string& relative) const { return scratch.path(relative); }
    /// The same path, for std::filesystem.
    std::filesystem::path file(const std::string& relative) const {
        return scratch.root() / fromUtf8(relative);
    }
    /// Everything in the scratch folder.
    Tree everything() const { return snapshot(scratch.root()); }

    Scratch scratch;
};

}  // namespace testing_support
