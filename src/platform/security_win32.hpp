#pragma once

// The permissions that the folders a run makes beside the installation are given at creation.
#include <vector>

#include "platform/failure.hpp"
#include "platform/text_win32.hpp"

namespace platform {

/// A security descriptor, in self-relative form, that gives a sibling of an object (a folder made
/// in the same parent) that object's permissions in canonical order. Where `dacl` is protected
/// (`control` holds SE_DACL_PROTECTED), the sibling gets all its entries as its own, protected,
/// as the object has them. Otherwise it gets the entries that `dacl` holds as its own, in their
/// order, and inherits the rest from the parent they share, which Windows puts after them: the
/// entries the object inherited come from there too. A null `dacl` (everyone may do anything)
/// stays null. Fails only when Windows can't build it.
Result<std::vector<unsigned char>> siblingDescriptor(const ACL* dacl,
                                                     SECURITY_DESCRIPTOR_CONTROL control);

}  // namespace platform
