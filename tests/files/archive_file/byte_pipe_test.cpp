#include "files/archive_file/byte_pipe.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using dorvane::files::archive_file::byte_stream::BytePipe;

std::vector<std::byte> pattern(std::size_t size) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((i * 131 + i / 251) & 0xff);
    }
    return bytes;
}

// Pieces of every size against a small pipe: the reader gets every byte in order,
// including the tail that arrives below the size that wakes it, once the writer closes.
TEST(BytePipe, EveryByteArrivesInOrderWhateverThePieces) {
    const auto sent = pattern(300'000);
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{1000}, std::size_t{64 * 1024}}) {
        SCOPED_TRACE(capacity);
        BytePipe pipe(capacity);
        std::jthread writer([&] {
            std::size_t at = 0;
            for (std::size_t piece = 1; at < sent.size(); piece = piece * 7 % 5003 + 1) {
                const std::size_t n = std::min(piece, sent.size() - at);
                ASSERT_TRUE(pipe.push(std::span(sent).subspan(at, n)));
                at += n;
            }
            pipe.close();
        });
        std::vector<std::byte> received;
        std::vector<std::byte> buf(4099);
        for (std::size_t want = 1;; want = want * 5 % 4099 + 1) {
            const auto n = pipe.read(std::span(buf).first(want));
            ASSERT_TRUE(n);
            if (*n == 0) {
                break;
            }
            received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(received, sent);
    }
}

TEST(BytePipe, AbortReleasesABlockedWriterAndReader) {
    BytePipe full(4);
    ASSERT_TRUE(full.push(pattern(4)));
    std::jthread writer([&] { EXPECT_FALSE(full.push(pattern(4))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    full.abort();
    writer.join();

    BytePipe empty(1 << 20);
    std::jthread reader([&] {
        std::vector<std::byte> buf(16);
        EXPECT_FALSE(empty.read(buf));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    empty.abort();
}

}  // namespace
