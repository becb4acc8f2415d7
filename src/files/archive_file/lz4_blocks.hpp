// The blocks of LZ4 frames, compressed or decompressed on worker threads and handed
// on in order.
//
// Frames of independent blocks: each block is compressed alone exactly as the frame
// library compresses a block of such a frame (a fresh table, the library's default
// acceleration, stored raw when it does not shrink). Frames of linked blocks: each
// unit of work starts from a fresh table loaded with the 64 KiB of content before
// it, and its blocks follow one another as the library's streaming compressor takes
// them. Either way a block depends only on the content, never on which worker did it,
// so the bytes handed on are the same whatever the number of workers. The producer
// fills blocks while the workers work on earlier ones; a fixed number of blocks is in
// flight, so memory stays bounded whatever the input.
//
// The workers are the process's: at most `k_max_workers` threads, lent to the rings of
// blocks (the archives being written or read at once) as each ring is made and given
// back as it goes. A lent worker serves its ring alone, waiting in it for the next
// block, so a block costs no more wake-ups or hand-overs than with workers of the
// ring's own; a ring that finds too few free works with those it gets (its producer
// does the blocks no worker took) and gets more as other rings give theirs back. So
// the threads of a run do not grow with the number of archives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // Input bytes before the `in_len` ones that earlier blocks of a linked frame hold:
    // the block's dictionary. The data starts at `in.data() + dict_len`.
    std::size_t dict_len = 0;
    std::vector<std::byte> out;
    std::size_t out_len = 0;
    // Set by the producer: what the block is (the job may leave some kinds alone).
    int kind = 0;
    std::uint32_t word = 0;
    // Set by the job when the block is bad.
    std::string failure;
    // Input the job reads itself before it compresses: `length` bytes of a file from
    // `offset`, placed at `at` of the data (zeros for what the file no longer holds).
    struct PendingRead {
        std::shared_ptr<const byte_stream::OpenFile> file;
        std::uint64_t offset = 0;
        std::size_t at = 0;
        std::size_t length = 0;
    };
    std::vector<PendingRead> reads;
    // Set by the job when one of those reads failed.
    std::optional<sys::IoError> read_error;
};

// The most threads that work on blocks in the process.
inline constexpr std::size_t k_max_workers = 16;

class BlockWorkers;

// A ring of blocks worked on with `job` by up to `workers` of the process's block
// workers, lent to it while it lives, handed back in the order they were submitted.
// One producer thread fills, submits, takes back and releases.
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
    [[nodiscard]] std::size_t in_flight() const { return static_cast<std::size_t>(submitted_ - released_); }
    // The `i`-th oldest block in flight once its job is done, or null when it is not
    // done yet and `wait` is false; only for i < in_flight(), waiting only when the
    // blocks before it are done. While it waits, the calling thread works on blocks no
    // worker has taken yet, that one or later ones, instead of sleeping.
    [[nodiscard]] Block* peek(std::size_t i, bool wait);
    [[nodiscard]] Block* oldest(bool wait) { return peek(0, wait); }
    // Every slot, for the producer; those in flight only to read.
    [[nodiscard]] std::span<Block> slots() { return slots_; }
    // Frees the oldest block for filling again.
    void release();

private:
    friend class BlockWorkers;
    // On a lent worker: does the ring's blocks as they come, until the ring goes
    // (false) or, with nothing queued, another ring waits for a worker (true).
    [[nodiscard]] bool serve(std::vector<std::byte>& scratch);

    std::vector<Block> slots_;
    std::vector<bool> done_;
    std::size_t scratch_size_;
    std::vector<std::byte> own_scratch_;  // the calling thread's, for the jobs it does
    Job job_;
    std::mutex mutex_;
    std::condition_variable block_done_;
    std::condition_variable work_ready_;  // for the workers waiting in the ring
    bool closing_ = false;
    std::uint64_t submitted_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t released_ = 0;
    // Under the workers' lock: workers serving the ring, its openings waiting for a
    // worker, and workers that left it for another ring (the last two also read
    // without the lock).
    std::size_t serving_ = 0;
    std::atomic<std::size_t> queued_ = 0;
    std::atomic<std::size_t> missing_ = 0;
};

// Whether the blocks of a frame may refer to the content of the blocks before them.
enum class Linking { Independent, Linked };

// The blocks of one frame of 64 KiB blocks, without the frame header and end mark:
// each its 4-byte length word and data, handed to `next` in order, several finished
// blocks in one gathered write of at least `k_min_write` bytes where the data allows.
class BlockEncoder {
public:
    static constexpr std::size_t k_min_write = 256 * 1024;

    // `next` must outlive the encoder; `workers` threads (at least one) compress.
    BlockEncoder(ByteSink& next, std::size_t workers, Linking linking = Linking::Independent);
    BlockEncoder(const BlockEncoder&) = delete;
    BlockEncoder& operator=(const BlockEncoder&) = delete;
    ~BlockEncoder();

    // Adds frame content; full blocks go to the workers, finished ones to the sink.
    [[nodiscard]] Result<void> write(std::span<const std::byte> data);
    // Adds frame content that the workers read from the file themselves, so that the
    // producer neither reads nor copies it; a failed read fails the write of its block.
    // Only for a stretch of at least a unit of work (false: the caller writes the bytes),
    // which keeps the files held open by the blocks in flight few.
    [[nodiscard]] Result<bool> write_file_data(const byte_stream::FileData& data);
    // Compresses the partial last block and hands every block still in flight on.
    [[nodiscard]] Result<void> flush();

private:
    // What `write_done` waits for: nothing (and it writes only a good amount), room
    // in the ring, or every block in flight.
    enum class Wait { None, Room, All };
    [[nodiscard]] Result<void> write_done(Wait wait);
    // Gives the block the memory of a unit (the process lends it: this may first write
    // finished blocks) and its dictionary.
    [[nodiscard]] Result<void> start_unit(Block& block);
    void submit();
    [[nodiscard]] static bool holds_unit(const Block& block);

    ByteSink* next_;
    bool linked_;
    OrderedBlocks blocks_;
    std::vector<std::span<const std::byte>> pieces_;
    std::vector<Block*> finished_;  // the blocks of `pieces_`
    // Units whose memory the process lent, and the one written whose memory is kept as
    // the next unit's dictionary.
    std::size_t held_ = 0;
    Block* parked_ = nullptr;
    // The unit submitted last, whose content ends at `previous_end_` of its input: the
    // next unit's dictionary in a linked frame.
    const Block* previous_ = nullptr;
    std::size_t previous_end_ = 0;
};

// Decompresses the block whose length word is `block.word` (stored raw when the word
// has its high bit) from `block.in` into `block.out`, which holds the frame's largest
// block, checking the block checksum that follows the data when there is one; a fault
// is left in `block.failure` as the frame library names it.
void decompress_block(Block& block, bool has_checksum);

}  // namespace dorvane::files::archive_file::lz4_blocks
