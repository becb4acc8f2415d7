// Writes files' data on threads of their own, in large pieces, so that the disk works
// while the caller makes the next piece.
//
// One file at a time per `WriteBehind`: `begin` names it, the caller fills the piece
// `buffer` hands out and `submit`s it, and `end` waits until every piece is written.
// Pieces are written in the order submitted, from the file's offset at `begin` on, one
// after another; `end` leaves the descriptor's offset after them.
//
// A `WriteBehind` fills a piece of its own, kept from its first `buffer` until it goes,
// however long the caller takes to fill it (a compressed archive that a stream feeds
// now and then). The pieces in flight, handed over and not yet written, and the
// threads that write them belong to a `WritePool` that every `WriteBehind` of the run
// shares: a submitted piece is swapped for a free one of the pool, which goes back to
// the pool once written; when none is free, the caller writes its piece itself. So no
// writer ever waits for a piece that another holds, whatever the number of files open
// at once, and the pool's memory and threads do not grow with them.
//
// Where the file system takes it, full pieces go to the device directly (O_DIRECT),
// past the page cache: write-back through the cache is much slower than the device
// on some disks, and what a backup writes is not read again soon. Every piece but a
// file's last is full and a multiple of the alignment, and the buffers are aligned; a
// last piece that is not is written through the cache. A file system that refuses
// direct writes, when the flag is set or at a write, gets ordinary writes from then
// on, whose write-back is started window by window (`WritebackWindows`).
//
// Nothing is durable before the caller's fsync or syncfs after `end`.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "sys/sys.hpp"

namespace sys {

class WriteBehind;

// The pieces in flight of a run and the threads that write them. Pieces are made at
// their first use, up to the pool's count, and kept; a writing thread is started only
// when a piece waits and every thread started so far is busy, up to the pool's count.
// A producer that finds no free piece writes its own instead of waiting for one.
class WritePool {
public:
    static constexpr std::size_t k_piece = std::size_t{1} << 20;
    static constexpr std::size_t k_alignment = 4096;
    // The process's pool: memory for every file written behind at once, whatever
    // the number of workers that write them.
    static constexpr std::size_t k_budget = std::size_t{4} << 20;
    static constexpr std::size_t k_writers = 3;

    // At least one piece and one thread.
    WritePool(std::size_t pieces, std::size_t writers);
    WritePool(const WritePool&) = delete;
    WritePool& operator=(const WritePool&) = delete;
    // Stops its threads; every `WriteBehind` drawing on it is gone.
    ~WritePool();

    // The pool of the process, `k_budget` bytes of pieces and `k_writers` threads;
    // never destroyed, so that a writer kept by a worker thread may outlive `main`.
    // Each `WriteBehind` that writes holds one piece of its own besides.
    static WritePool& shared();

    // What the pool has held so far: pieces made, most pieces taken at once, threads
    // started, and pieces that their producers wrote themselves, none being free.
    struct Usage {
        std::size_t pieces_made = 0;
        std::size_t most_pieces_taken = 0;
        std::size_t writers_started = 0;
        std::size_t written_by_producers = 0;
    };
    [[nodiscard]] Usage usage();

private:
    friend class WriteBehind;

    // A free piece, made when there is room for one; null when none is free. Under the lock.
    std::byte* take_piece();
    void give_back(std::byte* piece);
    // `file` has a piece queued: a thread is told, or started. Under the lock.
    void ready(WriteBehind& file);
    void run(const std::stop_token& stop);

    const std::size_t max_pieces_;
    const std::size_t max_writers_;
    std::mutex mutex_;
    // A piece was freed or written: producers waiting for one look again.
    std::condition_variable changed_;
    std::condition_variable_any work_;
    // The pool's pieces are swapped with its producers' own, so it keeps a count of
    // them and the free ones, not which they are.
    std::size_t made_ = 0;
    std::vector<std::byte*> free_;
    std::size_t taken_ = 0;
    std::size_t most_taken_ = 0;
    std::size_t written_by_producers_ = 0;
    std::deque<WriteBehind*> ready_;  // files with a piece queued and none being written
    std::size_t idle_ = 0;            // threads waiting for work
    std::vector<std::jthread> writers_;  // last: stopped before the state above goes
};

class WriteBehind {
public:
    static constexpr std::size_t k_piece = WritePool::k_piece;
    static constexpr std::size_t k_alignment = WritePool::k_alignment;
    // Of one file at most: its own being filled, two queued, one being written. A
    // producer that finds two in flight goes on filling: on a busy machine the writer
    // it woke may not have had a processor yet.
    static constexpr std::size_t k_pieces = 4;

    // Try: past the page cache where the file system takes it. Never: through the
    // cache. DropBehind: through the cache, each window dropped from it once it is on
    // disk (`WritebackWindows`).
    enum class Direct { Try, Never, DropBehind };

    explicit WriteBehind(Direct direct = Direct::Try, WritePool& pool = WritePool::shared());
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Abandons the current file, if any.
    ~WriteBehind();

    // Starts a file: the pieces up to `end` go to `fd`, which the caller keeps open
    // until then. `path` names it in errors. Only between files.
    void begin(int fd, std::filesystem::path path);
    // The piece to fill next, `k_piece` bytes, the writer's own; never waits. The same
    // piece until it is submitted.
    [[nodiscard]] std::span<std::byte> buffer();
    // Hands over the first `n` bytes of the piece from `buffer`. A piece shorter than
    // `k_piece` is the file's last. Waits only for this file's own pieces in flight
    // (at most `k_pieces` - 1 of them, which the pool's threads write whatever else
    // waits); with no free piece in the pool, writes the piece here. Fails, dropping
    // the piece, when a piece of the file could not be written, so that the caller
    // stops early.
    [[nodiscard]] Result<void> submit(std::size_t n);
    // Waits until the file's pieces are written and leaves the descriptor's flags as
    // they were; the first write error of the file, if any.
    [[nodiscard]] Result<void> end();

    // Drops the pieces not yet written and waits for the one being written, without
    // touching the descriptor again: for a file given up on, before it is closed.
    void abandon();

    // Called on the writing thread with each piece once it is written, in the file's
    // order (a digest of the file, say, made off the caller's thread). Only between files.
    using Observer = std::function<void(std::span<const std::byte>)>;
    void observe(Observer observer) { observer_ = std::move(observer); }

private:
    friend class WritePool;
    struct Queued {
        std::byte* piece;
        std::size_t size;
    };
    void write_piece(std::span<const std::byte> data);
    void stop_direct();

    struct FreePiece {
        void operator()(std::byte* piece) const { std::free(piece); }
    };

    WritePool& pool_;
    Direct direct_mode_;

    // The current file; touched by a writing thread only while a piece of it is being
    // written, and by the caller only between files and in `end`.
    int fd_ = -1;
    std::filesystem::path path_;
    int flags_ = 0;             // the descriptor's status flags at `begin`
    bool seekable_ = true;      // not a pipe: pieces are written at their offsets
    std::uint64_t offset_ = 0;  // where the next piece goes
    bool direct_ = false;       // O_DIRECT is set on the descriptor
    std::optional<WritebackWindows> writeback_;
    Observer observer_;

    // The piece being filled: the writer's own, made at the first `buffer`; a piece
    // handed over is swapped for one of the pool's.
    std::unique_ptr<std::byte, FreePiece> own_;
    bool filling_ = false;  // `buffer` handed `own_` out and it was not submitted

    // Under the pool's lock.
    std::deque<Queued> queue_;
    bool writing_ = false;  // a piece of the file is being written, by a thread or the caller
    bool listed_ = false;  // in the pool's list of files ready to write
    std::optional<IoError> error_;
};

}  // namespace sys
