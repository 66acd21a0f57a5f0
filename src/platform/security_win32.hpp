#pragma once

// The permissions that the folders a run makes beside the installation are given at creation.
#include <vector>

#include "platform/failure.hpp"
#include "platform/text_win32.hpp"

namespace platform {

/// A security descriptor, in self-relative form, that gives an object the entries of `dacl` as a
/// protected DACL: one that inherits nothing from the object's parent and holds as its own the
/// entries that `dacl` inherited, in their order, with their inheritance to the object's children.
/// A null `dacl` (everyone may do anything) stays null. Fails only when Windows can't build it.
Result<std::vector<unsigned char>> protectedDescriptor(const ACL* dacl);

}  // namespace platform
