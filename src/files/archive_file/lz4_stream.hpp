// LZ4 frame streams over the byte-stream stages.
//
// The encoder compresses what is written to it into one LZ4 frame and passes the
// compressed pieces on to the next sink; the decoder reads one or more frames from a
// source and hands out the decompressed bytes. With one worker both keep one block's
// worth of buffers; with several, a bounded ring of blocks (see lz4_blocks.hpp). The decoder reports a frame that is cut short or damaged as a read
// error, never as a clean end of data.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "files/archive_file/byte_stream.hpp"

namespace dorvane::files::archive_file::lz4_stream {

using byte_stream::ByteSink;
using byte_stream::ByteSource;
using byte_stream::Result;

// The frame settings an encoder writes.
enum class FrameSettings {
    // The archives the program writes itself: 64 KiB independent blocks, no block or
    // content checksum, no content size (descriptor bytes FLG 0x60, BD 0x40).
    Archive,
    // The library's default preferences (64 KiB linked blocks, no checksums), the
    // blocks always compressed by the block workers (see lz4_blocks.hpp).
    LibraryDefault,
};

class Lz4FrameEncoder final : public ByteSink {
public:
    // The next sink must outlive the encoder. Fails only when the library cannot make
    // a compression context. With more than one worker, or with linked blocks, the
    // blocks are compressed by that many threads (at least one); the frame is the same
    // byte for byte whatever their number.
    [[nodiscard]] static Result<Lz4FrameEncoder> create(ByteSink& next, FrameSettings settings,
                                                        std::size_t workers = 1);

    Lz4FrameEncoder(Lz4FrameEncoder&&) noexcept;
    Lz4FrameEncoder& operator=(Lz4FrameEncoder&&) noexcept;
    ~Lz4FrameEncoder() override;

    // Compresses the data; the frame header is written with the first data.
    [[nodiscard]] Result<void> write(std::span<const std::byte> data) override;
    // The block workers read a large stretch of a file themselves.
    [[nodiscard]] Result<bool> write_file_data(const byte_stream::FileData& data) override;
    // Writes the last block and the end mark. Nothing may be written afterwards.
    [[nodiscard]] Result<void> finish();

private:
    struct Context;
    explicit Lz4FrameEncoder(ByteSink& next, std::unique_ptr<Context> ctx);
    [[nodiscard]] Result<void> begin();

    ByteSink* next_;
    std::unique_ptr<Context> ctx_;
};

class Lz4FrameDecoder final : public ByteSource {
public:
    // The source must outlive the decoder. With more than one worker, frames of
    // independent blocks are decompressed by that many threads, reading ahead a
    // bounded number of blocks; faults are reported when the reader reaches them.
    [[nodiscard]] static Result<Lz4FrameDecoder> create(ByteSource& source, std::size_t workers = 1);

    Lz4FrameDecoder(Lz4FrameDecoder&&) noexcept;
    Lz4FrameDecoder& operator=(Lz4FrameDecoder&&) noexcept;
    ~Lz4FrameDecoder() override;

    // Decompressed bytes; 0 only after a complete frame at the end of the source.
    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buf) override;

private:
    struct Context;
    explicit Lz4FrameDecoder(ByteSource& source, std::unique_ptr<Context> ctx);
    [[nodiscard]] Result<std::size_t> read_with_library(std::span<std::byte> buf);

    ByteSource* source_;
    std::unique_ptr<Context> ctx_;
};

}  // namespace dorvane::files::archive_file::lz4_stream
