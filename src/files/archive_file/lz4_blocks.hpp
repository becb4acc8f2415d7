// The blocks of LZ4 frames of independent blocks, compressed or decompressed on worker
// threads and handed on in order.
//
// Each block is compressed alone exactly as the frame library compresses a block of
// such a frame (a fresh table, the library's default acceleration, stored raw when it
// does not shrink), so the bytes handed on are the same whatever the number of
// workers. The producer fills blocks while the workers work on earlier ones; a fixed
// number of blocks is in flight, so memory stays bounded whatever the input.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "files/archive_file/byte_stream.hpp"

namespace dorvane::files::archive_file::lz4_blocks {

using byte_stream::ByteSink;
using byte_stream::Result;

// The input length of every block but the last one of the frames the program writes.
inline constexpr std::size_t k_block_size = 64 * 1024;

// One unit of work: its input, its output, and what the producer needs to know of it.
struct Block {
    std::vector<std::byte> in;
    std::size_t in_len = 0;
    std::vector<std::byte> out;
    std::size_t out_len = 0;
    // Set by the producer: what the block is (the job may leave some kinds alone).
    int kind = 0;
    std::uint32_t word = 0;
    // Set by the job when the block is bad.
    std::string failure;
};

// A ring of blocks worked on by `workers` threads with `job`, handed back in the order
// they were submitted. One producer thread fills, submits, takes back and releases.
class OrderedBlocks {
public:
    using Job = std::function<void(Block&, void* scratch)>;

    // `scratch_size` bytes of scratch memory are kept per worker for the job.
    OrderedBlocks(std::size_t workers, std::size_t slots, std::size_t scratch_size, Job job);
    OrderedBlocks(const OrderedBlocks&) = delete;
    OrderedBlocks& operator=(const OrderedBlocks&) = delete;
    ~OrderedBlocks();

    [[nodiscard]] bool full() const { return submitted_ - released_ == slots_.size(); }
    [[nodiscard]] bool empty() const { return submitted_ == released_; }
    [[nodiscard]] std::size_t capacity() const { return slots_.size(); }
    // The block to fill next; only while the ring is not full.
    [[nodiscard]] Block& filling() { return slots_[submitted_ % slots_.size()]; }
    // Hands the block being filled to the workers.
    void submit();
    // The oldest block in flight once its job is done, or null when it is not done yet
    // and `wait` is false; only while the ring is not empty. A block no worker has
    // taken yet is worked on by the calling thread instead of waited for.
    [[nodiscard]] Block* oldest(bool wait);
    // Frees the oldest block for filling again.
    void release();

private:
    void work();

    std::vector<Block> slots_;
    std::vector<bool> done_;
    std::size_t scratch_size_;
    std::vector<std::byte> own_scratch_;  // the calling thread's, for the jobs it does
    Job job_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable block_done_;
    std::uint64_t submitted_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t released_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;
};

// The blocks of one frame of independent 64 KiB blocks, without the frame header and
// end mark: each its 4-byte length word and data, handed to `next` in order.
class BlockEncoder {
public:
    // `next` must outlive the encoder; `workers` threads (at least one) compress.
    BlockEncoder(ByteSink& next, std::size_t workers);

    // Adds frame content; full blocks go to the workers, finished ones to the sink.
    [[nodiscard]] Result<void> write(std::span<const std::byte> data);
    // Compresses the partial last block and hands every block still in flight on.
    [[nodiscard]] Result<void> flush();

private:
    [[nodiscard]] Result<void> write_oldest(bool wait);

    ByteSink* next_;
    OrderedBlocks blocks_;
};

// Decompresses the block whose length word is `block.word` (stored raw when the word
// has its high bit) from `block.in` into `block.out`, which holds the frame's largest
// block, checking the block checksum that follows the data when there is one; a fault
// is left in `block.failure` as the frame library names it.
void decompress_block(Block& block, bool has_checksum);

}  // namespace dorvane::files::archive_file::lz4_blocks
