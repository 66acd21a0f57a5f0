#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"

namespace platform::zip {

/// Where a member lands below the extraction folder: its path components after the extraction
/// rules (nothing that could climb out, no drive or UNC prefix, no character Windows forbids),
/// and whether the member is a folder.
struct MemberPath {
    std::vector<std::string> components;
    bool isFolder = false;
};

/// Applies the extraction rules to a decoded member name.
MemberPath memberPath(std::string_view name);

/// A ZIP archive open for reading.
class Archive {
public:
    /// Opens the archive and decodes its member names (UTF-8 by flag bit 11, else code page 437;
    /// a name ends at its first NUL). Fails for anything that is not a readable ZIP archive, a
    /// local header whose name differs from its central-directory entry's, or a name flagged as
    /// UTF-8 that isn't valid UTF-8.
    static Result<Archive> open(const std::string& path);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    /// Every member name, decoded, in central-directory order; a name stored twice appears twice.
    const std::vector<std::string>& memberNames() const;

    /// Writes member `index` below `folder` by the extraction rules. A file member gets the
    /// contents of the last member stored under the same name, streamed through a fixed buffer
    /// and tested against its CRC-32 once written.
    Status extractMember(std::size_t index, const std::string& folder);

    /// Releases the archive file.
    void close();

private:
    struct State;
    explicit Archive(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::zip
