#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "platform/console.hpp"
#include "platform/fault.hpp"
#include "platform/process.hpp"

namespace platform {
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

}  // namespace platform
