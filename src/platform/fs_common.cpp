#include "platform/fs.hpp"

namespace platform::fs {

std::string join(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder).append(1, separator).append(name);
    return path;
}

Failure linkFailure(const std::string& action) {
    return Failure{std::errc::too_many_symbolic_link_levels,
                   action + ": a link stands there, and links are not followed"};
}

}  // namespace platform::fs
