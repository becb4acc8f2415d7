// A pool of buffers lends no more than its count at once, whatever the number of
// threads that borrow, and every borrower gets one in the end.
#include "sys/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(BufferPool, ManyThreadsBorrowNoMoreThanTheCountAndAllGetOne) {
    sys::BufferPool pool(4096, 3);
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 32; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    const sys::BufferPool::Lease lease = pool.take();
                    const int now = ++holding;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // The buffer is the holder's alone while it holds it.
                    std::memset(lease.span().data(), t, lease.span().size());
                    std::this_thread::yield();
                    EXPECT_TRUE(std::all_of(lease.span().begin(), lease.span().end(),
                                            [t](std::byte b) { return b == static_cast<std::byte>(t); }));
                    --holding;
                }
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 32);
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool.most_lent(), 3u);
    EXPECT_EQ(pool.take().span().size(), 4096u);
}

}  // namespace
