#include "files/archive_file/lz4_blocks.hpp"

#include <lz4.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "errors/try.hpp"

namespace dorvane::files::archive_file::lz4_blocks {

namespace {

// The length word's high bit marks a block stored without compression.
constexpr std::uint32_t k_uncompressed_flag = 0x80000000U;
constexpr std::size_t k_slots_per_worker = 3;
// Units queued and not taken before a sleeping worker is woken.
constexpr std::uint64_t k_wake_backlog = 2;
// Blocks in one unit of work of the encoder.
constexpr std::size_t k_blocks_per_unit = 4;
constexpr std::size_t k_unit_size = k_blocks_per_unit * k_block_size;

void put_le32(std::byte* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::byte>(value >> (8 * i));
    }
}

std::uint32_t get_le32(const std::byte* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint32_t>(at[i]);
    }
    return value;
}

// Compresses one block the way the frame library does for a block of an
// independent-block frame: the whole state reset, room for one byte less than the
// input (so a block that does not shrink fails to compress), and then the input stored
// raw. Writes the length word and the data at `out`; returns how many bytes that is.
std::size_t compress_one(const std::byte* in, std::size_t in_len, std::byte* out, void* state) {
    const int len = static_cast<int>(in_len);
    const int packed = LZ4_compress_fast_extState(state, reinterpret_cast<const char*>(in),
                                                  reinterpret_cast<char*>(out + 4), len, len - 1, 1);
    if (packed <= 0 || packed >= len) {
        put_le32(out, static_cast<std::uint32_t>(len) | k_uncompressed_flag);
        std::memcpy(out + 4, in, in_len);
        return 4 + in_len;
    }
    put_le32(out, static_cast<std::uint32_t>(packed));
    return 4 + static_cast<std::size_t>(packed);
}

// A unit of work holds several blocks of the frame, so that a worker is woken once for
// a good amount of compressing; the blocks are the same as one at a time.
void compress_blocks(Block& block, void* state) {
    const std::size_t count = (block.in_len + k_block_size - 1) / k_block_size;
    block.out.resize(count * (4 + k_block_size));
    std::size_t written = 0;
    for (std::size_t at = 0; at < block.in_len; at += k_block_size) {
        written += compress_one(block.in.data() + at, std::min(k_block_size, block.in_len - at),
                                block.out.data() + written, state);
    }
    block.out_len = written;
}

}  // namespace

OrderedBlocks::OrderedBlocks(std::size_t workers, std::size_t slots, std::size_t scratch_size, Job job)
    : slots_(slots == 0 ? 1 : slots), done_(slots_.size(), false), scratch_size_(scratch_size), job_(std::move(job)) {
    const std::size_t count = workers == 0 ? 1 : workers;
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

OrderedBlocks::~OrderedBlocks() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    workers_.clear();  // joins
}

void OrderedBlocks::work() {
    std::vector<std::byte> scratch(scratch_size_);
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
        if (stopping_) {
            return;
        }
        const std::size_t index = taken_++ % slots_.size();
        lock.unlock();
        job_(slots_[index], scratch.data());
        lock.lock();
        done_[index] = true;
        block_done_.notify_all();
    }
}

void OrderedBlocks::submit() {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        ++submitted_;
        // Waking a worker costs about as much as a small job: a worker is woken only
        // for a backlog, and one that is awake takes whatever is queued.
        wake = submitted_ - taken_ >= k_wake_backlog;
    }
    if (wake) {
        work_ready_.notify_one();
    }
}

Block* OrderedBlocks::oldest(bool wait) {
    const std::uint64_t sequence = released_;
    const std::size_t index = sequence % slots_.size();
    std::unique_lock lock(mutex_);
    if (!done_[index]) {
        if (!wait) {
            return nullptr;
        }
        if (taken_ == sequence) {
            // No worker has it: do it here rather than wait for one to wake up.
            ++taken_;
            lock.unlock();
            own_scratch_.resize(scratch_size_);
            job_(slots_[index], own_scratch_.data());
            lock.lock();
            done_[index] = true;
        } else {
            block_done_.wait(lock, [&] { return static_cast<bool>(done_[index]); });
        }
    }
    // A done block is touched by no worker until it is submitted again.
    return &slots_[index];
}

void OrderedBlocks::release() {
    const std::size_t index = released_ % slots_.size();
    Block& block = slots_[index];
    block.in_len = 0;
    block.out_len = 0;
    block.failure.clear();
    const std::lock_guard lock(mutex_);
    done_[index] = false;
    ++released_;
}

BlockEncoder::BlockEncoder(ByteSink& next, std::size_t workers)
    : next_(&next),
      blocks_(workers, (workers == 0 ? 1 : workers) * k_slots_per_worker, static_cast<std::size_t>(LZ4_sizeofState()),
              [](Block& block, void* state) { compress_blocks(block, state); }) {}

Result<void> BlockEncoder::write_oldest(bool wait) {
    while (!blocks_.empty()) {
        Block* block = blocks_.oldest(wait);
        if (block == nullptr) {
            return {};
        }
        TRY(next_->write(std::span(block->out).first(block->out_len)));
        blocks_.release();
        wait = false;
    }
    return {};
}

Result<void> BlockEncoder::write(std::span<const std::byte> data) {
    while (!data.empty()) {
        if (blocks_.full()) {
            TRY(write_oldest(true));
        }
        Block& block = blocks_.filling();
        block.in.resize(k_unit_size);
        const std::size_t n = std::min(data.size(), k_unit_size - block.in_len);
        std::memcpy(block.in.data() + block.in_len, data.data(), n);
        block.in_len += n;
        data = data.subspan(n);
        if (block.in_len == k_unit_size) {
            blocks_.submit();
            TRY(write_oldest(false));
        }
    }
    return {};
}

Result<void> BlockEncoder::flush() {
    if (!blocks_.full() && blocks_.filling().in_len > 0) {
        blocks_.submit();
    }
    while (!blocks_.empty()) {
        TRY(write_oldest(true));
    }
    return {};
}

void decompress_block(Block& block, bool has_checksum) {
    const bool stored = (block.word & k_uncompressed_flag) != 0;
    const std::size_t size = block.word & ~k_uncompressed_flag;
    if (has_checksum && XXH32(block.in.data(), size, 0) != get_le32(block.in.data() + size)) {
        block.failure = "ERROR_blockChecksum_invalid";
        return;
    }
    if (stored) {
        block.out.resize(std::max(block.out.size(), size));
        std::memcpy(block.out.data(), block.in.data(), size);
        block.out_len = size;
        return;
    }
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.in.data()),
                                      reinterpret_cast<char*>(block.out.data()), static_cast<int>(size),
                                      static_cast<int>(block.out.size()));
    if (n < 0) {
        block.failure = "ERROR_decompressionFailed";
        return;
    }
    block.out_len = static_cast<std::size_t>(n);
}

}  // namespace dorvane::files::archive_file::lz4_blocks
