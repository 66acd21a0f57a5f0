#include "platform/entry.hpp"
#include "platform/text_win32.hpp"

// wmain: the arguments arrive as UTF-16, whatever the ANSI code page, and are turned into UTF-8
// losslessly.
int wmain(int argc, wchar_t** argv) {
    // Where that fails the run works where it started, as it would without the move.
    platform::workFromSystemFolder();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::narrow(argv[i]));
    return platform::programMain(arguments);
}
