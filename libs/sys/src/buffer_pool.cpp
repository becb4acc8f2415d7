/*
 * Lends fixed-size buffers from a bounded set: take() hands one out inside a Lease, and the
 * lease's destructor brings it back through give_back(). Buffers are allocated on demand until the
 * count is reached; after that take() blocks until a lease ends. One mutex guards the free list
 * and the counters.
 */
#include "sys/buffer_pool.hpp"

#include <algorithm>
#include <utility>

namespace sys {

BufferPool::BufferPool(std::size_t size, std::size_t count) : size_(size), count_(std::max<std::size_t>(count, 1)) {}

BufferPool& BufferPool::copies() {
    // Never destroyed: a lease may be held by a worker thread that outlives `main`.
    static BufferPool* const pool = new BufferPool(std::size_t{64} << 10, 32);
    return *pool;
}

BufferPool::Lease BufferPool::take() {
    std::unique_lock lock(mutex_);
    // The count goes up before the lock is dropped for the allocation, so concurrent callers
    // cannot together make more than count_ buffers.
    if (free_.empty() && made_ < count_) {
        ++made_;
        lock.unlock();
        auto buffer = std::make_unique_for_overwrite<std::byte[]>(size_);
        lock.lock();
        free_.push_back(std::move(buffer));
    }
    ++waiting_;
    returned_.wait(lock, [&] { return !free_.empty(); });
    --waiting_;
    std::unique_ptr<std::byte[]> buffer = std::move(free_.back());
    free_.pop_back();
    most_lent_ = std::max(most_lent_, ++lent_);
    return Lease(*this, std::move(buffer), size_);
}

void BufferPool::give_back(std::unique_ptr<std::byte[]> buffer) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
        --lent_;
        // Read under the lock; with nobody waiting the notify is skipped.
        wake = waiting_ > 0;
    }
    if (wake) {
        returned_.notify_one();
    }
}

std::size_t BufferPool::most_lent() {
    const std::lock_guard lock(mutex_);
    return most_lent_;
}

BufferPool::Lease::Lease(BufferPool& pool, std::unique_ptr<std::byte[]> buffer, std::size_t size)
    : pool_(&pool), buffer_(std::move(buffer)), size_(size) {}

BufferPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), buffer_(std::move(other.buffer_)), size_(other.size_) {}

BufferPool::Lease::~Lease() {
    // A moved-from lease holds null and gives nothing back.
    if (buffer_) {
        pool_->give_back(std::move(buffer_));
    }
}

}  // namespace sys
