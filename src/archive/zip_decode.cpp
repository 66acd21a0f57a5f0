#include "archive/zip_decode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "archive/zip_lzma.hpp"

namespace archive::zip {
namespace {

// How much output one call of a streaming library is asked for.
std::size_t chunkOf(std::size_t capacity) { return std::min<std::size_t>(capacity, UINT32_MAX); }

class Stored final : public Decoder {
  public:
    explicit Stored(RawReader raw) : raw_(std::move(raw)) {}

    Result<std::size_t> read(std::span<char> buffer) override {
        if (piece_.empty()) {
            Result<std::string_view> piece = raw_();
            if (!piece.ok()) return piece.failure();
            piece_ = piece.value();
        }
        const std::size_t count = std::min(buffer.size(), piece_.size());
        std::memcpy(buffer.data(), piece_.data(), count);
        piece_.remove_prefix(count);
        return count;
    }

  private:
    RawReader raw_;
    std::string_view piece_;
};

// Raw deflate through ISA-L: here 2.4 times as fast as zlib, and as fast as libdeflate inflating
// whole members in memory, while it streams through a fixed amount of memory.
class Inflater final : public Decoder {
  public:
    explicit Inflater(RawReader raw) : raw_(std::move(raw)), state_(new inflate_state) {
        isal_inflate_init(state_.get());
    }

    Result<std::size_t> read(std::span<char> buffer) override {
        inflate_state& state = *state_;
        auto* const output = reinterpret_cast<std::uint8_t*>(buffer.data());
        state.next_out = output;
        state.avail_out = static_cast<std::uint32_t>(chunkOf(buffer.size()));
        while (state.avail_out > 0 && state.block_state != ISAL_BLOCK_FINISH) {
            if (state.avail_in == 0 && !inputEnded_) {
                Result<std::string_view> piece = raw_();
                if (!piece.ok()) return piece.failure();
                // ISA-L never writes through next_in.
                state.next_in =
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(piece.value().data()));
                state.avail_in = static_cast<std::uint32_t>(piece.value().size());
                inputEnded_ = piece.value().empty();
            }
            // After the last of the input, ISA-L may still hold decoded data.
            const std::uint32_t room = state.avail_out;
            if (isal_inflate(&state) != ISAL_DECOMP_OK) return invalidData();
            // The raw data ends before the stream's last block.
            if (inputEnded_ && state.avail_out == room && state.block_state != ISAL_BLOCK_FINISH) {
                return invalidData();
            }
        }
        return static_cast<std::size_t>(state.next_out - output);
    }

  private:
    RawReader raw_;
    // 87 KB, with the window: left uninitialised, which isal_inflate_init() allows.
    std::unique_ptr<inflate_state> state_;
    bool inputEnded_ = false;
};

class Bunzip final : public Decoder {
  public:
    explicit Bunzip(RawReader raw) : raw_(std::move(raw)) {
        started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bunzip() override {
        if (started_) BZ2_bzDecompressEnd(&stream_);
    }

    Result<std::size_t> read(std::span<char> buffer) override {
        if (!started_) return outOfMemory();
        stream_.next_out = buffer.data();
        stream_.avail_out = static_cast<unsigned>(chunkOf(buffer.size()));
        while (stream_.avail_out > 0 && !ended_) {
            if (stream_.avail_in == 0) {
                Result<std::string_view> piece = raw_();
                if (!piece.ok()) return piece.failure();
                if (piece.value().empty()) return invalidData();
                // libbz2 never writes through next_in.
                stream_.next_in = const_cast<char*>(piece.value().data());
                stream_.avail_in = static_cast<unsigned>(piece.value().size());
            }
            const int code = BZ2_bzDecompress(&stream_);
            if (code == BZ_MEM_ERROR) return outOfMemory();
            if (code != BZ_OK && code != BZ_STREAM_END) return invalidData();
            ended_ = code == BZ_STREAM_END;
        }
        return static_cast<std::size_t>(stream_.next_out - buffer.data());
    }

  private:
    RawReader raw_;
    bz_stream stream_{};
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<Decoder> decoderFor(std::uint16_t method, RawReader raw, std::uint64_t size) {
    switch (method) {
        case 0:
            return std::make_unique<Stored>(std::move(raw));
        case 8:
            return std::make_unique<Inflater>(std::move(raw));
        case 12:
            return std::make_unique<Bunzip>(std::move(raw));
        case 14:
            return std::make_unique<LzmaDecoder>(std::move(raw), size);
        default:
            return nullptr;
    }
}

std::uint32_t crc32(std::uint32_t crc, std::string_view data) {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<std::uint64_t>(data.size()));
}

Failure invalidData() { return Failure{std::errc::bad_message, "Compressed data invalid"}; }

Failure sizeMismatch() {
    return Failure{std::errc::bad_message, "its data doesn't match its stored size"};
}

Failure outOfMemory() { return Failure{std::errc::not_enough_memory, "Malloc failure"}; }

Failure prematureEnd() { return Failure{std::errc::bad_message, "Premature end of file"}; }

Failure crcMismatch() { return Failure{std::errc::bad_message, "CRC error"}; }

Failure passwordNeeded() { return Failure{std::errc::not_supported, "No password provided"}; }

}  // namespace archive::zip
