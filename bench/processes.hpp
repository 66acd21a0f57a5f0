// Work shared out over child processes, for the limits that bench/run.py times.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/console.hpp"

namespace bench {

/// Runs `work(i)` for i from 0 to count - 1, each in a child process of its own, all at once;
/// `work` returns an empty text, or what failed, which the child prints. Whether every child
/// was started and succeeded.
template <class Work>
bool inProcesses(std::size_t count, const Work& work) {
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const std::string error = work(i);
            if (!error.empty()) platform::printErrorLine(error);
            _exit(error.empty() ? 0 : 1);
        }
        if (child < 0) {
            platform::printErrorLine("fork failed");
            break;
        }
        children.push_back(child);
    }
    bool succeeded = children.size() == count;
    for (const pid_t child : children) {
        int status = 0;
        succeeded = waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0 && succeeded;
    }
    return succeeded;
}

}  // namespace bench
