#include "files/archive_file/lz4_blocks.hpp"

#include <lz4.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "errors/try.hpp"

namespace dorvane::files::archive_file::lz4_blocks {

namespace {

// The length word's high bit marks a block stored without compression.
constexpr std::uint32_t k_uncompressed_flag = 0x80000000U;
constexpr std::size_t k_slots_per_worker = 2;
// Units of an encoder in flight at most.
constexpr std::size_t k_max_encoder_slots = 16;
// The memory of the units in flight, each a unit's input and output, is lent by the
// process: this many units for every encoder at once (about 9 MiB), besides the two
// that each encoder may always hold, so that archives written at once (a streamed
// backup's tablespace, its main archive and its WAL) share one budget.
constexpr std::size_t k_units_lent = 16;
constexpr std::size_t k_units_own = 2;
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

// The input and output of the encoders' units, lent by the process.
class UnitStore {
public:
    static UnitStore& shared() {
        // Never destroyed: an encoder may be in use on a thread that outlives `main`.
        static UnitStore* const store = new UnitStore();
        return *store;
    }

    // Gives `block` the memory of a unit, unless its encoder, holding `held` units,
    // has its own and the process's are all lent.
    [[nodiscard]] bool lend(Block& block, std::size_t held) {
        const std::lock_guard lock(mutex_);
        const bool own = held < k_units_own;
        if (!own && lent_ - own_ >= k_units_lent) {
            return false;
        }
        ++lent_;
        own_ += own ? 1 : 0;
        if (!free_.empty()) {
            block.in = std::move(free_.back().in);
            block.out = std::move(free_.back().out);
            free_.pop_back();
        }
        return true;
    }

    // Takes back the memory of `block`; `held` is what its encoder holds with it.
    void take_back(Block& block, std::size_t held) {
        Unit unit{std::move(block.in), std::move(block.out)};
        block.in = {};
        block.out = {};
        const std::lock_guard lock(mutex_);
        --lent_;
        if (held <= k_units_own) {
            --own_;
        }
        // Kept for the next unit: no more are ever made than are lent at once.
        free_.push_back(std::move(unit));
    }

private:
    struct Unit {
        std::vector<std::byte> in;
        std::vector<std::byte> out;
    };
    std::mutex mutex_;
    std::vector<Unit> free_;
    std::size_t lent_ = 0;
    std::size_t own_ = 0;  // of `lent_`, those that encoders may always hold
};

}  // namespace

// The process's block workers. A ring asks for workers as it is made; each one asked
// for is an opening, which an idle worker takes (one is started while fewer than
// `k_max_workers` exist and none is idle). The worker then serves that ring alone,
// sleeping in it between blocks as a ring's own worker would, until the ring goes. So
// while the rings ask for no more than there are workers, the lock here is taken once
// a ring, never once a block. When openings wait that no worker can take, a worker
// whose ring has nothing queued leaves it for one of them (the rings with workers
// asleep are nudged to that end), and its ring asks again at its next backlog: the
// workers go where the blocks are, and an archive opened early and fed late (the WAL's
// of a streamed backup) keeps none it does not use.
class BlockWorkers {
public:
    static BlockWorkers& shared() {
        // Never destroyed: a ring may be in use on a thread that outlives `main`.
        static BlockWorkers* const workers = new BlockWorkers();
        return *workers;
    }

    // Whether a worker serving `ring`, which has nothing queued, is wanted elsewhere.
    // Read under the ring's lock: a nudge is sent under it.
    [[nodiscard]] bool wanted_elsewhere(const OrderedBlocks& ring) const {
        return unfilled_.load(std::memory_order_relaxed) > 0 &&
               openings_count_.load(std::memory_order_relaxed) > ring.queued_.load(std::memory_order_relaxed);
    }

    // Opens `count` openings for `ring`.
    void hire(OrderedBlocks& ring, std::size_t count) {
        const std::lock_guard lock(mutex_);
        open(ring, std::min(count, k_max_workers));
    }

    // A ring with a backlog that some of its workers left: it asks for them again.
    void rehire(OrderedBlocks& ring) {
        const std::lock_guard lock(mutex_);
        open(ring, ring.missing_.exchange(0));
    }

    // The ring is going: its workers finish the block in hand and come back.
    void dismiss(OrderedBlocks& ring) {
        {
            const std::lock_guard ring_lock(ring.mutex_);
            ring.closing_ = true;
        }
        ring.work_ready_.notify_all();
        std::unique_lock lock(mutex_);
        std::erase(openings_, &ring);
        ring.queued_ = 0;
        counted();
        left_.wait(lock, [&] { return ring.serving_ == 0; });
    }

private:
    // Under the lock, after the openings or the free workers changed.
    void counted() {
        const std::size_t free = idle_ + starting_;
        openings_count_ = openings_.size();
        unfilled_ = openings_.size() > free ? openings_.size() - free : 0;
    }

    // Under the lock.
    void open(OrderedBlocks& ring, std::size_t count) {
        if (count == 0) {
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            openings_.push_back(&ring);
        }
        ring.queued_ += count;
        while (threads_.size() < k_max_workers && idle_ + starting_ < openings_.size()) {
            ++starting_;
            threads_.emplace_back([this] { run(); });
        }
        counted();
        if (idle_ > 0) {
            assigned_.notify_all();
        }
        if (unfilled_ > 0) {
            // Short of workers: those asleep in other rings look whether theirs has work.
            for (OrderedBlocks* served : served_) {
                if (served != &ring) {
                    const std::lock_guard ring_lock(served->mutex_);
                    served->work_ready_.notify_all();
                }
            }
        }
    }

    void run() {
        std::vector<std::byte> scratch;
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            ++idle_;
            counted();
            assigned_.wait(lock, [&] { return !openings_.empty(); });
            --idle_;
            OrderedBlocks& ring = *openings_.front();
            openings_.pop_front();
            --ring.queued_;
            counted();
            if (ring.serving_++ == 0) {
                served_.push_back(&ring);
            }
            lock.unlock();
            const bool left = ring.serve(scratch);
            lock.lock();
            if (left) {
                ++ring.missing_;
            }
            if (--ring.serving_ == 0) {
                std::erase(served_, &ring);
                left_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable assigned_;  // an opening waits for a worker
    std::condition_variable left_;      // a ring's worker came back
    std::deque<OrderedBlocks*> openings_;
    // Read without the lock: openings_.size(), and how many of them no free worker takes.
    std::atomic<std::size_t> openings_count_ = 0;
    std::atomic<std::size_t> unfilled_ = 0;
    std::vector<OrderedBlocks*> served_;    // rings with workers serving them
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;  // threads started that have not looked for an opening yet
    std::vector<std::thread> threads_;
};

OrderedBlocks::OrderedBlocks(std::size_t workers, std::size_t slots, std::size_t scratch_size, Job job)
    : slots_(slots == 0 ? 1 : slots), done_(slots_.size(), false), scratch_size_(scratch_size), job_(std::move(job)) {
    BlockWorkers::shared().hire(*this, workers == 0 ? 1 : workers);
}

OrderedBlocks::~OrderedBlocks() { BlockWorkers::shared().dismiss(*this); }

bool OrderedBlocks::serve(std::vector<std::byte>& scratch) {
    if (scratch.size() < scratch_size_) {
        scratch.resize(scratch_size_);
    }
    const BlockWorkers& workers = BlockWorkers::shared();
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!closing_ && taken_ == submitted_) {
            if (workers.wanted_elsewhere(*this)) {
                return true;
            }
            work_ready_.wait(lock);
        }
        if (closing_) {
            return false;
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
        if (missing_.load(std::memory_order_relaxed) > 0) {
            BlockWorkers::shared().rehire(*this);
        }
        work_ready_.notify_one();
    }
}

Block* OrderedBlocks::peek(std::size_t i, bool wait) {
    const std::uint64_t sequence = released_ + i;
    const std::size_t index = sequence % slots_.size();
    std::unique_lock lock(mutex_);
    if (!done_[index]) {
        if (!wait) {
            return nullptr;
        }
        // Blocks no worker has taken yet, this one or those after it while a worker
        // has it, are done here, oldest first, rather than waited for: the calling
        // thread works instead of sleeping until a worker wakes up or finishes.
        while (!done_[index] && taken_ < submitted_) {
            const std::size_t mine = taken_++ % slots_.size();
            lock.unlock();
            own_scratch_.resize(scratch_size_);
            job_(slots_[mine], own_scratch_.data());
            lock.lock();
            done_[mine] = true;
        }
        block_done_.wait(lock, [&] { return static_cast<bool>(done_[index]); });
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
              }) {
    pieces_.reserve(blocks_.capacity());
    finished_.reserve(blocks_.capacity());
}

BlockEncoder::~BlockEncoder() {
    // Every block in flight is done before its memory goes back (an encoder given up
    // on with blocks in flight, after a failure).
    for (std::size_t i = 0; i < blocks_.in_flight(); ++i) {
        (void)blocks_.peek(i, true);
    }
    for (Block& block : blocks_.slots()) {
        if (holds_unit(block)) {
            UnitStore::shared().take_back(block, held_--);
        }
    }
}

bool BlockEncoder::holds_unit(const Block& block) { return block.in.capacity() != 0; }

Result<void> BlockEncoder::write_done(Wait wait) {
    pieces_.clear();
    finished_.clear();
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
        finished_.push_back(block);
        bytes += block->out_len;
    }
    if (pieces_.empty() || (wait == Wait::None && bytes < k_min_write)) {
        return {};
    }
    TRY(next_->write_gathered(pieces_));
    for (Block* block : finished_) {
        blocks_.release();
        if (linked_ && block == previous_) {
            parked_ = block;  // the next unit's dictionary
        } else {
            UnitStore::shared().take_back(*block, held_--);
        }
    }
    return {};
}

Result<void> BlockEncoder::start_unit(Block& block) {
    while (!holds_unit(block)) {
        if (UnitStore::shared().lend(block, held_)) {
            ++held_;
            break;
        }
        // Every unit of the process is lent: this encoder's oldest comes back first.
        // It holds more than its own two, so at least one is in flight.
        TRY(write_done(Wait::Room));
    }
    block.dict_len = 0;
    block.in.resize((linked_ ? k_block_size : 0) + k_unit_size);
    if (linked_ && previous_ != nullptr) {
        // The unit before is not filled again before this one is submitted, and its
        // memory is kept until here once written, so its input is still there.
        block.dict_len = std::min(k_block_size, previous_end_);
        std::memcpy(block.in.data(), previous_->in.data() + previous_end_ - block.dict_len, block.dict_len);
    }
    if (parked_ != nullptr && parked_ != &block) {
        UnitStore::shared().take_back(*parked_, held_--);
    }
    parked_ = nullptr;
    return {};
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
            TRY(start_unit(block));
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
            TRY(start_unit(block));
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
