#pragma once

#include <chrono>
#include <string_view>

#include "platform/failure.hpp"

namespace platform {

/// Writes one line of UTF-8 text to standard output: readable in a Windows console, UTF-8 bytes
/// when redirected.
void printLine(std::string_view text);

/// Writes one line of UTF-8 text to standard error.
void printErrorLine(std::string_view text);

/// Sleeps for the given time.
void sleepFor(std::chrono::milliseconds duration);

/// Runs a command line through the system's command interpreter on the inherited console, waits
/// for it to end and gives its exit status, or a failure when the interpreter could not be run.
/// Windows: cmd.exe from the system folder, and a bare program name that starts the command line
/// ("taskkill", "sc") taken from the system folder too, ".exe" added where it names no extension,
/// so that no search of the working folder or PATH can run another program of that name with
/// the run's rights; the rest of the line reaches cmd.exe as it stands. POSIX: /bin/sh -c, which
/// looks the name up on PATH.
Result<int> runCommand(std::string_view commandLine);

}  // namespace platform
