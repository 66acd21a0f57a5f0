#include "platform/zip_lzma.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <zlib.h>

namespace platform::zip {
namespace {

constexpr std::size_t inputCapacity = 64 * 1024;
constexpr std::size_t lzma1PropertiesSize = 5;

// The texts match libzip's own for the same faults, so that a member reads alike whatever its
// method.
Failure invalidData() { return Failure{std::errc::bad_message, "Compressed data invalid"}; }

Failure lzmaFailure(lzma_ret code) {
    if (code == LZMA_MEM_ERROR) return Failure{std::errc::not_enough_memory, "Malloc failure"};
    return invalidData();
}

}  // namespace

LzmaDecoder::LzmaDecoder(RawReader raw, std::uint64_t size, std::uint32_t crc)
    : raw_(std::move(raw)),
      remaining_(size),
      expectedCrc_(crc),
      crc_(static_cast<std::uint32_t>(crc32_z(0, nullptr, 0))),
      input_(inputCapacity) {}

LzmaDecoder::~LzmaDecoder() { lzma_end(&stream_); }

Result<std::size_t> LzmaDecoder::read(char* buffer, std::size_t capacity) {
    if (!started_) {
        const Status started = start();
        if (!started.ok()) return started.failure();
    }
    stream_.next_out = reinterpret_cast<std::uint8_t*>(buffer);
    stream_.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, remaining_));
    // Without an end marker the stream ends at the member's size; with one, it may end earlier.
    while (stream_.avail_out > 0 && !streamEnded_) {
        if (stream_.avail_in == 0 && !inputEnded_) {
            const Status refilled = refill();
            if (!refilled.ok()) return refilled.failure();
        }
        const lzma_ret code = lzma_code(&stream_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
        if (code == LZMA_STREAM_END) {
            streamEnded_ = true;
        } else if (code != LZMA_OK) {
            return lzmaFailure(code);
        }
    }
    const std::size_t produced =
        static_cast<std::size_t>(stream_.next_out - reinterpret_cast<std::uint8_t*>(buffer));
    if (produced == 0) return finish();
    crc_ =
        static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer), produced));
    remaining_ -= produced;
    return produced;
}

Status LzmaDecoder::start() {
    std::uint8_t header[4 + lzma1PropertiesSize];
    std::size_t got = 0;
    while (got < sizeof header) {
        const Result<std::size_t> count = raw_(header + got, sizeof header - got);
        if (!count.ok()) return count.failure();
        if (count.value() == 0) return invalidData();
        got += count.value();
    }
    const std::size_t propertiesSize = header[2] | header[3] << 8;
    if (propertiesSize != lzma1PropertiesSize) return invalidData();

    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret decoded =
        lzma_properties_decode(&filters[0], nullptr, header + 4, lzma1PropertiesSize);
    if (decoded != LZMA_OK) return lzmaFailure(decoded);
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // No distance reaches back past the start of the output, so a dictionary of the member's
    // size serves: a header can't make the decoder allocate more than the member needs.
    if (options->dict_size > remaining_) {
        options->dict_size =
            static_cast<std::uint32_t>(std::max<std::uint64_t>(remaining_, LZMA_DICT_SIZE_MIN));
    }
    const lzma_ret initialised = lzma_raw_decoder(&stream_, filters);
    std::free(options);
    if (initialised != LZMA_OK) return lzmaFailure(initialised);
    started_ = true;
    return {};
}

Status LzmaDecoder::refill() {
    const Result<std::size_t> count = raw_(input_.data(), input_.size());
    if (!count.ok()) return count.failure();
    stream_.next_in = input_.data();
    stream_.avail_in = count.value();
    inputEnded_ = count.value() == 0;
    return {};
}

Result<std::size_t> LzmaDecoder::finish() {
    if (crc_ != expectedCrc_) return Failure{std::errc::bad_message, "CRC error"};
    return std::size_t{0};
}

}  // namespace platform::zip
