#pragma once

#include <string>
#include <vector>

namespace platform {

/// The program's own entry, defined by the program: called by the seam's main() (wmain() on
/// Windows) with the arguments after the program's name, as UTF-8. Its result is the exit status.
int programMain(const std::vector<std::string>& arguments);

}  // namespace platform
