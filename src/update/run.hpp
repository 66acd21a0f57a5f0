#pragma once

#include <string>
#include <vector>

#include "update/fixed_values.hpp"

namespace update {

/// One upgrade run. `arguments` are the command-line arguments after the program's name.
/// Returns the exit status: 0 on every ending.
int runUpdate(const std::vector<std::string>& arguments, const RunSettings& settings);

}  // namespace update
