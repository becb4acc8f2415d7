/*
 * Passes chunks from a pushing thread to a reading one through a queue under one mutex. `push`
 * adds to `held_` and `consume` takes from it, and that count, with the closed and aborted flags,
 * decides when either side sleeps or is woken. `read` and `skip` both go through `consume`, which
 * moves pieces to `taken_` under the lock and works on them after releasing it. That vector and
 * the tap are used without the lock, so only one thread may read at a time.
 */
#include "files/archive_file/byte_pipe.hpp"

#include <algorithm>
#include <cstring>

#include "errors/try.hpp"

namespace dorvane::files::archive_file::byte_stream {

namespace {

errors::IoError aborted_error() { return errors::IoError::other("the byte pipe was aborted"); }

}  // namespace

// The limit is tested before the piece is added, not with it: at capacity 1000 with 999 bytes
// held, a push of 500 goes through and leaves 1499.
Result<void> BytePipe::push(SharedBytes data) {
    if (data.size() == 0) {
        return {};
    }
    std::unique_lock lock(mutex_);
    if (!aborted_ && held_ >= capacity_) {
        writer_waiting_ = true;
        writable_.wait(lock, [&] { return aborted_ || held_ < capacity_; });
        writer_waiting_ = false;
    }
    if (aborted_) {
        return std::unexpected(aborted_error());
    }
    held_ += data.size();
    chunks_.push_back(std::move(data));
    if (reader_waiting_ && held_ >= wake_reader_at_) {
        readable_.notify_one();
    }
    return {};
}

void BytePipe::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    readable_.notify_all();
}

void BytePipe::abort() {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
    chunks_.clear();
    held_ = 0;
    readable_.notify_all();
    writable_.notify_all();
}

template <class Take>
Result<std::uint64_t> BytePipe::consume(std::uint64_t n, Take&& take) {
    std::uint64_t done = 0;
    {
        std::unique_lock lock(mutex_);
        if (!aborted_ && !closed_ && held_ == 0) {
            reader_waiting_ = true;
            // `close` ends the wait even below the wake-up threshold, so a last small chunk is
            // still delivered.
            readable_.wait(lock, [&] { return aborted_ || closed_ || held_ > 0; });
            reader_waiting_ = false;
        }
        if (aborted_) {
            return std::unexpected(aborted_error());
        }
        while (done < n && !chunks_.empty()) {
            const SharedBytes& front = chunks_.front();
            const std::size_t rest = front.size() - front_offset_;
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, rest));
            // The piece shares the chunk's owner, so popping the chunk below does not free the
            // bytes.
            taken_.push_back(front.sub(front_offset_, k));
            done += k;
            front_offset_ += k;
            if (front_offset_ == front.size()) {
                chunks_.pop_front();
                front_offset_ = 0;
            }
        }
        held_ -= static_cast<std::size_t>(done);
        if (writer_waiting_ && held_ <= capacity_ / 2) {
            writable_.notify_one();
        }
    }
    // The pieces taken keep their owners alive until they are dealt with.
    std::uint64_t at = 0;
    Result<void> tapped;
    for (const SharedBytes& piece : taken_) {
        take(piece.bytes(), at);
        at += piece.size();
        // After its first failure the tap gets nothing more, but `take` still sees every piece.
        // The bytes have left the pipe by then, and the error returned below does not put them
        // back.
        if (tap_ != nullptr && tapped) {
            tapped = tap_->write(piece.bytes());
        }
    }
    taken_.clear();
    if (!tapped) {
        return std::unexpected(std::move(tapped).error());
    }
    return done;  // 0 only when closed and empty
}

Result<std::size_t> BytePipe::read(std::span<std::byte> buf) {
    // Without this, an empty buffer could wait in `consume` for data it has no room to take.
    if (buf.empty()) {
        return 0;
    }
    const std::uint64_t n = TRY(consume(buf.size(), [&](std::span<const std::byte> piece, std::uint64_t at) {
        std::memcpy(buf.data() + at, piece.data(), piece.size());
    }));
    return static_cast<std::size_t>(n);
}

Result<std::uint64_t> BytePipe::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        // A batch at a time: bytes taken leave the pipe's count at once, so taking a
        // large entry whole would let the writer fill the pipe again while the tap still
        // works through them, twice the pipe's memory in flight.
        const std::uint64_t batch = std::min<std::uint64_t>(n - done, wake_reader_at_);
        const std::uint64_t got = TRY(consume(batch, [](std::span<const std::byte>, std::uint64_t) {}));
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

}  // namespace dorvane::files::archive_file::byte_stream
