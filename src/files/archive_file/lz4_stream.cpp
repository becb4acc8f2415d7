#include "files/archive_file/lz4_stream.hpp"

#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "errors/try.hpp"
#include "files/archive_file/lz4_blocks.hpp"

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
    // The workers of a multi-threaded frame of independent blocks.
    std::unique_ptr<lz4_blocks::BlockEncoder> blocks;
    bool begun = false;
    bool finished = false;

    ~Context() { LZ4F_freeCompressionContext(cctx); }
};

Lz4FrameEncoder::Lz4FrameEncoder(ByteSink& next, std::unique_ptr<Context> ctx) : next_(&next), ctx_(std::move(ctx)) {}
Lz4FrameEncoder::Lz4FrameEncoder(Lz4FrameEncoder&&) noexcept = default;
Lz4FrameEncoder& Lz4FrameEncoder::operator=(Lz4FrameEncoder&&) noexcept = default;
Lz4FrameEncoder::~Lz4FrameEncoder() = default;

Result<Lz4FrameEncoder> Lz4FrameEncoder::create(ByteSink& next, FrameSettings settings, std::size_t workers) {
    auto ctx = std::make_unique<Context>();
    const std::size_t rc = LZ4F_createCompressionContext(&ctx->cctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) {
        return std::unexpected(lz4_error("cannot create an LZ4 compression context", rc));
    }
    ctx->prefs = preferences(settings);
    ctx->out.resize(std::max<std::size_t>(LZ4F_compressBound(k_chunk_size, &ctx->prefs), LZ4F_HEADER_SIZE_MAX));
    if (settings == FrameSettings::LibraryDefault) {
        // Linked blocks are always compressed by the block workers, so that the frame
        // is the same whatever their number.
        ctx->blocks = std::make_unique<lz4_blocks::BlockEncoder>(next, std::max<std::size_t>(workers, 1),
                                                                 lz4_blocks::Linking::Linked);
    } else if (workers > 1) {
        ctx->blocks = std::make_unique<lz4_blocks::BlockEncoder>(next, workers);
    }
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
    if (ctx_->blocks) {
        return ctx_->blocks->write(data);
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

Result<bool> Lz4FrameEncoder::write_file_data(const byte_stream::FileData& data) {
    if (ctx_->finished || !ctx_->blocks) {
        return false;
    }
    if (!ctx_->begun) {
        TRY(begin());
    }
    return ctx_->blocks->write_file_data(data);
}

Result<void> Lz4FrameEncoder::finish() {
    if (ctx_->finished) {
        return {};
    }
    if (!ctx_->begun) {
        TRY(begin());
    }
    if (ctx_->blocks) {
        // The library's context saw only the frame header: ending it adds the end mark.
        TRY(ctx_->blocks->flush());
    }
    const std::size_t n = LZ4F_compressEnd(ctx_->cctx, ctx_->out.data(), ctx_->out.size(), nullptr);
    if (LZ4F_isError(n)) {
        return std::unexpected(lz4_error("cannot end the LZ4 frame", n));
    }
    ctx_->finished = true;
    return next_->write(std::span(ctx_->out).first(n));
}

namespace {

constexpr std::uint32_t k_frame_magic = 0x184D2204U;
constexpr std::size_t k_max_header = 4 + 2 + 8 + 1;
// The blocks of a frame in flight take at most this much input and output memory,
// however many workers decompress them.
constexpr std::size_t k_read_ahead_bytes = std::size_t{8} << 20;
// The source is read in pieces this large: a whole archive takes few calls.
constexpr std::size_t k_source_read = std::size_t{1} << 20;

// What the look-ahead queues for the reader, in frame order.
enum BlockKind : int {
    k_frame_start = 1,  // word: 1 with a content checksum, 2 with a content size (then in `in`)
    k_data = 2,
    k_checked_data = 3,  // data followed by its block checksum
    k_frame_end = 4,     // word: the content checksum, when the frame has one
    k_fault = 5,         // failure: the whole error text
};

std::uint32_t le32(const std::byte* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint64_t le64(const std::byte* at) { return le32(at) | (std::uint64_t{le32(at + 4)} << 32); }

struct HashStateDeleter {
    void operator()(XXH32_state_t* state) const { XXH32_freeState(state); }
};

}  // namespace

struct Lz4FrameDecoder::Context {
    LZ4F_dctx* dctx = nullptr;
    std::vector<std::byte> in = std::vector<std::byte>(k_source_read);
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    bool source_ended = false;
    // True between frames: the last frame started was decoded up to its end mark.
    bool at_frame_end = true;
    std::size_t frames_done = 0;

    // Frames of independent blocks are decoded on workers when there are several; any
    // other frame goes through the library's decoder in the reading thread.
    std::size_t workers = 1;
    enum class Mode { FrameStart, Blocks, Library } mode = Mode::FrameStart;
    // The look-ahead: the frame whose blocks are being queued.
    std::size_t block_max = 0;
    bool block_checksum = false;
    bool queued_content_checksum = false;
    bool frames_parsed = false;
    bool look_ahead_stopped = false;  // a fault is queued, or the source ended after a whole frame
    std::unique_ptr<lz4_blocks::OrderedBlocks> blocks;
    std::size_t blocks_block_max = 0;
    // The reader: the frame whose blocks are being handed out.
    bool content_checksum = false;
    std::optional<std::uint64_t> content_size;
    std::uint64_t content_seen = 0;
    std::unique_ptr<XXH32_state_t, HashStateDeleter> content_hash{XXH32_createState()};
    lz4_blocks::Block* current = nullptr;
    std::size_t current_pos = 0;

    ~Context() { LZ4F_freeDecompressionContext(dctx); }

    [[nodiscard]] std::size_t available() const { return in_len - in_pos; }
    [[nodiscard]] const std::byte* at() const { return in.data() + in_pos; }

    // Reads until `n` bytes are buffered or the source ends; false when it ended first.
    Result<bool> ensure(ByteSource& source, std::size_t n) {
        if (available() >= n) {
            return true;
        }
        if (in_pos > 0) {
            std::memmove(in.data(), in.data() + in_pos, available());
            in_len -= in_pos;
            in_pos = 0;
        }
        if (in.size() < n) {
            in.resize(std::max(n, k_chunk_size));
        }
        while (in_len < n && !source_ended) {
            const std::size_t got = TRY(source.read(std::span(in).subspan(in_len)));
            in_len += got;
            source_ended = got == 0;
        }
        return in_len >= n;
    }

    lz4_blocks::OrderedBlocks& blocks_for(std::size_t frame_block_max) {
        if (!blocks || blocks_block_max < frame_block_max) {
            // Blocks of an earlier frame still queued keep their buffers: a frame with
            // larger blocks waits until they are handed out (see look_ahead).
            const std::size_t slots =
                std::clamp<std::size_t>(k_read_ahead_bytes / (2 * frame_block_max), 2, workers * 4);
            blocks = std::make_unique<lz4_blocks::OrderedBlocks>(
                workers, slots, 0, [](lz4_blocks::Block& block, void*) {
                    if (block.kind == k_data || block.kind == k_checked_data) {
                        lz4_blocks::decompress_block(block, block.kind == k_checked_data);
                    }
                });
            blocks_block_max = frame_block_max;
        }
        return *blocks;
    }

    void queue_fault(std::string text) {
        lz4_blocks::Block& block = blocks->filling();
        block.kind = k_fault;
        block.failure = std::move(text);
        blocks->submit();
        look_ahead_stopped = true;
    }

    // Queues what follows in the source until the queue is full, a fault or the end is
    // met, or a frame comes that the library must decode.
    void look_ahead(ByteSource& source) {
        while (!look_ahead_stopped && mode != Mode::Library && !(blocks && blocks->full())) {
            if (mode == Mode::FrameStart) {
                if (!start_frame(source)) {
                    return;
                }
                continue;  // the frame's start took a slot: the queue may be full now
            }
            queue_block(source);
        }
    }

    // Reads a frame header; true when a frame of independent blocks begins.
    bool start_frame(ByteSource& source) {
        auto have = ensure(source, k_max_header);
        if (!have) {
            blocks_for(std::max(blocks_block_max, k_chunk_size));
            queue_fault(have.error().text());
            return false;
        }
        if (!have || available() < 7 || le32(at()) != k_frame_magic) {
            if (available() == 0 && source_ended && frames_parsed) {
                look_ahead_stopped = true;  // the end, once the queue is handed out
            } else {
                mode = Mode::Library;  // whatever it is, the library says
            }
            return false;
        }
        const auto flg = static_cast<unsigned>(at()[4]);
        const auto bd = static_cast<unsigned>(at()[5]);
        const unsigned size_id = (bd >> 4) & 7;
        const std::size_t header = 7 + ((flg & 0x08) != 0 ? 8 : 0);
        const bool plain = (flg >> 6) == 1 && (flg & 0x20) != 0 && (flg & 0x03) == 0 && (bd & 0x8F) == 0 &&
                           size_id >= 4 && available() >= header &&
                           static_cast<unsigned>(at()[header - 1]) == ((XXH32(at() + 4, header - 5, 0) >> 8) & 0xFF);
        const std::size_t frame_block_max = std::size_t{1} << (8 + 2 * size_id);
        // A frame with larger blocks than the queue holds waits until the queue is empty.
        if (!plain || (blocks && blocks_block_max < frame_block_max && !blocks->empty())) {
            if (plain) {
                return false;
            }
            mode = Mode::Library;
            return false;
        }
        lz4_blocks::OrderedBlocks& queue = blocks_for(frame_block_max);
        block_max = frame_block_max;
        block_checksum = (flg & 0x10) != 0;
        queued_content_checksum = (flg & 0x04) != 0;
        lz4_blocks::Block& start = queue.filling();
        start.kind = k_frame_start;
        start.word = ((flg & 0x04) != 0 ? 1U : 0U) | ((flg & 0x08) != 0 ? 2U : 0U);
        start.in.resize(std::max<std::size_t>(start.in.size(), 8));
        std::memcpy(start.in.data(), at() + 6, (flg & 0x08) != 0 ? 8 : 0);
        queue.submit();
        in_pos += header;
        frames_parsed = true;
        mode = Mode::Blocks;
        return true;
    }

    // Queues the next block of the frame, or its end.
    void queue_block(ByteSource& source) {
        auto have = ensure(source, 4);
        if (!have || !*have) {
            queue_fault(have ? "the LZ4 frame is cut short" : have.error().text());
            return;
        }
        const std::uint32_t word = le32(at());
        lz4_blocks::Block& block = blocks->filling();
        if (word == 0) {
            const bool checked = queued_content_checksum;
            auto tail = ensure(source, checked ? 8 : 4);
            if (!tail || !*tail) {
                queue_fault(tail ? "the LZ4 frame is cut short" : tail.error().text());
                return;
            }
            block.kind = k_frame_end;
            block.word = checked ? le32(at() + 4) : 0;
            in_pos += checked ? 8 : 4;
            blocks->submit();
            mode = Mode::FrameStart;
            return;
        }
        const std::size_t size = word & 0x7FFFFFFFU;
        if (size > block_max) {
            queue_fault("damaged LZ4 frame: ERROR_maxBlockSize_invalid");
            return;
        }
        const std::size_t stored = size + (block_checksum ? 4 : 0);
        auto whole = ensure(source, 4 + stored);
        if (!whole || !*whole) {
            queue_fault(whole ? "the LZ4 frame is cut short" : whole.error().text());
            return;
        }
        block.kind = block_checksum ? k_checked_data : k_data;
        block.word = word;
        block.in.resize(std::max(block.in.size(), stored));
        std::memcpy(block.in.data(), at() + 4, stored);
        block.in_len = stored;
        block.out.resize(std::max(block.out.size(), block_max));
        blocks->submit();
        in_pos += 4 + stored;
    }
};

Lz4FrameDecoder::Lz4FrameDecoder(ByteSource& source, std::unique_ptr<Context> ctx)
    : source_(&source), ctx_(std::move(ctx)) {}
Lz4FrameDecoder::Lz4FrameDecoder(Lz4FrameDecoder&&) noexcept = default;
Lz4FrameDecoder& Lz4FrameDecoder::operator=(Lz4FrameDecoder&&) noexcept = default;
Lz4FrameDecoder::~Lz4FrameDecoder() = default;

Result<Lz4FrameDecoder> Lz4FrameDecoder::create(ByteSource& source, std::size_t workers) {
    auto ctx = std::make_unique<Context>();
    const std::size_t rc = LZ4F_createDecompressionContext(&ctx->dctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) {
        return std::unexpected(lz4_error("cannot create an LZ4 decompression context", rc));
    }
    ctx->workers = workers;
    return Lz4FrameDecoder(source, std::move(ctx));
}

Result<std::size_t> Lz4FrameDecoder::read_with_library(std::span<std::byte> buf) {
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
            c.frames_parsed = true;
            if (c.workers > 1) {
                c.mode = Context::Mode::FrameStart;  // the next frame may go to the workers
            }
        }
        if (dst_size > 0 || (hint == 0 && c.workers > 1)) {
            return dst_size;
        }
    }
}

Result<std::size_t> Lz4FrameDecoder::read(std::span<std::byte> buf) {
    if (buf.empty()) {
        return 0;
    }
    Context& c = *ctx_;
    if (c.workers <= 1) {
        return read_with_library(buf);
    }
    for (;;) {
        if (c.current != nullptr) {
            if (c.current_pos < c.current->out_len) {
                const std::size_t n = std::min(buf.size(), c.current->out_len - c.current_pos);
                std::memcpy(buf.data(), c.current->out.data() + c.current_pos, n);
                c.current_pos += n;
                return n;
            }
            c.current = nullptr;
            c.blocks->release();
        }
        c.look_ahead(*source_);
        if (!c.blocks || c.blocks->empty()) {
            if (c.mode == Context::Mode::Library) {
                const std::size_t n = TRY(read_with_library(buf));
                if (n > 0 || c.mode == Context::Mode::Library) {
                    return n;
                }
                continue;  // a frame ended with no more data: the next one may use the workers
            }
            if (c.look_ahead_stopped) {
                return 0;
            }
            continue;
        }
        lz4_blocks::Block& block = *c.blocks->oldest(true);
        switch (block.kind) {
            case k_fault:
                return std::unexpected(IoError::other(block.failure));  // stays queued: every later read fails
            case k_frame_start:
                c.content_checksum = (block.word & 1U) != 0;
                c.content_size = (block.word & 2U) != 0 ? std::optional(le64(block.in.data())) : std::nullopt;
                c.content_seen = 0;
                XXH32_reset(c.content_hash.get(), 0);
                c.at_frame_end = false;
                c.blocks->release();
                break;
            case k_frame_end:
                if (c.content_size && *c.content_size != c.content_seen) {
                    block.kind = k_fault;
                    block.failure = "damaged LZ4 frame: ERROR_frameSize_wrong";
                    continue;
                }
                if (c.content_checksum && XXH32_digest(c.content_hash.get()) != block.word) {
                    block.kind = k_fault;
                    block.failure = "damaged LZ4 frame: ERROR_contentChecksum_invalid";
                    continue;
                }
                c.at_frame_end = true;
                ++c.frames_done;
                c.blocks->release();
                break;
            default:
                if (!block.failure.empty()) {
                    block.kind = k_fault;
                    block.failure = "damaged LZ4 frame: " + block.failure;
                    continue;
                }
                c.content_seen += block.out_len;
                if (c.content_checksum) {
                    XXH32_update(c.content_hash.get(), block.out.data(), block.out_len);
                }
                c.current = &block;
                c.current_pos = 0;
                break;
        }
    }
}

}  // namespace dorvane::files::archive_file::lz4_stream
