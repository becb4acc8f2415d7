/*
 * Asks the kernel to load a file's pages ahead of a sequential reader. A background thread advises
 * one step at a time, up to a window past the reader's position; reached() moves that position and
 * wakes the thread. When no more than one step is left to read, no thread is started and reached()
 * does nothing.
 */
#include "sys/read_ahead.hpp"

#include <fcntl.h>

#include <algorithm>

namespace sys {

ReadAhead::ReadAhead(int fd, std::uint64_t start, std::uint64_t size)
    : fd_(fd), size_(size), position_(start), woken_at_(start), advised_(start) {
    if (size > start && size - start > k_step) {
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        thread_ = std::jthread([this](const std::stop_token& stop) { advise(stop); });
    }
}

ReadAhead::~ReadAhead() {
    if (thread_.joinable()) {
        thread_.request_stop();
        moved_.notify_all();
        thread_.join();
    }
}

void ReadAhead::reached(std::uint64_t position) {
    if (!thread_.joinable()) {
        return;
    }
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        position_ = std::max(position_, position);
        // The thread is woken once a step's worth of the window has been read.
        if (position_ >= woken_at_ + k_step) {
            woken_at_ = position_;
            wake = true;
        }
    }
    if (wake) {
        moved_.notify_one();
    }
}

void ReadAhead::advise(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (advised_ < size_) {
        // False means that a stop was requested while the window was already full.
        if (!moved_.wait(lock, stop, [&] { return advised_ < position_ + k_window; })) {
            return;
        }
        // A reader that has overtaken the advice makes it skip ahead: advised_ 10 and position_ 25
        // give 25.
        const std::uint64_t from = std::max(advised_, position_);
        const std::uint64_t length = std::min(k_step, size_ - from);
        lock.unlock();
        // Submits the reads and returns; the reader finds the pages in the cache.
        ::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
        lock.lock();
        advised_ = from + length;
    }
}

}  // namespace sys
