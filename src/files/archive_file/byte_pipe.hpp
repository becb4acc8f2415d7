// A bounded pipe between two threads: one pushes bytes as they arrive, the other
// reads them as a byte source.
//
// `push` blocks while the pipe holds `capacity` bytes or more, so the reading side
// sets the pace and memory stays bounded. The writer ends the data with `close`;
// the reader then sees the end once it has read everything. Either side can `abort`:
// a blocked or later `push` fails at once, and a blocked or later `read` fails.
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
    explicit BytePipe(std::size_t capacity) : capacity_(capacity), wake_reader_at_(std::max<std::size_t>(capacity / 4, 1)) {}

    // Copies the bytes in; fails when the pipe was aborted. Not after `close`.
    [[nodiscard]] Result<void> push(std::span<const std::byte> data);
    // No more data will come.
    void close();
    // Stops both sides; data not yet read is dropped.
    void abort();

    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buf) override;

private:
    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<std::vector<std::byte>> chunks_;
    std::vector<std::vector<std::byte>> spare_;  // read chunks kept for reuse
    std::size_t spare_bytes_ = 0;                // their capacity, at most half the pipe's
    std::size_t front_offset_ = 0;               // bytes of the first chunk already read
    std::size_t held_ = 0;                       // bytes pushed and not yet read
    std::size_t capacity_;
    std::size_t wake_reader_at_;
    bool reader_waiting_ = false;
    bool writer_waiting_ = false;
    bool closed_ = false;
    bool aborted_ = false;
};

}  // namespace dorvane::files::archive_file::byte_stream
