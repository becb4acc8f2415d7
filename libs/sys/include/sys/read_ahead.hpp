// Keeps the kernel reading a file ahead of one reader that goes through it front to
// back.
//
// A single stream of reads keeps only the kernel's read-ahead window (a few hundred
// KiB) in flight, a small fraction of what a disk gives several readers. A thread of
// its own asks for the windows beyond the reader's position (POSIX_FADV_WILLNEED),
// `k_step` bytes at a time, until `k_window` bytes past the reader are asked for: the
// kernel then has many reads in flight while the reader works on what it has. The
// data goes to the page cache, not into the process's memory. Only a hint: a failure
// to advise changes nothing but the speed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sys {

class ReadAhead {
public:
    static constexpr std::uint64_t k_step = std::uint64_t{8} << 20;
    static constexpr std::uint64_t k_window = std::uint64_t{64} << 20;

    // `fd` (kept open by the caller while the object lives) is read from `start` up to
    // `size`; a stretch of no more than a step is left to the kernel's own read-ahead
    // and starts no thread.
    ReadAhead(int fd, std::uint64_t start, std::uint64_t size);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    // The reader has read up to `position`.
    void reached(std::uint64_t position);

private:
    void advise(const std::stop_token& stop);

    int fd_;
    std::uint64_t size_;
    std::mutex mutex_;
    std::condition_variable_any moved_;
    std::uint64_t position_;
    std::uint64_t woken_at_;  // the position at which the thread was last woken
    std::uint64_t advised_;
    std::jthread thread_;
};

}  // namespace sys
