#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

/// One member of a test archive: a name ending in "/" makes a folder member.
struct Member {
    std::string name;
    std::string contents;
};

/// Writes a deflate ZIP archive with the members in this order (names that aren't ASCII flagged as
/// UTF-8); throws on failure.
void makeZip(const std::string& path, const std::vector<Member>& members);

}  // namespace testing_support
