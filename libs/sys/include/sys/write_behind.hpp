// Writes a file's data on a thread of its own, in large pieces, so that the disk
// works while the caller makes the next piece.
//
// One file at a time: `begin` names it, the caller fills the pieces `buffer` hands out
// and `submit`s them, and `end` waits until every piece is written. Pieces are written
// in the order submitted, from the file's offset at `begin` on, one after another;
// `end` leaves the descriptor's offset after them.
//
// Where the file system takes it, full pieces go to the device directly (O_DIRECT),
// past the page cache: write-back through the cache is much slower than the device
// on some disks, and what a backup writes is not read again soon. Every piece but a
// file's last is full and a multiple of the alignment, and the buffers are aligned; a
// last piece that is not is written through the cache. A file system that refuses
// direct writes, when the flag is set or at a write, gets ordinary writes from then
// on, whose write-back is started window by window (`WritebackWindows`).
//
// Nothing is durable before the caller's fsync or syncfs after `end`. Memory is
// `k_pieces` pieces, taken at the first `buffer`.
#pragma once

#include <condition_variable>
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

class WriteBehind {
public:
    static constexpr std::size_t k_piece = std::size_t{2} << 20;
    static constexpr std::size_t k_alignment = 4096;
    // One being filled, one queued, one being written.
    static constexpr std::size_t k_pieces = 3;

    // Try: past the page cache where the file system takes it. Never: through the
    // cache. DropBehind: through the cache, each window dropped from it once it is on
    // disk (`WritebackWindows`).
    enum class Direct { Try, Never, DropBehind };

    explicit WriteBehind(Direct direct = Direct::Try);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Abandons the current file, if any.
    ~WriteBehind();

    // Starts a file: the pieces up to `end` go to `fd`, which the caller keeps open
    // until then. `path` names it in errors. Only between files.
    void begin(int fd, std::filesystem::path path);
    // The piece to fill next, `k_piece` bytes; waits until one is free. The same piece
    // until it is submitted.
    [[nodiscard]] std::span<std::byte> buffer();
    // Hands over the first `n` bytes of the piece from `buffer`. A piece shorter than
    // `k_piece` is the file's last. Fails, dropping the piece, when an earlier piece of
    // the file could not be written, so that the caller stops early.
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
    struct Queued {
        std::size_t piece;
        std::size_t size;
    };
    void run(const std::stop_token& stop);
    void write_piece(std::span<const std::byte> data);
    void stop_direct();

    Direct direct_mode_;
    std::vector<std::unique_ptr<std::byte, void (*)(void*)>> buffers_;

    // The current file; touched by the writer thread only while a piece is queued or
    // being written, and by the caller only between files and in `end`.
    int fd_ = -1;
    std::filesystem::path path_;
    int flags_ = 0;             // the descriptor's status flags at `begin`
    bool seekable_ = true;      // not a pipe: pieces are written at their offsets
    std::uint64_t offset_ = 0;  // where the next piece goes
    bool direct_ = false;       // O_DIRECT is set on the descriptor
    std::optional<WritebackWindows> writeback_;
    Observer observer_;

    std::mutex mutex_;
    std::condition_variable_any queued_cv_;
    std::condition_variable written_cv_;
    std::deque<std::size_t> free_;
    std::deque<Queued> queue_;
    std::optional<std::size_t> filling_;
    bool writing_ = false;
    std::optional<IoError> error_;
    std::jthread writer_;
};

}  // namespace sys
