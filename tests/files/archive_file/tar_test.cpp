/*
 * Checks the tar writer and reader against each other and against the system's tar program, which
 * must be installed. sample_stream writes one archive of five entries into memory, and read_all
 * drains a stream into a vector or returns the first error text. The damage tests cut or patch the
 * sample at fixed byte offsets, so its first entries must keep their order and sizes. The last
 * test drives the writer's piecewise calls, where begin_entry, write_data and end_entry must come
 * in that order and add up to the declared size.
 */
#include "files/archive_file/tar.hpp"

#include <gtest/gtest.h>

#include "archive_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::files::archive_file;
using archive_test::quote;
using archive_test::read_file;
using archive_test::run;
using archive_test::TempDir;
using archive_test::write_file;
using byte_stream::SpanSource;
using byte_stream::StringSink;
using tar::EntryType;
using tar::Header;
using tar::TarReader;
using tar::TarWriter;

// An entry together with all its data, kept so that tests can look at it after the reader has
// moved on.
struct ReadEntry {
    tar::Entry entry;
    std::string data;
};

// Reads a whole tar stream; the error text on failure.
std::expected<std::vector<ReadEntry>, std::string> read_all(const std::string& stream) {
    SpanSource source{std::string_view(stream)};
    TarReader reader(source);
    std::vector<ReadEntry> out;
    // next() has three outcomes: an error, an empty optional at the end of the archive, or an
    // entry, whose data is read to its end before the next call.
    for (;;) {
        auto next = reader.next();
        if (!next) {
            return std::unexpected(next.error().text());
        }
        if (!*next) {
            return out;
        }
        ReadEntry e{**next, {}};
        // 333 bytes do not divide a 512-byte block, so reads fall across block borders and the
        // 1500-byte file needs several of them. A read of 0 bytes marks the end of the entry.
        std::vector<std::byte> buf(333);
        for (;;) {
            auto n = reader.read_data(buf);
            if (!n) {
                return std::unexpected(n.error().text());
            }
            if (*n == 0) break;
            e.data.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        out.push_back(std::move(e));
    }
}

Header header(std::string path, EntryType type, std::uint32_t mode, std::uint64_t size = 0, std::string link = {}) {
    Header h;
    h.path = std::move(path);
    h.type = type;
    h.mode = mode;
    h.uid = 1234;
    h.gid = 5678;
    h.mtime = 1700000000;
    h.size = size;
    h.link_name = std::move(link);
    return h;
}

// 154 bytes, more than the 100-byte name field holds, as is the 130-byte link target below.
// k_name_100 is the border case: it fills the field with no room for a closing NUL.
const std::string k_long_name = "base/" + std::string(140, 'n') + "/relation";
const std::string k_name_100 = std::string(99, 'x') + "y";
const std::string k_long_target = "/far/away/" + std::string(120, 't');

// The stream starts with the header of "base" at 0, the header of "base/file" at 512 and its data
// at 1024. The long-name record follows at 1536. EXPECT is used because ASSERT needs a function
// returning void.
std::string sample_stream() {
    StringSink sink;
    TarWriter writer(sink);
    EXPECT_TRUE(writer.append_empty(header("base", EntryType::Directory, 040700)).has_value());
    SpanSource hello{std::string_view("hello")};
    EXPECT_TRUE(writer.append(header("base/file", EntryType::Regular, 0100640, 5), hello).has_value());
    const std::string bs(1500, 'b');
    SpanSource big{std::string_view(bs)};
    EXPECT_TRUE(writer.append(header(k_long_name, EntryType::Regular, 0100600, 1500), big).has_value());
    SpanSource none{std::string_view()};
    EXPECT_TRUE(writer.append(header(k_name_100, EntryType::Regular, 0100600, 0), none).has_value());
    EXPECT_TRUE(writer.append_empty(header("link", EntryType::Symlink, 0120777, 0, k_long_target)).has_value());
    EXPECT_TRUE(writer.finish().has_value());
    return sink.data();
}

TEST(Tar, WriterOutputIsReadByGnuTar) {
    TempDir dir;
    const std::string stream = sample_stream();
    EXPECT_EQ(stream.size() % 512, 0u);
    // Two zero blocks end the archive; the damage test cuts off these same 1024 bytes.
    EXPECT_EQ(stream.substr(stream.size() - 1024), std::string(1024, '\0'));
    // The first header: whole mode word, ids, time, type and GNU magic.
    EXPECT_EQ(stream.substr(0, 5), std::string("base\0", 5));
    EXPECT_EQ(stream.substr(100, 8), std::string("0040700\0", 8));
    // Numbers are octal text padded with zeros and closed by a NUL: uid 1234 is 2322, written as
    // seven digits. The time below has eleven.
    EXPECT_EQ(stream.substr(108, 8), std::string("0002322\0", 8));
    EXPECT_EQ(stream.substr(136, 12), std::string("14524770400\0", 12));
    EXPECT_EQ(stream[156], '5');
    EXPECT_EQ(stream.substr(257, 8), std::string("ustar  \0", 8));

    write_file(dir / "a.tar", stream);
    const auto [status, listing] = run("tar -tf " + quote(dir / "a.tar"));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(listing, "base\nbase/file\n" + k_long_name + "\n" + k_name_100 + "\nlink\n");
    // tar -C enters a directory but does not create it.
    fs::create_directories(dir / "out");
    ASSERT_EQ(run("tar -xf " + quote(dir / "a.tar") + " -C " + quote(dir / "out")).first, 0);
    EXPECT_EQ(read_file(dir / "out/base/file"), "hello");
    EXPECT_EQ(read_file(dir / "out" / k_long_name), std::string(1500, 'b'));
    // Reads the link's own text, so the target need not exist.
    EXPECT_EQ(fs::read_symlink(dir / "out/link").string(), k_long_target);
}

TEST(Tar, ReaderRoundTripsOurStream) {
    const auto entries = read_all(sample_stream());
    ASSERT_TRUE(entries.has_value()) << entries.error();
    // The records that carry the long name and the long link target are folded into their entries
    // and not counted.
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_TRUE((*entries)[0].entry.is_directory());
    EXPECT_EQ((*entries)[1].data, "hello");
    EXPECT_EQ((*entries)[1].entry.mode, 0100640u);
    EXPECT_EQ((*entries)[1].entry.mtime, 1700000000);
    EXPECT_EQ((*entries)[2].entry.path, k_long_name);
    EXPECT_EQ((*entries)[2].data.size(), 1500u);
    EXPECT_EQ((*entries)[3].entry.path, k_name_100);
    EXPECT_EQ((*entries)[4].entry.link_name, k_long_target);
}

TEST(Tar, ReaderAcceptsGnuAndPaxArchivesOfOtherTools) {
    TempDir dir;
    write_file(dir / "src" / k_long_name, "long");
    write_file(dir / "src/short", "s");
    for (const std::string format : {"gnu", "pax", "ustar"}) {
        SCOPED_TRACE(format);
        // Archiving "." puts "./" before each path and adds directories, which the loop below
        // leaves out; naming "short" stores the path bare.
        const std::string name = format == "ustar" ? "short" : ".";
        ASSERT_EQ(run("tar --format=" + format + " -cf " + quote(dir / "t.tar") + " -C " + quote(dir / "src") + " " +
                      name)
                      .first,
                  0);
        const auto entries = read_all(read_file(dir / "t.tar"));
        ASSERT_TRUE(entries.has_value()) << entries.error();
        std::map<std::string, std::string> files;
        for (const auto& e : *entries) {
            if (e.entry.is_regular()) files[e.entry.path] = e.data;
        }
        if (format == "ustar") {
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"short", "s"}}));
        } else {
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"./" + k_long_name, "long"}, {"./short", "s"}}));
        }
    }
}

TEST(Tar, DamageAndCutsAreErrorsButAMissingEndMarkerIsNot) {
    const std::string stream = sample_stream();
    const std::string without_marker = stream.substr(0, stream.size() - 1024);
    EXPECT_TRUE(read_all(without_marker).has_value());  // as a server sends its tar data

    std::string bad_checksum = stream;
    // "base/file" takes the first nine bytes of the name field, so byte 10 lies past its end. The
    // path would read the same, and it is the checksum that gives the change away.
    bad_checksum[512 + 10] ^= 1;  // inside the name of the second header
    EXPECT_FALSE(read_all(bad_checksum).has_value());
    EXPECT_FALSE(read_all(stream.substr(0, 512 + 512 + 3)).has_value());  // inside the data of base/file
    EXPECT_FALSE(read_all(stream.substr(0, 512 + 100)).has_value());      // inside a header
    // 512 for "base", 1024 for "base/file" and 1024 for the long-name record make 2560. The cut is
    // on a block border, like a missing end marker, but the entry that the name belongs to never
    // comes.
    EXPECT_FALSE(read_all(stream.substr(0, 512 * 5)).has_value());        // after a long-name record only
}

TEST(Tar, AnUnreadableSizeIsReportedAndStopsTheReading) {
    std::string stream = sample_stream();
    // Replace the size of base/file with text and fix the checksum.
    std::memcpy(stream.data() + 512 + 124, "zzzzzzzzzzz", 11);
    // The checksum adds up the header's bytes as unsigned values, with its own eight bytes at 148
    // to 155 counted as spaces. Without a matching sum the header would be refused before its size
    // mattered. The sum is at most 512 * 255, or 377000 in octal, so six digits are enough.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(stream[512 + i]);
    }
    std::snprintf(stream.data() + 512 + 148, 8, "%06o", static_cast<unsigned>(sum));
    SpanSource source{std::string_view(stream)};
    TarReader reader(source);
    ASSERT_TRUE(reader.next().value().has_value());
    const auto entry = reader.next();
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    // The entry itself is still handed out, with its size left empty. The next call must fail,
    // because without a size there is no telling where the following header starts.
    EXPECT_FALSE((*entry)->size.has_value());
    EXPECT_FALSE(reader.next().has_value());
}

}  // namespace

namespace {

// An entry written in pieces reads back as the same entry; a piece too many, an entry
// ended early and an archive ended inside an entry are refused.
TEST(Tar, EntryWrittenInPieces) {
    StringSink sink;
    TarWriter writer(sink);
    const std::string data(1500, 'p');
    ASSERT_TRUE(writer.begin_entry(header("seg", EntryType::Regular, 0100600, data.size())));
    // The refusal must leave the writer usable, as the same entry is completed below.
    EXPECT_FALSE(writer.finish());  // inside an entry
    // Pieces of 700, 700 and 100 bytes; substr shortens the last one.
    for (std::size_t at = 0; at < data.size(); at += 700) {
        const auto piece = std::string_view(data).substr(at, 700);
        ASSERT_TRUE(writer.write_data(std::as_bytes(std::span(piece.data(), piece.size()))));
    }
    // One byte beyond the declared 1500. It must not reach the stream: end_entry still succeeds
    // and the data reads back unchanged.
    EXPECT_FALSE(writer.write_data(std::as_bytes(std::span("x", 1))));
    ASSERT_TRUE(writer.end_entry());
    ASSERT_TRUE(writer.finish());
    auto entries = read_all(sink.data());
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].data, data);

    StringSink short_sink;
    TarWriter short_writer(short_sink);
    ASSERT_TRUE(short_writer.begin_entry(header("seg", EntryType::Regular, 0100600, 10)));
    // The explicit length of 5 leaves out the literal's closing NUL. Half of the declared 10 bytes
    // are then missing at end_entry.
    ASSERT_TRUE(short_writer.write_data(std::as_bytes(std::span("12345", 5))));
    EXPECT_FALSE(short_writer.end_entry());
}

}  // namespace
