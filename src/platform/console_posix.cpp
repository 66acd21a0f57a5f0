#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console.hpp"

namespace platform {
namespace {

void writeLine(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void printLine(std::string_view text) { writeLine(stdout, text); }

void printErrorLine(std::string_view text) { writeLine(stderr, text); }

void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Result<int> runCommand(std::string_view commandLine) {
    std::fflush(nullptr);
    const std::string line(commandLine);
    // std::system runs "/bin/sh -c" and waits.
    const int status = std::system(line.c_str());
    if (status == -1) return errnoFailure(errno, "run " + quoted(line));
    // A command ended by a signal ends as the shell reports it: 128 and the signal's number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace platform
