#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/failure.hpp"

// The ZIP reader's decoders of a member's raw (still compressed) data, one for each compression
// method that it unpacks. Their failures' texts are the reason alone, without the member; they
// match libzip's texts for the same faults, so that a member reads alike whatever its method.
namespace archive::zip {

using platform::Failure;
using platform::Result;
using platform::Status;

/// The next piece of a member's raw data, empty at its end. It stays valid until the next call.
using RawReader = std::function<Result<std::string_view>()>;

/// A member's data, decoded piece by piece.
class Decoder {
  public:
    virtual ~Decoder() = default;

    /// Decodes into `buffer` as much as it holds: the count of bytes decoded, 0 at the end of
    /// the data. Fails for damaged data.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

/// The streaming decoder for compression method `method`: stored (0), deflate (8), bzip2 (12) or
/// LZMA (14); nothing for any other method. `size` is the member's uncompressed size.
std::unique_ptr<Decoder> decoderFor(std::uint16_t method, RawReader raw, std::uint64_t size);

/// The CRC-32 of the ZIP format over `data`, continued from `crc` (0 to begin).
std::uint32_t crc32(std::uint32_t crc, std::string_view data);

/// The failures of damaged data, of data whose length differs from the member's stored size, of
/// memory running out, of data that ends before its size, of a CRC-32 that differs from the stored
/// one and of a member that needs a password: libzip's texts where libzip, which unpacked members
/// before, met the fault too.
Failure invalidData();
Failure sizeMismatch();
Failure outOfMemory();
Failure prematureEnd();
Failure crcMismatch();
Failure passwordNeeded();

}  // namespace archive::zip
