#include "files/archive_file/lz4_stream.hpp"

#include <lz4frame.h>

#include <algorithm>
#include <string>

#include "errors/try.hpp"

namespace dorvane::files::archive_file::lz4_stream {

using byte_stream::k_chunk_size;
using errors::IoError;

namespace {

IoError lz4_error(const char* what, std::size_t code) {
    return IoError::other(std::string(what) + ": " + LZ4F_getErrorName(code));
}

LZ4F_preferences_t preferences(FrameSettings settings) {
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    if (settings == FrameSettings::Archive) {
        prefs.frameInfo.blockSizeID = LZ4F_max64KB;
        prefs.frameInfo.blockMode = LZ4F_blockIndependent;
        prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
        prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
        prefs.frameInfo.contentSize = 0;
        prefs.frameInfo.dictID = 0;
    }
    return prefs;
}

}  // namespace

struct Lz4FrameEncoder::Context {
    LZ4F_cctx* cctx = nullptr;
    LZ4F_preferences_t prefs{};
    std::vector<std::byte> out;
    bool begun = false;
    bool finished = false;

    ~Context() { LZ4F_freeCompressionContext(cctx); }
};

Lz4FrameEncoder::Lz4FrameEncoder(ByteSink& next, std::unique_ptr<Context> ctx) : next_(&next), ctx_(std::move(ctx)) {}
Lz4FrameEncoder::Lz4FrameEncoder(Lz4FrameEncoder&&) noexcept = default;
Lz4FrameEncoder& Lz4FrameEncoder::operator=(Lz4FrameEncoder&&) noexcept = default;
Lz4FrameEncoder::~Lz4FrameEncoder() = default;

Result<Lz4FrameEncoder> Lz4FrameEncoder::create(ByteSink& next, FrameSettings settings) {
    auto ctx = std::make_unique<Context>();
    const std::size_t rc = LZ4F_createCompressionContext(&ctx->cctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) {
        return std::unexpected(lz4_error("cannot create an LZ4 compression context", rc));
    }
    ctx->prefs = preferences(settings);
    ctx->out.resize(std::max<std::size_t>(LZ4F_compressBound(k_chunk_size, &ctx->prefs), LZ4F_HEADER_SIZE_MAX));
    return Lz4FrameEncoder(next, std::move(ctx));
}

Result<void> Lz4FrameEncoder::begin() {
    const std::size_t n = LZ4F_compressBegin(ctx_->cctx, ctx_->out.data(), ctx_->out.size(), &ctx_->prefs);
    if (LZ4F_isError(n)) {
        return std::unexpected(lz4_error("cannot begin an LZ4 frame", n));
    }
    ctx_->begun = true;
    return next_->write(std::span(ctx_->out).first(n));
}

Result<void> Lz4FrameEncoder::write(std::span<const std::byte> data) {
    if (ctx_->finished) {
        return std::unexpected(IoError::other("write after the end of the LZ4 frame"));
    }
    if (!ctx_->begun) {
        TRY(begin());
    }
    while (!data.empty()) {
        const auto piece = data.first(std::min(data.size(), k_chunk_size));
        const std::size_t n = LZ4F_compressUpdate(ctx_->cctx, ctx_->out.data(), ctx_->out.size(), piece.data(),
                                                  piece.size(), nullptr);
        if (LZ4F_isError(n)) {
            return std::unexpected(lz4_error("LZ4 compression failed", n));
        }
        if (n > 0) {
            TRY(next_->write(std::span(ctx_->out).first(n)));
        }
        data = data.subspan(piece.size());
    }
    return {};
}

Result<void> Lz4FrameEncoder::finish() {
    if (ctx_->finished) {
        return {};
    }
    if (!ctx_->begun) {
        TRY(begin());
    }
    const std::size_t n = LZ4F_compressEnd(ctx_->cctx, ctx_->out.data(), ctx_->out.size(), nullptr);
    if (LZ4F_isError(n)) {
        return std::unexpected(lz4_error("cannot end the LZ4 frame", n));
    }
    ctx_->finished = true;
    return next_->write(std::span(ctx_->out).first(n));
}

struct Lz4FrameDecoder::Context {
    LZ4F_dctx* dctx = nullptr;
    std::vector<std::byte> in = std::vector<std::byte>(k_chunk_size);
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    bool source_ended = false;
    // True between frames: the last frame started was decoded up to its end mark.
    bool at_frame_end = true;
    std::size_t frames_done = 0;

    ~Context() { LZ4F_freeDecompressionContext(dctx); }
};

Lz4FrameDecoder::Lz4FrameDecoder(ByteSource& source, std::unique_ptr<Context> ctx)
    : source_(&source), ctx_(std::move(ctx)) {}
Lz4FrameDecoder::Lz4FrameDecoder(Lz4FrameDecoder&&) noexcept = default;
Lz4FrameDecoder& Lz4FrameDecoder::operator=(Lz4FrameDecoder&&) noexcept = default;
Lz4FrameDecoder::~Lz4FrameDecoder() = default;

Result<Lz4FrameDecoder> Lz4FrameDecoder::create(ByteSource& source) {
    auto ctx = std::make_unique<Context>();
    const std::size_t rc = LZ4F_createDecompressionContext(&ctx->dctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) {
        return std::unexpected(lz4_error("cannot create an LZ4 decompression context", rc));
    }
    return Lz4FrameDecoder(source, std::move(ctx));
}

Result<std::size_t> Lz4FrameDecoder::read(std::span<std::byte> buf) {
    if (buf.empty()) {
        return 0;
    }
    Context& c = *ctx_;
    for (;;) {
        if (c.in_pos == c.in_len && !c.source_ended) {
            const std::size_t n = TRY(source_->read(c.in));
            c.in_pos = 0;
            c.in_len = n;
            c.source_ended = n == 0;
        }
        if (c.in_pos == c.in_len && c.source_ended) {
            if (c.at_frame_end && c.frames_done > 0) {
                return 0;
            }
            return std::unexpected(IoError::other(c.frames_done == 0 && c.at_frame_end
                                                      ? "no LZ4 frame in the data"
                                                      : "the LZ4 frame is cut short"));
        }
        std::size_t dst_size = buf.size();
        std::size_t src_size = c.in_len - c.in_pos;
        const std::size_t hint =
            LZ4F_decompress(c.dctx, buf.data(), &dst_size, c.in.data() + c.in_pos, &src_size, nullptr);
        if (LZ4F_isError(hint)) {
            return std::unexpected(lz4_error("damaged LZ4 frame", hint));
        }
        c.in_pos += src_size;
        c.at_frame_end = hint == 0;
        if (hint == 0) {
            ++c.frames_done;
        }
        if (dst_size > 0) {
            return dst_size;
        }
    }
}

}  // namespace dorvane::files::archive_file::lz4_stream
