#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/fault.hpp"
#include "platform/process.hpp"

namespace platform {

Result<int> runCommand(std::string_view commandLine) {
    std::fflush(nullptr);
    const std::string line(commandLine);
    // std::system runs "/bin/sh -c" and waits.
    const int status = std::system(line.c_str());
    if (status == -1) return errnoFailure(errno, "run " + quoted(line));
    // A command ended by a signal ends as the shell reports it: 128 and the signal's number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

constexpr std::chrono::milliseconds lookInterval{50};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// The name of the live process `pid`, from "/proc/<pid>/stat": "<pid> (<name>) <state> ...".
/// Nothing when it has gone meanwhile or is a zombie.
std::optional<std::string> liveProcessName(const char* pid) {
    const int fd = ::open(("/proc/" + std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::string stat(buffer, static_cast<std::size_t>(got));
    // The name may itself hold parentheses: it ends at the last ")".
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return std::nullopt;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return std::nullopt;
    return stat.substr(open + 1, close - open - 1);
}

/// Whether a live process whose name is `wanted` (lower case, at most 15 bytes) is in /proc.
Result<bool> processListed(const std::string& wanted) {
    const std::string action = "list the running processes in \"/proc\"";
    if (const std::optional<int> injected = fault::hit(fault::Kind::Inspect))
        return errnoFailure(*injected, action);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return errnoFailure(errno, action);
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const std::optional<std::string> name = liveProcessName(entry->d_name);
        if (name && lowerCase(*name) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

// A process that is not the run's child can't be waited for here: the list is looked at again
// after a short sleep.
Result<bool> awaitProcessesOnce(const std::string& imageName,
                                std::chrono::steady_clock::time_point deadline) {
    const Result<bool> found = processListed(lowerCase(imageName.substr(0, 15)));
    if (!found.ok() || !found.value()) return found;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    sleepFor(std::clamp(left, std::chrono::milliseconds(0), lookInterval));
    return true;
}

namespace {

/// What `command` (its program looked up on PATH, no shell) prints on standard output, when it
/// ends with exit status 0.
Result<std::string> outputOf(const std::vector<std::string>& command, const std::string& action) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) == -1) return errnoFailure(errno, action);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    std::vector<char*> arguments;
    for (const std::string& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return errnoFailure(spawned, action);
    }
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Failure{std::errc::io_error,
                       action + ": " + command[0] + " ended with exit status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                            : 128 + WTERMSIG(status))};
    return output;
}

}  // namespace

Result<ServiceStatus> queryService(const std::string& name) {
    const std::string action = "query the service " + quoted(name);
    if (const std::optional<int> injected = fault::hit(fault::Kind::Inspect))
        return errnoFailure(*injected, action);
    const Result<std::string> output = outputOf({"sc", "queryex", name}, action);
    if (!output.ok()) return output.failure();
    // "        STATE              : 4  RUNNING": each field's first word after the colon, a
    // decimal or a 0x number.
    std::map<std::string, std::uint32_t> fields;
    std::istringstream lines(output.value());
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream key(line.substr(0, colon));
        std::string field;
        key >> field;
        const std::string value = line.substr(colon + 1);
        char* end = nullptr;
        const unsigned long number = std::strtoul(value.c_str(), &end, 0);
        if (!field.empty() && end != value.c_str())
            fields[field] = static_cast<std::uint32_t>(number);
    }
    if (fields.count("STATE") == 0)
        return Failure{std::errc::io_error, action + ": sc printed no STATE"};
    return ServiceStatus{fields["STATE"], fields["WIN32_EXIT_CODE"], fields["SERVICE_EXIT_CODE"],
                         fields["CHECKPOINT"], fields["WAIT_HINT"]};
}

}  // namespace platform
