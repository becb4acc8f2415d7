// The write-behind threads write every piece in order after what the file held, with
// or without direct writes, leave the descriptor as they found it, and stop the caller
// early when a piece could not be written; many files written at once share the
// pool's pieces and threads, and more files open at once than it has pieces never
// wait for one.
#include "sys/write_behind.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using sys::WriteBehind;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string pattern(std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4099 + seed) & 0xff);
    }
    return bytes;
}

// Hands `data` over in full pieces and a last short one, as the extractor does.
void write_through(WriteBehind& behind, std::string_view data) {
    while (!data.empty()) {
        const std::span<std::byte> piece = behind.buffer();
        const std::size_t n = std::min(piece.size(), data.size());
        std::memcpy(piece.data(), data.data(), n);
        ASSERT_TRUE(behind.submit(n));
        data.remove_prefix(n);
    }
}

TEST(WriteBehind, PiecesFollowWhatTheFileHeldAndTheDescriptorIsLeftAsItWas) {
    struct Case {
        const char* name;
        std::size_t before;  // bytes written through the descriptor first
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"nothing", 0, 0},
        {"less than a piece", 0, 5000},
        {"whole pieces", 0, 2 * WriteBehind::k_piece},
        {"pieces and an unaligned tail", 0, 2 * WriteBehind::k_piece + 12345},
        {"after aligned bytes", 8192, WriteBehind::k_piece + 1},
        {"after unaligned bytes", 100, WriteBehind::k_piece + 4096},
        // Windows written back and dropped from the cache behind the writer.
        {"several windows", 100, 5 * sys::WritebackWindows::k_window + 777},
    };
    const std::vector<std::pair<WriteBehind::Direct, const char*>> modes = {
        {WriteBehind::Direct::Try, "direct"},
        {WriteBehind::Direct::Never, "buffered"},
        {WriteBehind::Direct::DropBehind, "buffered, dropped behind"},
    };
    dorvane::testing::TempDir dir;
    for (const auto& [direct, mode] : modes) {
        WriteBehind behind(direct);  // one writer for every file, as an extractor keeps it
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            const fs::path path = dir / (std::string(c.name) + std::to_string(static_cast<int>(direct)));
            auto fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_TRUE(fd);
            const std::string head = pattern(c.before, 1);
            ASSERT_TRUE(sys::write_all(fd->get(), std::as_bytes(std::span(head))));
            const int flags = ::fcntl(fd->get(), F_GETFL);

            const std::string body = pattern(c.size, 2);
            behind.begin(fd->get(), path);
            write_through(behind, body);
            ASSERT_TRUE(behind.end());

            EXPECT_EQ(::fcntl(fd->get(), F_GETFL), flags);
            EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), static_cast<off_t>(c.before + c.size));
            const std::string tail = "after";
            ASSERT_TRUE(sys::write_all(fd->get(), std::as_bytes(std::span(tail))));
            ASSERT_TRUE(sys::close(std::move(*fd)));
            EXPECT_TRUE(slurp(path) == head + body + tail);
        }
    }
}

TEST(WriteBehind, APipeGetsThePiecesOneAfterAnother) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    sys::Fd read_end(ends[0]);
    sys::Fd write_end(ends[1]);
    const std::string body = pattern(WriteBehind::k_piece + 777, 3);
    std::string received;
    std::jthread reader([&] {
        std::string buf(65536, '\0');
        for (;;) {
            const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
            if (n <= 0) {
                return;
            }
            received.append(buf.data(), static_cast<std::size_t>(n));
        }
    });
    WriteBehind behind;
    behind.begin(write_end.get(), "pipe");
    write_through(behind, body);
    ASSERT_TRUE(behind.end());
    ASSERT_TRUE(sys::close(std::move(write_end)));
    reader.join();
    EXPECT_TRUE(received == body);
}

TEST(WriteBehind, AFailedPieceStopsTheFileAndIsReportedWithItsPath) {
    dorvane::testing::TempDir dir;
    const fs::path path = dir / "read-only";
    { std::ofstream(path) << ""; }
    auto fd = sys::open(path, O_RDONLY);
    ASSERT_TRUE(fd);

    WriteBehind behind;
    behind.begin(fd->get(), path);
    // The writer fails the first piece; some later submit hears of it before `end`.
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        const std::span<std::byte> piece = behind.buffer();
        refused = !behind.submit(piece.size());
    }
    EXPECT_TRUE(refused);
    const auto ended = behind.end();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code(), EBADF);
    EXPECT_EQ(ended.error().path(), path);

    // The writer goes on with the next file as if nothing happened.
    const fs::path next = dir / "next";
    auto good = sys::open(next, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(good);
    behind.begin(good->get(), next);
    write_through(behind, "fine");
    ASSERT_TRUE(behind.end());
    ASSERT_TRUE(sys::close(std::move(*good)));
    EXPECT_EQ(slurp(next), "fine");
}

TEST(WriteBehind, AnAbandonedFileIsNotWrittenAfterwards) {
    dorvane::testing::TempDir dir;
    const fs::path path = dir / "abandoned";
    auto fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    {
        WriteBehind behind;
        behind.begin(fd->get(), path);
        for (std::size_t i = 0; i < WriteBehind::k_pieces; ++i) {
            const std::span<std::byte> piece = behind.buffer();
            std::memset(piece.data(), 'x', piece.size());
            ASSERT_TRUE(behind.submit(piece.size()));
        }
        behind.abandon();
        const auto size = fs::file_size(path);
        // Only whole pieces that were being written when it was given up on.
        EXPECT_EQ(size % WriteBehind::k_piece, 0u);
        ASSERT_TRUE(sys::close(std::move(*fd)));
        EXPECT_EQ(fs::file_size(path), size);
    }  // nothing is written through the closed descriptor on the way out
    EXPECT_LE(fs::file_size(path), WriteBehind::k_pieces * WriteBehind::k_piece);
}

// Many producers, each writing files of several pieces through its own writer, get
// by with the pool's pieces and threads, however few: every file comes out whole.
TEST(WriteBehind, ManyFilesAtOnceStayWithinThePoolsPiecesAndThreads) {
    struct Pool {
        std::size_t pieces;
        std::size_t writers;
    };
    constexpr std::size_t producers = 12;
    dorvane::testing::TempDir dir;
    for (const Pool limits : {Pool{1, 1}, Pool{4, 2}}) {
        SCOPED_TRACE(std::to_string(limits.pieces) + " pieces, " + std::to_string(limits.writers) + " threads");
        sys::WritePool pool(limits.pieces, limits.writers);
        std::vector<std::string> bodies;
        for (std::size_t i = 0; i < producers; ++i) {
            bodies.push_back(pattern(2 * WriteBehind::k_piece + 1000 * i + 1, i));
        }
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < producers; ++i) {
                threads.emplace_back([&, i] {
                    // Every other producer asks for direct writes.
                    WriteBehind behind(i % 2 == 0 ? WriteBehind::Direct::Try : WriteBehind::Direct::Never, pool);
                    const fs::path path = dir / (std::to_string(limits.pieces) + "-" + std::to_string(i));
                    auto fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
                    ASSERT_TRUE(fd);
                    behind.begin(fd->get(), path);
                    write_through(behind, bodies[i]);
                    ASSERT_TRUE(behind.end());
                    ASSERT_TRUE(sys::close(std::move(*fd)));
                });
            }
        }
        for (std::size_t i = 0; i < producers; ++i) {
            EXPECT_TRUE(slurp(dir / (std::to_string(limits.pieces) + "-" + std::to_string(i))) == bodies[i]) << i;
        }
        const sys::WritePool::Usage usage = pool.usage();
        EXPECT_LE(usage.pieces_made, limits.pieces);
        EXPECT_LE(usage.most_pieces_taken, limits.pieces);
        EXPECT_GE(usage.writers_started, 1u);
        EXPECT_LE(usage.writers_started, limits.writers);
    }
}


// Runs `body` on a thread of its own; when it has not ended after `limit`, the test
// binary stops with `what` rather than waiting for ever on a body that never ends.
template <class Body>
void within(std::chrono::seconds limit, const char* what, Body body) {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread runner([&] {
        body();
        ended.set_value();
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s: still waiting after %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
}

// More files open at once than the pool has pieces, each fed a little at a time in
// turn as a stream feeds the archives of its tablespaces: a writer that keeps a piece
// while it gathers never keeps one of the pool's, so every file is written whole on
// the one thread that feeds them all.
TEST(WriteBehind, MoreFilesOpenAtOnceThanThePoolHasPiecesAreAllWrittenWhole) {
    constexpr std::size_t files = 7;
    constexpr std::size_t chunk = 64 * 1024;
    dorvane::testing::TempDir dir;
    for (const auto direct : {WriteBehind::Direct::Try, WriteBehind::Direct::DropBehind}) {
        SCOPED_TRACE(direct == WriteBehind::Direct::Try ? "direct" : "buffered");
        sys::WritePool pool(2, 1);
        struct Open {
            fs::path path;
            sys::Fd fd;
            std::unique_ptr<WriteBehind> behind;
            std::string body;
            std::size_t fed = 0;
            std::size_t gathered = 0;  // bytes in the piece being filled
        };
        std::vector<Open> open;
        for (std::size_t i = 0; i < files; ++i) {
            const fs::path path = dir / (std::to_string(static_cast<int>(direct)) + "-" + std::to_string(i));
            auto fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_TRUE(fd);
            open.push_back({path, std::move(*fd), std::make_unique<WriteBehind>(direct, pool),
                            pattern(3 * WriteBehind::k_piece + 4097 * i + 1, i)});
            open.back().behind->begin(open.back().fd.get(), path);
        }
        within(std::chrono::seconds(120), "files fed in turn through a pool of two pieces", [&] {
            for (bool left = true; left;) {
                left = false;
                for (Open& file : open) {
                    if (file.fed == file.body.size()) {
                        continue;
                    }
                    left = true;
                    const std::span<std::byte> piece = file.behind->buffer();
                    const std::size_t n = std::min({chunk, file.body.size() - file.fed, piece.size() - file.gathered});
                    std::memcpy(piece.data() + file.gathered, file.body.data() + file.fed, n);
                    file.fed += n;
                    file.gathered += n;
                    if (file.gathered == piece.size() || file.fed == file.body.size()) {
                        EXPECT_TRUE(file.behind->submit(std::exchange(file.gathered, 0)));
                    }
                }
            }
            for (Open& file : open) {
                EXPECT_TRUE(file.behind->end());
            }
        });
        for (Open& file : open) {
            ASSERT_TRUE(sys::close(std::move(file.fd)));
            EXPECT_TRUE(slurp(file.path) == file.body) << file.path;
        }
        EXPECT_LE(pool.usage().most_pieces_taken, 2u);
    }
}

}  // namespace
