#pragma once

#include <ctime>

namespace platform {

/// The local calendar time of `seconds`.
std::tm localTime(std::time_t seconds);

}  // namespace platform
