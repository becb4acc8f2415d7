// Buffers of one size lent for one piece of work and taken back, at most a set number
// lent at once, so that the memory of work spread over many threads follows a budget
// rather than the number of threads.
//
// A thread that finds every buffer lent waits for one to come back. A holder must not
// wait for anything else of the pool: one buffer at a time per thread, given back
// without waiting on other holders, so a buffer always comes back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace sys {

class BufferPool {
public:
    // At least one buffer of `size` bytes.
    BufferPool(std::size_t size, std::size_t count);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of the pool, given back when the lease goes.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        [[nodiscard]] std::span<std::byte> span() const { return {buffer_.get(), size_}; }

    private:
        friend class BufferPool;
        Lease(BufferPool& pool, std::unique_ptr<std::byte[]> buffer, std::size_t size);
        BufferPool* pool_;
        std::unique_ptr<std::byte[]> buffer_;
        std::size_t size_;
    };

    // A free buffer, made when fewer than the pool's count exist; waits while every one
    // is lent.
    [[nodiscard]] Lease take();

    // The buffers of the copies of files through memory: 64 KiB each, 32 of them (2 MiB),
    // whatever the number of workers that copy.
    static BufferPool& copies();

    // The most buffers lent at once so far.
    [[nodiscard]] std::size_t most_lent();

private:
    void give_back(std::unique_ptr<std::byte[]> buffer);

    const std::size_t size_;
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<std::byte[]>> free_;
    std::size_t made_ = 0;
    std::size_t lent_ = 0;
    std::size_t most_lent_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace sys
