// A bounded pipe between two threads: one pushes bytes as they arrive, the other
// reads them as a byte source.
//
// Bytes pushed as `SharedBytes` are handed over as they are, without a copy: the
// reader copies them once, straight into its own buffer, or passes over them.
//
// `push` blocks while the pipe holds `capacity` bytes or more, so the reading side
// sets the pace and memory stays bounded: the bytes pushed and not yet read or passed
// over, with those the reader is still working through, are at most `capacity`, a
// quarter of it and the last piece pushed. The writer ends the data with `close`;
// the reader then sees the end once it has read everything. Either side can `abort`:
// a blocked or later `push` fails at once, and a blocked or later `read` fails.
//
// Given a tap, every byte the reader takes, read or passed over, is also written to
// the tap, in order, on the reading thread: a second consumer of the same bytes that
// costs the pushing thread nothing. The reader copies or taps bytes outside the
// pipe's lock, so that the pushing thread never waits for that work.
//
// A thread that waits is woken only once there is a good amount of work for it: a
// waiting reader when a quarter of the capacity has arrived (or at the end), a waiting
// writer when the pipe has drained to half. Waking a thread for every small network
// message costs more than the copying itself.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "files/archive_file/byte_stream.hpp"

namespace dorvane::files::archive_file::byte_stream {

class BytePipe final : public ByteSource {
public:
    explicit BytePipe(std::size_t capacity, ByteSink* tap = nullptr)
        : capacity_(capacity), wake_reader_at_(std::max<std::size_t>(capacity / 4, 1)), tap_(tap) {}

    // Hands the bytes over; fails when the pipe was aborted. Not after `close`.
    [[nodiscard]] Result<void> push(SharedBytes data);
    // Copies the bytes in, as above.
    [[nodiscard]] Result<void> push(std::span<const std::byte> data) { return push(SharedBytes::copy_of(data)); }
    // No more data will come.
    void close();
    // Stops both sides; data not yet read is dropped.
    void abort();

    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buf) override;
    [[nodiscard]] Result<std::uint64_t> skip(std::uint64_t n) override;

private:
    // Takes up to `n` bytes from the front, after waiting until there are some or the
    // end has come; then, outside the lock, hands each piece to `take` and the tap.
    template <class Take>
    [[nodiscard]] Result<std::uint64_t> consume(std::uint64_t n, Take&& take);

    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<SharedBytes> chunks_;
    std::size_t front_offset_ = 0;  // bytes of the first chunk already read
    std::size_t held_ = 0;                       // bytes pushed and not yet read
    std::size_t capacity_;
    std::size_t wake_reader_at_;
    bool reader_waiting_ = false;
    bool writer_waiting_ = false;
    bool closed_ = false;
    bool aborted_ = false;
    ByteSink* tap_;
    std::vector<SharedBytes> taken_;  // the reader's, between the lock and the work
};

}  // namespace dorvane::files::archive_file::byte_stream
