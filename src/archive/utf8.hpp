#pragma once

#include <string_view>

namespace archive {

/// True for well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool isUtf8(std::string_view text);

}  // namespace archive
