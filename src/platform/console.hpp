#pragma once

#include <chrono>
#include <string_view>

namespace platform {

/// Writes one line of UTF-8 text to standard output: readable in a Windows console, UTF-8 bytes
/// when redirected.
void printLine(std::string_view text);

/// Writes one line of UTF-8 text to standard error.
void printErrorLine(std::string_view text);

/// Sleeps for the given time.
void sleepFor(std::chrono::milliseconds duration);

}  // namespace platform
