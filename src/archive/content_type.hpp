#pragma once

#include <optional>
#include <string>

#include "platform/failure.hpp"

namespace archive {

using platform::Failure;
using platform::Result;
using platform::Status;

/// The type of a file's contents by its leading signature: the extension "zip" for a ZIP archive,
/// "rar" for a RAR archive, nothing for anything else (an empty or short file included). Fails
/// when the file can't be opened or read, a folder included.
Result<std::optional<std::string>> detectContentType(const std::string& path);

}  // namespace archive
