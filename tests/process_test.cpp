#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

using platform::ServiceStatus;
namespace state = platform::serviceState;

// The wait follows the checkpoint and the wait hint: it ends on the first state other than
// START_PENDING, when the checkpoint has not advanced within the wait hint, or at the limit.
TEST(WaitWhileStartPending, EndsOnAnotherStateAStalledCheckpointOrTheLimit) {
    const ServiceStatus running{state::running};
    const ServiceStatus crashed{state::stopped, 1066, 3};
    const auto pending = [](std::uint32_t checkPoint, std::uint32_t waitHintMs) {
        return ServiceStatus{state::startPending, 0, 0, checkPoint, waitHintMs};
    };
    struct Case {
        const char* what;
        std::vector<ServiceStatus> statuses;  // one per query; the last one repeats
        milliseconds limit;
        std::uint32_t endState;
        std::vector<milliseconds> pauses;
    };
    const std::vector<Case> cases = {
        {"running at once", {running}, milliseconds(60000), state::running, {}},
        {"a start that takes a checkpoint",
         {pending(0, 2000), pending(1, 2000), running},
         milliseconds(60000),
         state::running,
         {milliseconds(1000), milliseconds(1000)}},
        {"a tenth of a long wait hint",
         {pending(0, 30000), running},
         milliseconds(60000),
         state::running,
         {milliseconds(3000)}},
        {"pauses of 10 s at most",
         {pending(0, 200000), running},
         milliseconds(60000),
         state::running,
         {milliseconds(10000)}},
        {"a stop after reporting start pending",
         {pending(0, 3000), crashed},
         milliseconds(60000),
         state::stopped,
         {milliseconds(1000)}},
        {"a checkpoint that stalls past the wait hint",
         {pending(4, 2500)},
         milliseconds(60000),
         state::startPending,
         std::vector<milliseconds>(3, milliseconds(1000))},
        {"a checkpoint that advances forever",
         {pending(1, 0), pending(2, 0), pending(3, 0), pending(4, 0)},
         milliseconds(2500),
         state::startPending,
         {milliseconds(1000), milliseconds(1000), milliseconds(500)}},
        {"no wait at all", {pending(0, 2000)}, milliseconds(0), state::startPending, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t queries = 0;
        std::vector<milliseconds> pauses;
        const platform::ServiceQuery query = [&]() -> platform::Result<ServiceStatus> {
            return c.statuses[std::min(queries++, c.statuses.size() - 1)];
        };
        const auto wait = platform::waitWhileStartPending(
            query, c.limit, [&](milliseconds pause) { pauses.push_back(pause); });
        ASSERT_TRUE(wait.ok()) << wait.failure().text;
        EXPECT_EQ(wait.value().status.state, c.endState);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(queries, c.pauses.size() + 1);
        milliseconds waited{0};
        for (const milliseconds pause : pauses) waited += pause;
        EXPECT_EQ(wait.value().waited, waited);
        if (c.endState == state::stopped) {
            EXPECT_EQ(wait.value().status.win32ExitCode, 1066u);
            EXPECT_EQ(wait.value().status.serviceExitCode, 3u);
        }
    }
}

TEST(WaitWhileStartPending, AQueryThatFailsEndsTheWaitWithItsFailure) {
    for (const std::size_t failing : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE("query " + std::to_string(failing) + " fails");
        std::size_t queries = 0;
        const platform::ServiceQuery query = [&]() -> platform::Result<ServiceStatus> {
            if (queries++ == failing) return platform::Failure{std::errc::io_error, "refused"};
            return ServiceStatus{state::startPending, 0, 0, static_cast<std::uint32_t>(queries)};
        };
        const auto wait = platform::waitWhileStartPending(query, milliseconds(60000),
                                                          [](milliseconds) {});
        ASSERT_FALSE(wait.ok());
        EXPECT_EQ(wait.failure().text, "refused");
        EXPECT_EQ(queries, failing + 1);
    }
}

#ifdef _WIN32
// The service control manager's refusal comes with the service's name and the system's words.
TEST(QueryService, AServiceThatIsNotInstalledFailsTheQuery) {
    const platform::Result<ServiceStatus> status = platform::queryService("update-tests-no-such-service");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().text.rfind("query the service \"update-tests-no-such-service\": ", 0),
              0u)
        << status.failure().text;
}
#else
/// A stand-in `sc` first on PATH for the object's life, printing `output` and ending with
/// `status`.
class StandInSc {
  public:
    StandInSc(const testing_support::Scratch& scratch, const std::string& output, int status)
        : path_(std::getenv("PATH")) {
        const fsys::path program = scratch.root() / "sc";
        {
            std::ofstream script(program);
            script << "#!/bin/sh\n[ \"$1 $2\" = \"queryex Ovlen-kf-Nax\" ] || exit 9\ncat <<'END'\n"
                   << output << "END\nexit " << status << "\n";
        }
        fsys::permissions(program, fsys::perms::owner_all);
        ::setenv("PATH", (scratch.root().string() + ":" + path_).c_str(), 1);
    }
    ~StandInSc() { ::setenv("PATH", path_.c_str(), 1); }

  private:
    std::string path_;
};

// The stand-in speaks as Windows' sc does; what it can't tell fails the query.
TEST(QueryService, TheStandInsOutputGivesTheStatusOrFailsTheQuery) {
    const std::string stopped =
        "\nSERVICE_NAME: Ovlen-kf-Nax\n"
        "        TYPE               : 10  WIN32_OWN_PROCESS\n"
        "        STATE              : 1  STOPPED\n"
        "        WIN32_EXIT_CODE    : 1066  (0x42a)\n"
        "        SERVICE_EXIT_CODE  : 3  (0x3)\n"
        "        CHECKPOINT         : 0x2\n"
        "        WAIT_HINT          : 0x7d0\n"
        "        PID                : 0\n"
        "        FLAGS              :\n";
    {
        testing_support::Scratch scratch;
        StandInSc sc(scratch, stopped, 0);
        const platform::Result<ServiceStatus> status = platform::queryService("Ovlen-kf-Nax");
        ASSERT_TRUE(status.ok()) << status.failure().text;
        EXPECT_EQ(status.value().state, state::stopped);
        EXPECT_EQ(status.value().win32ExitCode, 1066u);
        EXPECT_EQ(status.value().serviceExitCode, 3u);
        EXPECT_EQ(status.value().checkPoint, 2u);
        EXPECT_EQ(status.value().waitHintMs, 2000u);
    }
    const struct {
        std::string output;
        int status;
        std::string failure;
    } failing[] = {
        {"[SC] OpenService FAILED 1060:\n", 0, ": sc printed no STATE"},
        {stopped, 1, ": sc ended with exit status 1"},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.failure);
        testing_support::Scratch scratch;
        StandInSc sc(scratch, c.output, c.status);
        const platform::Result<ServiceStatus> status = platform::queryService("Ovlen-kf-Nax");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.failure().text, "query the service \"Ovlen-kf-Nax\"" + c.failure);
    }
    fault::arm(1, EACCES, fault::Effect::Fail, static_cast<unsigned>(fault::Kind::Inspect));
    const platform::Result<ServiceStatus> refused = platform::queryService("Ovlen-kf-Nax");
    fault::disarm();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().code, std::errc::permission_denied);
}
#endif

// The command's own exit status comes back; a command that a signal ends gives what the shell
// reports for it, 128 and the signal's number.
TEST(RunCommand, GivesTheCommandsExitStatus) {
    const struct {
        std::string line;
        int status;
    } cases[] = {
#ifdef _WIN32
        {"cmd /c exit 0", 0},
        {"cmd /c exit 3", 3},
#else
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -KILL $$", 128 + SIGKILL},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const platform::Result<int> status = platform::runCommand(c.line);
        ASSERT_TRUE(status.ok()) << status.failure().text;
        EXPECT_EQ(status.value(), c.status);
    }
}

#ifdef _WIN32
// The interpreter's own search would find a cmd.bat of the working folder before the system's
// cmd.exe.
TEST(RunCommand, ABareProgramNameIsTheSystemFolders) {
    testing_support::Scratch scratch;
    testing_support::writeFile(scratch.root() / "cmd.bat", "@exit 9\r\n");
    const fsys::path workingFolder = fsys::current_path();
    fsys::current_path(scratch.root());
    const platform::Result<int> status = platform::runCommand("cmd /c exit 3");
    fsys::current_path(workingFolder);
    ASSERT_TRUE(status.ok()) << status.failure().text;
    EXPECT_EQ(status.value(), 3);
}

TEST(RunCommand, ACommandLineReachesTheInterpreterAsUnicode) {
    testing_support::Scratch scratch;
    const std::string made = scratch.path("升级.txt");
    ASSERT_TRUE(platform::runCommand("cmd /c echo made> \"" + made + "\"").ok());
    EXPECT_EQ(testing_support::readFile(testing_support::fromUtf8(made)), "made\r\n");
}
#endif

}  // namespace
