#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/failure.hpp"

namespace platform::fs {
class InputFile;
class OutputFile;
}

namespace archive::zip {

using platform::Failure;
using platform::Result;
using platform::Status;

struct ArchiveMembers;

/// The decoded names of an open archive's members, in central-directory order: a view of the
/// archive, valid while it is.
class MemberNames {
  public:
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::string_view operator[](std::size_t index) const;

  private:
    friend class Archive;
    const ArchiveMembers* members_ = nullptr;
};

/// A ZIP archive open for reading. One reader serves one thread at a time; anotherReader() gives
/// each further thread its own.
class Archive {
  public:
    /// Reads the archive through `file`, which it holds from now on, by positioned reads alone,
    /// and decodes its member names (UTF-8 by flag bit 11, else code page 437; a name ends at its
    /// first NUL). Fails for anything that is not a readable ZIP archive, a local header whose name
    /// differs from its central-directory entry's, or a name flagged as UTF-8 that isn't valid
    /// UTF-8.
    static Result<Archive> open(platform::fs::InputFile file);

    /// Another reader of the same archive, through a handle of its own of the same open file
    /// (InputFile::reopen()), whatever stands at the file's path now: it shares the names and the
    /// checks of open(), which it doesn't repeat. Fails when no such handle can be had, or once
    /// this reader is closed.
    Result<Archive> anotherReader() const;

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    /// Every member name, decoded, in central-directory order; a name stored twice appears twice.
    MemberNames memberNames() const;

    /// The size of member `index` once unpacked, as the central directory states it: that of the
    /// last member stored under the same name, whose contents writeFile() writes. Data longer
    /// than that fails the member, once written.
    std::uint64_t memberSize(std::size_t index) const;

    /// Writes file member `index` to `file`, from where its last write ended: the contents of the
    /// last member stored under the same name, decoded (stored, deflate, bzip2 or LZMA) through a
    /// fixed amount of memory and tested against their CRC-32 once written. A member that can't be
    /// decoded (its method, a password) fails with nothing written; a damaged member fails after
    /// what was decoded of it has been written.
    Status writeFile(std::size_t index, platform::fs::OutputFile& file);

    /// Releases the archive file.
    void close();

  private:
    struct State;
    explicit Archive(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace archive::zip
