// Spliced writes land where positioned writes would, and leave nothing behind that
// a later change of the caller's buffer could reach.
#include "sys/splice.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PwriteSpliced, WritesEveryByteAtItsOffset) {
    dorvane::testing::TempDir dir;
    // A piece larger than the pipe, one that starts inside a page, a small one, and
    // one written to a file that takes no splice (opened for appending).
    struct Piece {
        std::size_t length;
        std::size_t start;  // in the buffer: pages of the buffer are handed over
        std::uint64_t offset;
    };
    const std::vector<Piece> pieces = {{(3 << 20) + 5, 0, 0}, {70000, 17, (3 << 20) + 5}, {10, 3, 100}};
    std::string expected;
    std::vector<char> buffer((4 << 20) + 64);
    auto fd = sys::open(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.has_value());
    char mark = 'a';
    for (const Piece& piece : pieces) {
        for (std::size_t i = 0; i < piece.length; ++i) {
            buffer[piece.start + i] = static_cast<char>(mark + i % 7);
        }
        const std::span data(reinterpret_cast<const std::byte*>(buffer.data()) + piece.start, piece.length);
        ASSERT_TRUE(sys::pwrite_spliced(fd->get(), data, piece.offset, dir / "f").has_value());
        if (expected.size() < piece.offset + piece.length) {
            expected.resize(piece.offset + piece.length);
        }
        expected.replace(piece.offset, piece.length, buffer.data() + piece.start, piece.length);
        // The buffer is the caller's again: a change now must not reach the file.
        std::fill(buffer.begin(), buffer.end(), 'x');
        ++mark;
    }
    ASSERT_TRUE(sys::close(std::move(*fd)).has_value());
    EXPECT_EQ(dorvane::testing::read_file(dir / "f"), expected);

    auto appending = sys::open(dir / "g", O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
    ASSERT_TRUE(appending.has_value());
    const std::string text(200000, 'z');
    ASSERT_TRUE(sys::pwrite_spliced(appending->get(), std::as_bytes(std::span(text)), 0).has_value());
    ASSERT_TRUE(sys::close(std::move(*appending)).has_value());
    EXPECT_EQ(dorvane::testing::read_file(dir / "g"), text);
}

TEST(PwriteSpliced, AFileThatRefusesSplicesIsAskedOnce) {
    dorvane::testing::TempDir dir;
    // A file opened for appending takes no splice; its parts are written one after
    // another, as a large unpacked file's are, and every byte lands all the same.
    auto appending = sys::open(dir / "appended", O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
    ASSERT_TRUE(appending.has_value());
    std::string expected;
    for (int part = 0; part < 4; ++part) {
        const std::string text(100000, static_cast<char>('a' + part));
        ASSERT_TRUE(sys::pwrite_spliced(appending->get(), std::as_bytes(std::span(text)), expected.size()).has_value());
        expected += text;
    }
    ASSERT_TRUE(sys::close(std::move(*appending)).has_value());
    EXPECT_EQ(dorvane::testing::read_file(dir / "appended"), expected);
    EXPECT_EQ(sys::splice_refusals(), 1u);

    // Later writes of the process are not refused again, and still land where they belong.
    auto fd = sys::open(dir / "plain", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.has_value());
    const std::string text(300000, 'q');
    ASSERT_TRUE(sys::pwrite_spliced(fd->get(), std::as_bytes(std::span(text)), 5).has_value());
    ASSERT_TRUE(sys::close(std::move(*fd)).has_value());
    EXPECT_EQ(dorvane::testing::read_file(dir / "plain"), std::string(5, '\0') + text);
    EXPECT_EQ(sys::splice_refusals(), 1u);
}

}  // namespace
