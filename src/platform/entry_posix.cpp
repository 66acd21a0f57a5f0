#include "platform/entry.hpp"

int main(int argc, char** argv) {
    return platform::programMain(std::vector<std::string>(argv + 1, argv + argc));
}
