#include <exception>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "update/run.hpp"

#ifdef _WIN32
#include "platform/text_win32.hpp"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::narrow(argv[i]));
#else
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
#endif
    try {
        return update::runUpdate(arguments, update::RunSettings{});
    } catch (const std::exception& unexpected) {
        platform::printErrorLine(std::string("update: unexpected failure: ") + unexpected.what());
        return 1;
    }
}
