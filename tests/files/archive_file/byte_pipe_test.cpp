#include "files/archive_file/byte_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

namespace {

using dorvane::files::archive_file::byte_stream::BytePipe;
using dorvane::files::archive_file::byte_stream::SharedBytes;

std::vector<std::byte> pattern(std::size_t size) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((i * 131 + i / 251) & 0xff);
    }
    return bytes;
}

// Pieces of every size against a small pipe: the reader gets every byte in order,
// including the tail that arrives below the size that wakes it, once the writer closes;
// a skip passes over exactly as many bytes as it reports.
TEST(BytePipe, EveryByteArrivesInOrderWhateverThePieces) {
    const auto sent = pattern(300'000);
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{1000}, std::size_t{64 * 1024}}) {
        SCOPED_TRACE(capacity);
        BytePipe pipe(capacity);
        // Pieces copied in and pieces handed over as they are, alternately.
        std::jthread writer([&] {
            std::size_t at = 0;
            bool shared = false;
            for (std::size_t piece = 1; at < sent.size(); piece = piece * 7 % 5003 + 1) {
                const std::size_t n = std::min(piece, sent.size() - at);
                const auto bytes = std::span(sent).subspan(at, n);
                if (shared) {
                    ASSERT_TRUE(pipe.push(SharedBytes(nullptr, bytes)));
                } else {
                    ASSERT_TRUE(pipe.push(bytes));
                }
                shared = !shared;
                at += n;
            }
            pipe.close();
        });
        // Reads and skips of odd sizes; a skipped stretch is marked as such.
        std::vector<std::byte> received;
        std::vector<std::byte> buf(4099);
        for (std::size_t want = 1, turn = 0;; want = want * 5 % 4099 + 1, ++turn) {
            if (turn % 3 == 2) {
                const auto skipped = pipe.skip(want);
                ASSERT_TRUE(skipped);
                if (*skipped == 0) {
                    break;
                }
                for (std::size_t i = 0; i < *skipped; ++i) {
                    received.push_back(sent[received.size()]);
                }
                continue;
            }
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

// A sink that keeps what it is given, or refuses once it holds `limit` bytes.
class TapSink final : public dorvane::files::archive_file::byte_stream::ByteSink {
public:
    explicit TapSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    dorvane::files::archive_file::byte_stream::Result<void> write(std::span<const std::byte> data) override {
        if (kept.size() + data.size() > limit_) {
            return std::unexpected(errors::IoError(ENOSPC, "tap"));
        }
        kept.insert(kept.end(), data.begin(), data.end());
        return {};
    }
    std::vector<std::byte> kept;

private:
    std::size_t limit_;
};

// The tap gets every byte the reader took, read or skipped, in order; when it
// refuses, the reading side fails with its error.
TEST(BytePipe, ATapGetsEveryByteTakenAndItsFailureFailsTheReader) {
    const auto sent = pattern(200'000);
    for (const std::size_t limit : {SIZE_MAX, std::size_t{70'000}}) {
        SCOPED_TRACE(limit);
        TapSink tap(limit);
        BytePipe pipe(10'000, &tap);
        std::jthread writer([&] {
            for (std::size_t at = 0; at < sent.size(); at += 3001) {
                if (!pipe.push(std::span(sent).subspan(at, std::min<std::size_t>(3001, sent.size() - at)))) {
                    return;  // the reader gave up
                }
            }
            pipe.close();
        });
        std::vector<std::byte> buf(777);
        std::uint64_t taken = 0;
        std::optional<errors::IoError> failure;
        for (bool skip = false;; skip = !skip) {
            std::uint64_t n = 0;
            if (skip) {
                auto skipped = pipe.skip(5000);
                failure = skipped ? std::nullopt : std::optional(skipped.error());
                n = skipped.value_or(0);
            } else {
                auto read = pipe.read(buf);
                failure = read ? std::nullopt : std::optional(read.error());
                n = read.value_or(0);
            }
            if (failure) {
                pipe.abort();
                break;
            }
            if (n == 0) {
                break;
            }
            taken += n;
        }
        writer.join();
        if (limit == SIZE_MAX) {
            EXPECT_FALSE(failure);
            EXPECT_EQ(taken, sent.size());
            EXPECT_EQ(tap.kept, sent);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), ENOSPC);
            EXPECT_LE(tap.kept.size(), limit);
            EXPECT_TRUE(std::equal(tap.kept.begin(), tap.kept.end(), sent.begin()));
        }
    }
}

// One skip over a long entry, behind a slow tap: the bytes pushed and not yet tapped
// stay within the pipe's capacity and a quarter of it (and a piece), not twice the
// capacity, which is what a skip that takes everything at once lets the writer reach.
TEST(BytePipe, ASkipOverALongEntryHoldsNoMoreThanThePipe) {
    constexpr std::size_t k_capacity = 64 * 1024;
    constexpr std::size_t k_piece = 1000;
    const auto sent = pattern(1'000'000);
    std::atomic<std::uint64_t> pushed = 0;
    class SlowTap final : public dorvane::files::archive_file::byte_stream::ByteSink {
    public:
        explicit SlowTap(const std::atomic<std::uint64_t>& pushed) : pushed_(pushed) {}
        dorvane::files::archive_file::byte_stream::Result<void> write(std::span<const std::byte> data) override {
            most_in_flight = std::max(most_in_flight, pushed_.load() - tapped);
            tapped += data.size();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            return {};
        }
        std::uint64_t tapped = 0;
        std::uint64_t most_in_flight = 0;

    private:
        const std::atomic<std::uint64_t>& pushed_;
    } tap(pushed);
    BytePipe pipe(k_capacity, &tap);
    std::jthread writer([&] {
        for (std::size_t at = 0; at < sent.size(); at += k_piece) {
            ASSERT_TRUE(pipe.push(std::span(sent).subspan(at, k_piece)));
            pushed += k_piece;
        }
        pipe.close();
    });
    auto skipped = pipe.skip(sent.size());
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, sent.size());
    writer.join();
    EXPECT_EQ(tap.tapped, sent.size());
    EXPECT_LE(tap.most_in_flight, k_capacity + k_capacity / 4 + k_piece);
    EXPECT_GT(tap.most_in_flight, k_capacity / 2);  // the writer was not held back more than that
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
