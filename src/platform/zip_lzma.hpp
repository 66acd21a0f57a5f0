#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <lzma.h>

#include "platform/failure.hpp"

// The ZIP reader's own decoder for members compressed with LZMA (method 14): libzip 1.7.3 leaves
// that method out of its decompressors. libzip 1.8 and later decode method 14 themselves; with one
// of those, this decoder and its file go.
namespace platform::zip {

/// Delivers up to `capacity` bytes of a member's raw (still compressed) data into `buffer`: their
/// count, 0 at the end of the data. A failure's text is the reason alone, without the member.
using RawReader = std::function<Result<std::size_t>(std::uint8_t* buffer, std::size_t capacity)>;

/// Decodes one member's raw data in the ZIP framing of LZMA: 2 bytes of encoder version, 2 bytes
/// of properties size, the LZMA1 properties, then the LZMA1 stream, which ends at the member's
/// size or at an end marker.
class LzmaDecoder {
  public:
    /// `size` and `crc` are the member's uncompressed size and CRC-32 as the archive stores them.
    LzmaDecoder(RawReader raw, std::uint64_t size, std::uint32_t crc);
    ~LzmaDecoder();
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    /// Decodes up to `capacity` bytes into `buffer`: their count, 0 once the member has been
    /// decoded to its end and its CRC-32 matched. Fails, with the reason alone as its text, for
    /// damaged data or a CRC mismatch.
    Result<std::size_t> read(char* buffer, std::size_t capacity);

  private:
    Status start();
    Status refill();
    Result<std::size_t> finish();

    RawReader raw_;
    std::uint64_t remaining_;
    std::uint32_t expectedCrc_;
    std::uint32_t crc_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> input_;
    bool started_ = false;
    bool inputEnded_ = false;
    bool streamEnded_ = false;
};

}  // namespace platform::zip
