/*
 * Checks that a tar stream pushed piece by piece into a StreamUnpacker becomes the right tree
 * under a target directory, and that a cut stream or a blocked path ends in an error and not in a
 * hang. The tests build the stream in memory with a TarWriter over a StringSink, then call start,
 * push until the bytes run out, and finish. An error may come back from a push or from finish, so
 * the result counts as good once finish has returned a value. In each test the TempDir outlives
 * the unpacker, whose thread must be done before the directory is removed.
 */
#include "files/archive_file/stream_unpacker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <xxhash.h>

#include <map>

#include "archive_test_util.hpp"
#include "sys/write_behind.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::files::archive_file;
using archive_functions::StreamUnpacker;
using archive_test::read_file;
using archive_test::TempDir;
using byte_stream::SpanSource;
using byte_stream::StringSink;
using dorvane::progressbar::MaybeProgressBar;
using tar::EntryType;
using tar::Header;
using tar::TarWriter;

// The mode carries the file type bits too: 0100640 is a regular file with permissions 0640. The
// fixed mtime is what the large-file test expects to find on disk.
Header file_header(std::string path, std::uint64_t size, std::uint32_t mode = 0100640) {
    Header h;
    h.path = std::move(path);
    h.mode = mode;
    h.mtime = 1700000000;
    h.size = size;
    return h;
}

// A failed ASSERT returns from this helper alone: the calling test is marked failed but goes on
// with the stream as it stands.
void add_file(TarWriter& writer, const std::string& path, const std::string& data) {
    SpanSource source{std::string_view(data)};
    ASSERT_TRUE(writer.append(file_header(path, data.size()), source));
}

void add_dir(TarWriter& writer, const std::string& path) {
    Header h = file_header(path, 0, 040750);
    h.type = EntryType::Directory;
    ASSERT_TRUE(writer.append_empty(h));
}

// A pax extended header naming the next entry.
void add_pax_path(TarWriter& writer, const std::string& path) {
    // A pax record is "<length> path=<path>\n", where the length covers the whole record. For
    // "base/1/pax_named" the body is 23 bytes, and "25" plus 23 makes 25, so the first guess
    // holds. A body of 98 bytes gives "100" plus 98, which is 101, so three digits are counted and
    // the record starts with "101". This works for bodies of 8 to 996 bytes.
    const std::string body = " path=" + path + "\n";
    std::string record = std::to_string(body.size() + 2) + body;  // the length counts its own digits
    if (record.size() != std::stoul(record.substr(0, record.find(' ')))) {
        record = std::to_string(body.size() + 3) + body;
    }
    Header h = file_header("PaxHeaders/x", record.size());
    h.type = static_cast<EntryType>('x');
    SpanSource source{std::string_view(record)};
    ASSERT_TRUE(writer.append(h, source));
}

// Feeds the stream in pieces of the given sizes, cycling through them.
std::expected<std::uint64_t, archive_functions::Error> feed(const fs::path& target, const std::string& stream,
                                                            std::vector<std::size_t> pieces) {
    // The sizes in `pieces` must not be empty or all zero, or the loop could not advance. Leaving
    // on a failed push destroys the unpacker without finish, which the last test covers by itself.
    auto unpacker = StreamUnpacker::start(target, MaybeProgressBar::empty());
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
        auto pushed = unpacker.push(std::as_bytes(std::span(stream.data() + at, n)));
        if (!pushed) {
            return std::unexpected(std::move(pushed).error());
        }
        at += n;
    }
    return unpacker.finish();
}

// The four cuttings are single bytes, sizes that drift across block borders, exact tar blocks, and
// everything in one push. Each must give the same tree.
TEST(StreamUnpacker, UnpacksWhateverTheCutsWithLongNamesAndPaxHeaders) {
    StringSink sink;
    TarWriter writer(sink);
    add_dir(writer, "base");
    add_dir(writer, "base/1");
    add_file(writer, "base/1/1259", std::string(3 * 8192 + 17, 'r'));
    // At 157 bytes the path is too long for the 100-byte name field of a tar header.
    const std::string long_name = "base/1/" + std::string(150, 'n');
    add_file(writer, long_name, "long");
    add_pax_path(writer, "base/1/pax_named");
    add_file(writer, "ignored-name", "pax");
    add_file(writer, "empty", "");
    // Joined to the target this would land beside it, at dir / "escape". The unpacking as a whole
    // must still succeed, without that file.
    add_file(writer, "../escape", "outside");
    ASSERT_TRUE(writer.finish());
    const std::string stream = sink.data();

    for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1}, {300, 7000}, {512}, {stream.size()}}) {
        TempDir dir;
        const fs::path target = dir / "target";
        auto total = feed(target, stream, pieces);
        ASSERT_TRUE(total) << total.error().text();
        EXPECT_EQ(read_file(target / "base/1/1259"), std::string(3 * 8192 + 17, 'r'));
        EXPECT_EQ(read_file(target / long_name), "long");
        EXPECT_EQ(read_file(target / "base/1/pax_named"), "pax");
        EXPECT_FALSE(fs::exists(target / "ignored-name"));
        EXPECT_EQ(read_file(target / "empty"), "");
        EXPECT_FALSE(fs::exists(dir / "escape"));
        EXPECT_EQ(fs::status(target / "base/1").permissions(), fs::perms(0750));
    }
}

TEST(StreamUnpacker, StreamCutInsideAnEntryOrAHeaderIsAnError) {
    StringSink sink;
    TarWriter writer(sink);
    add_file(writer, "a", std::string(2000, 'a'));
    add_file(writer, "b", std::string(10, 'b'));
    const std::string stream = sink.data();
    // "a" takes a header and 2000 bytes padded to 2048, so the header of "b" starts at 2560. The
    // first cut falls 100 bytes into the data of "a", the second 300 bytes into the header of "b".
    // Both are shorter than 4096, so everything goes in with one push.
    for (const std::size_t cut : {std::size_t{512 + 100}, std::size_t{2560 + 300}}) {
        TempDir dir;
        auto total = feed(dir / "t", stream.substr(0, cut), {4096});
        ASSERT_FALSE(total) << "cut at " << cut;
        EXPECT_NE(::errors::chain_text(total.error()).find("cut short"), std::string::npos)
            << ::errors::chain_text(total.error());
    }
}

TEST(StreamUnpacker, AFailedUnpackingStopsThePushingSide) {
    TempDir dir;
    const fs::path target = dir / "t";
    // A directory already stands where the archive has a file, so the first entry fails while the
    // big one is still to be pushed.
    fs::create_directories(target / "blocked");
    StringSink sink;
    TarWriter writer(sink);
    add_file(writer, "blocked", "a file where a directory is");
    // Far more than the pipe holds: the push must not wait for a reader that is gone.
    add_file(writer, "big", std::string(3 * StreamUnpacker::k_pipe_capacity, 'x'));
    auto total = feed(target, sink.data(), {65536});
    EXPECT_FALSE(total);
}

// Files of a write-behind piece and more go through the writer thread: every byte,
// mode, time and digest is as for a small file, and a stream cut inside such a file
// is an error that leaves no writer behind.
TEST(StreamUnpacker, LargeFilesArriveWholeWithTheirModesTimesAndDigests) {
    const std::size_t piece = sys::WriteBehind::k_piece;
    std::map<std::string, std::string> files;
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"just-below", piece - 1}, {"one-piece", piece}, {"ragged", 2 * piece + 12345}}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The term i / 8191 keeps the pattern from repeating every 256 bytes, so a swapped or
            // repeated block shows: in "ragged" byte 0 is 6 and byte 8192 is 7. The name's length
            // makes the three files differ from each other.
            data[i] = static_cast<char>((i * 7 + i / 8191 + name.size()) & 0xff);
        }
        files[name] = std::move(data);
    }
    StringSink sink;
    TarWriter writer(sink);
    for (const auto& [name, data] : files) {
        add_file(writer, name, data);
    }
    ASSERT_TRUE(writer.finish());
    const std::string stream = sink.data();

    // 32773 is no multiple of 512, so the borders of the pushes wander through headers and data.
    // The other run pushes the whole stream at once.
    for (const std::size_t cut : {std::size_t{32768 + 5}, stream.size()}) {
        SCOPED_TRACE(cut);
        TempDir dir;
        // Declared before the unpacker, which holds a callback referring to it, and read after
        // finish has returned. A file reported without a digest is entered as 0 and fails the
        // comparison below.
        std::map<std::string, std::uint64_t> digests;
        auto unpacker = StreamUnpacker::start(dir / "t", MaybeProgressBar::empty(), {},
                                              [&](const fs::path& relative, std::optional<std::uint64_t> digest) {
                                                  digests[relative.string()] = digest.value_or(0);
                                              });
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            const std::size_t n = std::min(cut, stream.size() - at);
            ASSERT_TRUE(unpacker.push(std::as_bytes(std::span(stream.data() + at, n))));
        }
        auto total = unpacker.finish();
        ASSERT_TRUE(total) << total.error().text();
        for (const auto& [name, data] : files) {
            SCOPED_TRACE(name);
            // Compared as a bool, since EXPECT_EQ would print both contents on a mismatch.
            EXPECT_TRUE(read_file(dir / "t" / name) == data);
            EXPECT_EQ(digests[name], XXH64(data.data(), data.size(), 0));
            EXPECT_EQ(fs::status(dir / "t" / name).permissions(), fs::perms(0640));
            struct ::stat st {};
            ASSERT_EQ(::stat((dir / "t" / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
        }
    }

    // The map sorts "ragged" last, so its data begins at 3 * 512 + 2 * piece. The sum holds as
    // long as k_piece is a multiple of 512.
    TempDir dir;
    // Three headers and the two files before it (the first padded to a whole piece),
    // then a piece and a little of "ragged".
    const std::size_t inside_ragged = 3 * 512 + 2 * piece + piece + 100;
    auto total = feed(dir / "t", stream.substr(0, inside_ragged), {65536});
    ASSERT_FALSE(total);
    EXPECT_NE(::errors::chain_text(total.error()).find("cut short"), std::string::npos)
        << ::errors::chain_text(total.error());
}

TEST(StreamUnpacker, DroppedUnfinishedUnpackerJoinsItsThread) {
    TempDir dir;
    auto unpacker = StreamUnpacker::start(dir / "t", MaybeProgressBar::empty());
    // One whole block and 188 bytes of a second, none of it a tar header. The test asks for no
    // verdict on the content, just that the push is taken.
    const std::string half(700, 'h');
    ASSERT_TRUE(unpacker.push(std::as_bytes(std::span(half))));
    // Destroyed here without finish: must neither hang nor crash.
}

}  // namespace
