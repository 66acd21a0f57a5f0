#include "platform/zip_decode.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <bzlib.h>
#include <libdeflate.h>
#define ZLIB_CONST
#include <zlib.h>

#include "platform/zip_lzma.hpp"

namespace platform::zip {
namespace {

// How much output one call of a streaming library is asked for.
std::size_t chunkOf(std::size_t capacity) { return std::min<std::size_t>(capacity, UINT_MAX); }

class Stored final : public Decoder {
public:
    explicit Stored(RawReader raw) : raw_(std::move(raw)) {}

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        if (piece_.empty()) {
            Result<std::string_view> piece = raw_();
            if (!piece.ok()) return piece.failure();
            piece_ = piece.value();
        }
        const std::size_t count = std::min(capacity, piece_.size());
        std::memcpy(buffer, piece_.data(), count);
        piece_.remove_prefix(count);
        return count;
    }

private:
    RawReader raw_;
    std::string_view piece_;
};

// Raw deflate through zlib, for members too large to inflate whole.
class Inflater final : public Decoder {
public:
    explicit Inflater(RawReader raw) : raw_(std::move(raw)) {
        started_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    }
    ~Inflater() override {
        if (started_) inflateEnd(&stream_);
    }

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        if (!started_) return outOfMemory();
        stream_.next_out = reinterpret_cast<Bytef*>(buffer);
        stream_.avail_out = static_cast<uInt>(chunkOf(capacity));
        while (stream_.avail_out > 0 && !ended_) {
            if (stream_.avail_in == 0) {
                Result<std::string_view> piece = raw_();
                if (!piece.ok()) return piece.failure();
                // The raw data ends before the stream's last block.
                if (piece.value().empty()) return invalidData();
                stream_.next_in = reinterpret_cast<const Bytef*>(piece.value().data());
                stream_.avail_in = static_cast<uInt>(piece.value().size());
            }
            const int code = inflate(&stream_, Z_NO_FLUSH);
            if (code == Z_MEM_ERROR) return outOfMemory();
            if (code != Z_OK && code != Z_STREAM_END) return invalidData();
            ended_ = code == Z_STREAM_END;
        }
        return static_cast<std::size_t>(stream_.next_out - reinterpret_cast<Bytef*>(buffer));
    }

private:
    RawReader raw_;
    z_stream stream_{};
    bool started_ = false;
    bool ended_ = false;
};

class Bunzip final : public Decoder {
public:
    explicit Bunzip(RawReader raw) : raw_(std::move(raw)) {
        started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bunzip() override {
        if (started_) BZ2_bzDecompressEnd(&stream_);
    }

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        if (!started_) return outOfMemory();
        stream_.next_out = buffer;
        stream_.avail_out = static_cast<unsigned>(chunkOf(capacity));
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
        return static_cast<std::size_t>(stream_.next_out - buffer);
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

WholeInflater::WholeInflater() : decompressor_(libdeflate_alloc_decompressor()) {}

WholeInflater::~WholeInflater() { libdeflate_free_decompressor(decompressor_); }

Result<std::size_t> WholeInflater::inflate(std::string_view input, char* output,
                                           std::size_t capacity) {
    if (decompressor_ == nullptr) return outOfMemory();
    std::size_t count = 0;
    switch (libdeflate_deflate_decompress(decompressor_, input.data(), input.size(), output,
                                          capacity, &count)) {
        case LIBDEFLATE_SUCCESS:
            return count;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return sizeMismatch();
        default:
            return invalidData();
    }
}

std::uint32_t crc32(std::uint32_t crc, std::string_view data) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

Failure invalidData() { return Failure{std::errc::bad_message, "Compressed data invalid"}; }

Failure sizeMismatch() {
    return Failure{std::errc::bad_message, "its data doesn't match its stored size"};
}

Failure outOfMemory() { return Failure{std::errc::not_enough_memory, "Malloc failure"}; }

}  // namespace platform::zip
