#pragma once

// The two ways in which the seam moves an entry into a folder, for tests that hold for both.
#include <ostream>
#include <string>

#include "platform/fs.hpp"
#include "scratch.hpp"

namespace testing_support {

/// Moves as the run's folders move their entries: from handle to handle, between the two folders
/// opened as themselves.
inline platform::Status moveByHandle(const std::string& folder, const std::string& name,
                                     const std::string& destination) {
    const auto from = platform::fs::Folder::open(folder);
    if (!from.ok()) return from.failure();
    const auto into = platform::fs::Folder::open(destination);
    if (!into.ok()) return into.failure();
    return from.value().moveEntry(name, into.value(), testParts);
}

/// A way to move the entry `name` of `folder` into `destination`.
struct Mover {
    const char* name;
    platform::Status (*move)(const std::string& folder, const std::string& name,
                             const std::string& destination);
};
/// Prints the mover's name, as the cases' list shows their parameter.
inline void PrintTo(const Mover& mover, std::ostream* out) { *out << mover.name; }

/// Moves between the folders' paths.
inline platform::Status moveByPath(const std::string& folder, const std::string& name,
                                   const std::string& destination) {
    return platform::fs::moveInto(folder, name, destination, testParts);
}

/// Between the folders' paths (moveInto) and from handle to handle (Folder::moveEntry).
inline const Mover movers[] = {{"by_path", moveByPath}, {"by_handle", moveByHandle}};

}  // namespace testing_support
