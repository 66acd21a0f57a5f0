#include "scratch.hpp"

#include "platform/fault.hpp"
#include "platform/run_guard.hpp"

#ifdef _WIN32
#include "platform/text_win32.hpp"
#else
#include <sys/mount.h>
#endif

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace testing_support {
namespace fsys = std::filesystem;

bool underWine() {
#ifdef _WIN32
    static const bool wine =
        GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
    return wine;
#else
    return false;
#endif
}

Scratch::Scratch() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::string name =
        "update-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    root_ = fsys::temp_directory_path() / name;
    fsys::create_directories(root_);
}

Scratch::~Scratch() {
    std::error_code ignored;
    // Read-only entries left by a test must not keep the scratch folder alive.
    for (auto it = fsys::recursive_directory_iterator(root_, ignored);
         it != fsys::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_symlink(ignored))
            fsys::permissions(it->path(), fsys::perms::owner_all, fsys::perm_options::add, ignored);
    }
    fsys::remove_all(root_, ignored);
}

SmallVolume::SmallVolume(fsys::path folder) : folder_(std::move(folder)) {
    fsys::create_directories(folder_);
#ifndef _WIN32
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64m") == 0;
#endif
}

SmallVolume::~SmallVolume() {
#ifndef _WIN32
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
#endif
}

std::string Scratch::path(const std::string& relative) const {
    const fsys::path full = relative.empty() ? root_ : root_ / testing_support::fromUtf8(relative);
    return utf8(full.u8string());
}

void writeFile(const fsys::path& path, const std::string& contents) {
    fsys::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

std::string readFile(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

Tree snapshot(const fsys::path& folder) {
    Tree tree;
    std::error_code ignored;
    for (auto it = fsys::recursive_directory_iterator(folder, ignored);
         it != fsys::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string relative = utf8(it->path().lexically_relative(folder).generic_u8string());
        if (it->is_symlink(ignored)) {
            tree[relative] = "-> " + utf8(fsys::read_symlink(it->path(), ignored).generic_u8string());
        } else if (it->is_directory(ignored)) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = readFile(it->path());
        }
    }
    return tree;
}

GuardSquatter::GuardSquatter(const std::string& packageFolder)
    : folder_(testing_support::fromUtf8(platform::runGuardPath(packageFolder))) {
    fsys::remove(folder_);
    fsys::create_directory(folder_);
}

GuardSquatter::~GuardSquatter() { fsys::remove(folder_); }

std::string ownImageName() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return utf8(fsys::path(std::wstring(path, length)).filename().u8string());
#else
    std::string name = readFile("/proc/self/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
#endif
}

void ScratchTest::TearDown() {
    platform::fault::observe({});
    platform::fault::disarm();
}

}  // namespace testing_support
