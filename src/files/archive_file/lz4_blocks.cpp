#include "files/archive_file/lz4_blocks.hpp"

#include <lz4.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "errors/try.hpp"

namespace dorvane::files::archive_file::lz4_blocks {

namespace {

// The length word's high bit marks a block stored without compression.
constexpr std::uint32_t k_uncompressed_flag = 0x80000000U;
constexpr std::size_t k_slots_per_worker = 2;
// Units of the encoder in flight at most: each holds a unit's input and output, so its
// memory follows this, not the workers asked for.
constexpr std::size_t k_max_encoder_slots = 16;
// Units queued and not taken before a sleeping worker is woken.
constexpr std::uint64_t k_wake_backlog = 2;
// How long a worker that found a ring empty waits there for the producer's next block
// before it goes back to the process's list: a ring's producer is rarely far behind.
constexpr auto k_linger = std::chrono::milliseconds(2);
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

// Writes a block's length word and data at `out` given what compressing it into one
// byte less than the input gave (a block that does not shrink is stored raw, as the
// frame library does); returns how many bytes that is.
std::size_t put_block(const std::byte* in, std::size_t in_len, std::byte* out, int packed) {
    const int len = static_cast<int>(in_len);
    if (packed <= 0 || packed >= len) {
        put_le32(out, static_cast<std::uint32_t>(len) | k_uncompressed_flag);
        std::memcpy(out + 4, in, in_len);
        return 4 + in_len;
    }
    put_le32(out, static_cast<std::uint32_t>(packed));
    return 4 + static_cast<std::size_t>(packed);
}

// Reads the input the producer left to the job, in place; what a file no longer holds
// is zeros, a failed read the block's `read_error`.
void read_pending(Block& block) {
    std::byte* data = block.in.data() + block.dict_len;
    for (const Block::PendingRead& read : block.reads) {
        auto got = byte_stream::read_padded(*read.file, std::span(data + read.at, read.length), read.offset);
        if (!got) {
            // Met by the producer later, at another file: the text names this one.
            block.read_error = sys::IoError::other(
                fmt::format("cannot read \"{}\": {}", errors::path_text(read.file->path), got.error().text()),
                read.file->path);
            return;
        }
    }
}

// Compresses one block the way the frame library does for a block of an
// independent-block frame: the whole state reset, then as `put_block` says.
std::size_t compress_one(const std::byte* in, std::size_t in_len, std::byte* out, void* state) {
    const int len = static_cast<int>(in_len);
    return put_block(in, in_len, out,
                     LZ4_compress_fast_extState(state, reinterpret_cast<const char*>(in),
                                                reinterpret_cast<char*>(out + 4), len, len - 1, 1));
}

// Compresses the next block of a linked frame with the stream's history, as the frame
// library's streaming compressor does (a block stored raw stays history all the same).
std::size_t compress_linked(const std::byte* in, std::size_t in_len, std::byte* out, LZ4_stream_t* stream) {
    const int len = static_cast<int>(in_len);
    return put_block(in, in_len, out,
                     LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(in),
                                                reinterpret_cast<char*>(out + 4), len, len - 1, 1));
}

// A unit of work holds several blocks of the frame, so that a worker is woken once for
// a good amount of compressing; for independent blocks they are the same as one at a
// time. A linked unit starts from a fresh stream that knows only its dictionary.
void compress_blocks(Block& block, void* state, bool linked) {
    read_pending(block);
    const std::size_t count = (block.in_len + k_block_size - 1) / k_block_size;
    block.out.resize(count * (4 + k_block_size));
    const std::byte* data = block.in.data() + block.dict_len;
    LZ4_stream_t* stream = nullptr;
    if (linked) {
        stream = LZ4_initStream(state, sizeof(LZ4_stream_t));
        if (block.dict_len > 0) {
            LZ4_loadDict(stream, reinterpret_cast<const char*>(block.in.data()), static_cast<int>(block.dict_len));
        }
    }
    std::size_t written = 0;
    for (std::size_t at = 0; at < block.in_len; at += k_block_size) {
        const std::size_t len = std::min(k_block_size, block.in_len - at);
        written += linked ? compress_linked(data + at, len, block.out.data() + written, stream)
                          : compress_one(data + at, len, block.out.data() + written, state);
    }
    block.out_len = written;
}

}  // namespace

// The process's block workers. A ring with blocks waiting is listed here once; a
// worker that takes it from the list does the ring's blocks not yet taken, one after
// the other (those the producer did not do itself meanwhile), until none is left and
// none comes for a moment. A submit lists the ring again unless a worker waits in it,
// so a woken worker joins one that is already in it: several workers work on one ring
// at once, and a worker touches this lock once per visit, not once per block.
class BlockWorkers {
public:
    static BlockWorkers& shared() {
        // Never destroyed: a ring may be in use on a thread that outlives `main`.
        static BlockWorkers* const workers = new BlockWorkers();
        return *workers;
    }

    // A ring that wants up to `count` workers: they are started now, so that they are
    // ready by the time its first blocks are.
    void want(std::size_t count) {
        const std::lock_guard lock(mutex_);
        wanted_ = std::clamp<std::size_t>(std::max(wanted_, count), 1, k_max_workers);
        while (threads_.size() < wanted_) {
            threads_.emplace_back([this] { run(); });
        }
    }

    // A block of `ring` waits; an idle worker is told when `wake`.
    void queue(OrderedBlocks& ring, bool wake) {
        if (!wake && ring.listed_.load()) {
            return;  // a worker that takes it from the list finds this block too
        }
        const std::lock_guard lock(mutex_);
        list(ring, wake);
    }

    // The ring is going: no worker visits it from now on.
    void forget(OrderedBlocks& ring) {
        {
            const std::lock_guard ring_lock(ring.mutex_);
            ring.closing_ = true;
        }
        ring.work_ready_.notify_all();
        std::unique_lock lock(mutex_);
        // Only the ring's producer, the caller, lists it again.
        left_.wait(lock, [&] { return ring.visiting_ == 0; });
        if (ring.listed_) {
            std::erase(visits_, &ring);
            ring.listed_ = false;
        }
    }

private:
    // Under the lock.
    void list(OrderedBlocks& ring, bool wake) {
        if (!ring.listed_) {
            ring.listed_ = true;
            visits_.push_back(&ring);
        }
        if (wake && idle_ > 0) {
            ready_.notify_one();
        }  // otherwise a worker that is awake takes it
    }

    void run() {
        std::vector<std::byte> scratch;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [&] { return !visits_.empty(); });
            --idle_;
            OrderedBlocks& ring = *visits_.front();
            visits_.pop_front();
            ring.listed_ = false;
            ++ring.visiting_;
            lock.unlock();
            while (const auto taken = ring.take_lingering()) {
                if (taken->more && !ring.listed_.load()) {
                    // A backlog: another worker joins this one in the ring.
                    lock.lock();
                    list(ring, true);
                    lock.unlock();
                }
                ring.work(taken->index, scratch);
            }
            lock.lock();
            if (--ring.visiting_ == 0) {
                left_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable left_;  // a ring has no worker inside it any more
    std::deque<OrderedBlocks*> visits_;
    std::size_t wanted_ = 1;
    std::size_t idle_ = 0;
    std::vector<std::thread> threads_;
};

OrderedBlocks::OrderedBlocks(std::size_t workers, std::size_t slots, std::size_t scratch_size, Job job,
                             Linger linger)
    : slots_(slots == 0 ? 1 : slots),
      done_(slots_.size(), false),
      scratch_size_(scratch_size),
      job_(std::move(job)),
      linger_(linger == Linger::Yes) {
    BlockWorkers::shared().want(workers);
}

OrderedBlocks::~OrderedBlocks() { BlockWorkers::shared().forget(*this); }

std::optional<OrderedBlocks::Taken> OrderedBlocks::take_lingering() {
    std::unique_lock lock(mutex_);
    if (linger_ && taken_ == submitted_ && !closing_) {
        ++lingering_;
        work_ready_.wait_for(lock, k_linger, [&] { return taken_ < submitted_ || closing_; });
        --lingering_;
    }
    if (taken_ == submitted_) {
        return std::nullopt;  // none came, or the producer did it itself
    }
    const std::size_t index = taken_++ % slots_.size();
    return Taken{index, submitted_ - taken_ >= k_wake_backlog};
}

void OrderedBlocks::work(std::size_t index, std::vector<std::byte>& scratch) {
    if (scratch.size() < scratch_size_) {
        scratch.resize(scratch_size_);
    }
    job_(slots_[index], scratch.data());
    const std::lock_guard lock(mutex_);
    done_[index] = true;
    block_done_.notify_all();
}

void OrderedBlocks::submit() {
    bool wake = false;
    bool lingering = false;
    {
        const std::lock_guard lock(mutex_);
        ++submitted_;
        // Waking a worker costs about as much as a small job: a worker is woken only
        // for a backlog, and one that is awake takes whatever is queued.
        wake = submitted_ - taken_ >= k_wake_backlog;
        lingering = lingering_ > 0;
    }
    if (lingering) {
        work_ready_.notify_one();  // a worker waiting in the ring takes it
        if (!wake) {
            return;
        }
    }
    BlockWorkers::shared().queue(*this, wake);
}

Block* OrderedBlocks::peek(std::size_t i, bool wait) {
    const std::uint64_t sequence = released_ + i;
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
    block.reads.clear();
    block.read_error.reset();
    const std::lock_guard lock(mutex_);
    done_[index] = false;
    ++released_;
}

BlockEncoder::BlockEncoder(ByteSink& next, std::size_t workers, Linking linking)
    : next_(&next),
      linked_(linking == Linking::Linked),
      blocks_(std::min(workers, k_max_encoder_slots),
              std::min((workers == 0 ? 1 : workers) * k_slots_per_worker, k_max_encoder_slots),
              std::max<std::size_t>(static_cast<std::size_t>(LZ4_sizeofState()), sizeof(LZ4_stream_t)),
              [linked = linking == Linking::Linked](Block& block, void* state) {
                  compress_blocks(block, state, linked);
              },
              OrderedBlocks::Linger::Yes) {
    pieces_.reserve(blocks_.capacity());
}

Result<void> BlockEncoder::write_done(Wait wait) {
    pieces_.clear();
    std::size_t bytes = 0;
    const std::size_t in_flight = blocks_.in_flight();
    for (std::size_t i = 0; i < in_flight; ++i) {
        Block* block = blocks_.peek(i, wait == Wait::All || (wait == Wait::Room && i == 0));
        if (block == nullptr) {
            break;
        }
        if (block->read_error) {
            return std::unexpected(*block->read_error);
        }
        pieces_.push_back(std::span<const std::byte>(block->out).first(block->out_len));
        bytes += block->out_len;
    }
    if (pieces_.empty() || (wait == Wait::None && bytes < k_min_write)) {
        return {};
    }
    TRY(next_->write_gathered(pieces_));
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        blocks_.release();
    }
    return {};
}

void BlockEncoder::start_unit(Block& block) {
    block.dict_len = 0;
    block.in.resize((linked_ ? k_block_size : 0) + k_unit_size);
    if (linked_ && previous_ != nullptr) {
        // The unit before is not filled again before this one is submitted, so its
        // input is still there (whether its job is done or not).
        block.dict_len = std::min(k_block_size, previous_end_);
        std::memcpy(block.in.data(), previous_->in.data() + previous_end_ - block.dict_len, block.dict_len);
    }
}

void BlockEncoder::submit() {
    const Block& block = blocks_.filling();
    previous_ = &block;
    previous_end_ = block.dict_len + block.in_len;
    blocks_.submit();
}

Result<bool> BlockEncoder::write_file_data(const byte_stream::FileData& data) {
    if (linked_ || data.length < k_unit_size) {
        return false;
    }
    std::uint64_t offset = data.offset;
    std::uint64_t left = data.length;
    while (left > 0) {
        if (blocks_.full()) {
            TRY(write_done(Wait::Room));
        }
        Block& block = blocks_.filling();
        if (block.in_len == 0) {
            start_unit(block);
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, k_unit_size - block.in_len));
        block.reads.push_back(Block::PendingRead{data.file, offset, block.in_len, n});
        block.in_len += n;
        offset += n;
        left -= n;
        if (block.in_len == k_unit_size) {
            submit();
            TRY(write_done(Wait::None));
        }
    }
    return true;
}

Result<void> BlockEncoder::write(std::span<const std::byte> data) {
    while (!data.empty()) {
        if (blocks_.full()) {
            TRY(write_done(Wait::Room));
        }
        Block& block = blocks_.filling();
        if (block.in_len == 0) {
            start_unit(block);
        }
        const std::size_t n = std::min(data.size(), k_unit_size - block.in_len);
        std::memcpy(block.in.data() + block.dict_len + block.in_len, data.data(), n);
        block.in_len += n;
        data = data.subspan(n);
        if (block.in_len == k_unit_size) {
            submit();
            TRY(write_done(Wait::None));
        }
    }
    return {};
}

Result<void> BlockEncoder::flush() {
    if (!blocks_.full() && blocks_.filling().in_len > 0) {
        submit();
    }
    return write_done(Wait::All);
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
