#pragma once

#include <cstddef>
#include <cstdint>

#include <lzma.h>

#include "archive/zip_decode.hpp"

// The ZIP reader's decoder for members compressed with LZMA (method 14), the one place that knows
// liblzma. (libzip 1.7.3 can't decode that method; the reader decodes every method itself.)
namespace archive::zip {

/// Decodes one member's raw data in the ZIP framing of LZMA: 2 bytes of encoder version, 2 bytes
/// of properties size, the LZMA1 properties, then the LZMA1 stream, which ends at the member's
/// size or at an end marker.
class LzmaDecoder final : public Decoder {
  public:
    /// `size` is the member's uncompressed size as the archive stores it.
    LzmaDecoder(RawReader raw, std::uint64_t size);
    ~LzmaDecoder() override;
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    Result<std::size_t> read(std::span<char> buffer) override;

  private:
    Status start();
    Status refill();

    RawReader raw_;
    std::uint64_t remaining_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool started_ = false;
    bool inputEnded_ = false;
    bool streamEnded_ = false;
};

}  // namespace archive::zip
