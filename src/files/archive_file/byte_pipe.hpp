// A bounded pipe between two threads: one pushes bytes as they arrive, the other
// reads them as a byte source.
//
// `push` blocks while the pipe holds `capacity` bytes or more, so the reading side
// sets the pace and memory stays bounded. The writer ends the data with `close`;
// the reader then sees the end once it has read everything. Either side can `abort`:
// a blocked or later `push` fails at once, and a blocked or later `read` fails.
#pragma once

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
    explicit BytePipe(std::size_t capacity) : capacity_(capacity) {}

    // Copies the bytes in; fails when the pipe was aborted. Not after `close`.
    [[nodiscard]] Result<void> push(std::span<const std::byte> data);
    // No more data will come.
    void close();
    // Stops both sides; data not yet read is dropped.
    void abort();

    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buf) override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::byte>> chunks_;
    std::size_t front_offset_ = 0;  // bytes of the first chunk already read
    std::size_t held_ = 0;          // bytes pushed and not yet read
    std::size_t capacity_;
    bool closed_ = false;
    bool aborted_ = false;
};

}  // namespace dorvane::files::archive_file::byte_stream
