#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.hpp"
#include "scratch.hpp"

#ifdef _WIN32
#include "platform/text_win32.hpp"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {
namespace fsys = std::filesystem;
namespace fault = platform::fault;
using std::chrono::milliseconds;

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

/// Whether no process of `imageName` was left within `limit`.
bool gone(const std::string& imageName, milliseconds limit = milliseconds(0)) {
    const platform::Result<bool> waited = platform::waitUntilNoProcess(imageName, limit);
    EXPECT_TRUE(waited.ok()) << waited.failure().text;
    return waited.ok() && waited.value();
}

/// A program of its own image name, copied into a scratch folder and started there, that lives for
/// about `seconds`: /bin/sleep on POSIX, the system's ping.exe (one echo a second) on Windows. Its
/// name is longer than the 15 bytes that Linux keeps. Ended when destroyed.
class Child {
  public:
    Child(const testing_support::Scratch& scratch, int seconds)
        : image_("Server-" + std::to_string(seconds) + "s-long-name.exe"),
          program_(scratch.root() / image_) {
#ifdef _WIN32
        fsys::copy_file(fsys::path(platform::systemFolder()) / L"ping.exe", program_);
        std::wstring line =
            L"\"" + program_.wstring() + L"\" -n " + std::to_wstring(seconds + 1) + L" 127.0.0.1";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // no handles: its echoes go nowhere
        PROCESS_INFORMATION started{};
        if (CreateProcessW(program_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &startup, &started)) {
            CloseHandle(started.hThread);
            process_ = started.hProcess;
        }
#else
        fsys::copy_file("/bin/sleep", program_);
        process_ = ::fork();
        if (process_ == 0) {
            ::execl(program_.c_str(), image_.c_str(), std::to_string(seconds).c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
#endif
    }
    ~Child() {
#ifdef _WIN32
        if (process_ == nullptr) return;
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
#else
        if (process_ <= 0) return;
        ::kill(process_, SIGKILL);
        ::waitpid(process_, nullptr, 0);
#endif
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const {
#ifdef _WIN32
        return process_ != nullptr;
#else
        return process_ > 0;
#endif
    }
    const std::string& image() const { return image_; }

    /// Whether the program has ended, looked at on its own handle (Windows) or as its parent
    /// collecting it (POSIX), not through the process list.
    bool ended() {
#ifdef _WIN32
        return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
#else
        if (::waitpid(process_, nullptr, WNOHANG) != process_) return false;
        process_ = -1;
        return true;
#endif
    }

  private:
    std::string image_;
    fsys::path program_;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t process_ = -1;
#endif
};

/// Waits up to 10 seconds for `child` to show in the process list.
bool listed(const Child& child) {
    for (int look = 0; look < 1000; ++look) {
        if (!gone(upperCase(child.image()))) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

TEST(WaitUntilNoProcess, FindsAnImageByItsNameWithoutLetterCase) {
    const std::string own = testing_support::ownImageName();
    EXPECT_FALSE(gone(own)) << own;
    EXPECT_FALSE(gone(upperCase(own))) << own;
    EXPECT_TRUE(gone("no-such-image-" + own));
}

// The wait ends when the process does, and not before; one that outlives the limit is still
// there when the wait gives up.
TEST(WaitUntilNoProcess, WaitsForTheProcessToEndUpToTheLimit) {
    const struct {
        int lives;  // seconds
        milliseconds limit;
        bool gone;
    } cases[] = {{1, milliseconds(20000), true}, {60, milliseconds(300), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("a process that lives " + std::to_string(c.lives) + " s");
        testing_support::Scratch scratch;
        Child child(scratch, c.lives);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(listed(child));
        EXPECT_EQ(gone(child.image(), c.limit), c.gone);
        EXPECT_EQ(child.ended(), c.gone);
    }
}

// A process list that can't be read, or a process of the name that can't be opened, fails the
// wait with the OS's description, whatever is left to wait for.
TEST(WaitUntilNoProcess, AListOrAProcessThatCannotBeReadFailsTheWait) {
#ifdef _WIN32
    const int denied = ERROR_ACCESS_DENIED;
#else
    const int denied = EACCES;
#endif
    const std::string own = testing_support::ownImageName();
    struct Case {
        const char* what;
        std::uint64_t failing;  // the Inspect operation that fails
        std::string start;      // of the failure's text
        std::string names;      // what the failure's text names
    };
    std::vector<Case> cases = {{"the list", 1, "list the running processes", ""}};
#ifdef _WIN32
    cases.push_back({"the process", 2, "open the process ", platform::quoted(own)});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::arm(c.failing, denied, fault::Effect::Fail,
                   static_cast<unsigned>(fault::Kind::Inspect));
        const platform::Result<bool> waited = platform::waitUntilNoProcess(own, milliseconds(0));
        fault::disarm();
        ASSERT_FALSE(waited.ok());
        EXPECT_EQ(waited.failure().code, std::errc::permission_denied) << waited.failure().text;
        EXPECT_EQ(waited.failure().text.rfind(c.start, 0), 0u) << waited.failure().text;
        EXPECT_NE(waited.failure().text.find(c.names), std::string::npos) << waited.failure().text;
    }
}

}  // namespace
