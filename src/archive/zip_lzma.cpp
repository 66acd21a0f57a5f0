#include "archive/zip_lzma.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace archive::zip {
namespace {

constexpr std::size_t lzma1PropertiesSize = 5;

Failure lzmaFailure(lzma_ret code) {
    return code == LZMA_MEM_ERROR ? outOfMemory() : invalidData();
}

}  // namespace

LzmaDecoder::LzmaDecoder(RawReader raw, std::uint64_t size)
    : raw_(std::move(raw)), remaining_(size) {}

LzmaDecoder::~LzmaDecoder() { lzma_end(&stream_); }

Result<std::size_t> LzmaDecoder::read(std::span<char> buffer) {
    if (!started_) {
        const Status started = start();
        if (!started.ok()) return started.failure();
    }
    auto* const output = reinterpret_cast<std::uint8_t*>(buffer.data());
    stream_.next_out = output;
    stream_.avail_out =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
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
    const auto produced = static_cast<std::size_t>(stream_.next_out - output);
    remaining_ -= produced;
    return produced;
}

Status LzmaDecoder::start() {
    std::uint8_t header[4 + lzma1PropertiesSize];
    std::string_view piece;
    for (std::size_t got = 0; got < sizeof header;) {
        if (piece.empty()) {
            const Result<std::string_view> next = raw_();
            if (!next.ok()) return next.failure();
            if (next.value().empty()) return invalidData();
            piece = next.value();
        }
        const std::size_t count = std::min(sizeof header - got, piece.size());
        std::copy_n(piece.data(), count, header + got);
        piece.remove_prefix(count);
        got += count;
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
    // The stream begins with what the header left of its piece.
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
    stream_.avail_in = piece.size();
    started_ = true;
    return {};
}

Status LzmaDecoder::refill() {
    const Result<std::string_view> piece = raw_();
    if (!piece.ok()) return piece.failure();
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(piece.value().data());
    stream_.avail_in = piece.value().size();
    inputEnded_ = piece.value().empty();
    return {};
}

}  // namespace archive::zip
