#include "files/archive_file/lz4_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.hpp"

namespace {

using namespace dorvane::files::archive_file;
using archive_test::read_file;
using archive_test::run;
using archive_test::TempDir;
using archive_test::write_file;
using byte_stream::SpanSource;
using byte_stream::StringSink;
using lz4_stream::FrameSettings;
using lz4_stream::Lz4FrameDecoder;
using lz4_stream::Lz4FrameEncoder;

// Text-like data that compresses, with stretches of noise that do not.
std::string sample(std::size_t size) {
    std::mt19937 rng(7);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng() % 4 == 0) {
            for (int i = 0; i < 3000 && out.size() < size; ++i) out.push_back(static_cast<char>(rng()));
        } else {
            out += "page header and tuples of a relation segment ";
        }
    }
    out.resize(size);
    return out;
}

std::string encode(const std::string& data, FrameSettings settings, std::size_t piece = 7777,
                   std::size_t workers = 1) {
    StringSink sink;
    auto encoder = Lz4FrameEncoder::create(sink, settings, workers);
    EXPECT_TRUE(encoder.has_value());
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto part = std::string_view(data).substr(at, piece);
        EXPECT_TRUE(encoder->write(std::as_bytes(std::span(part))).has_value());
    }
    EXPECT_TRUE(encoder->finish().has_value());
    return sink.data();
}

// Decodes with a small, odd read size; the error text on failure.
std::expected<std::string, std::string> decode(const std::string& frame, std::size_t piece = 1000,
                                               std::size_t workers = 1) {
    SpanSource source{std::string_view(frame)};
    auto decoder = Lz4FrameDecoder::create(source, workers);
    std::string out;
    std::vector<std::byte> buf(piece);
    for (;;) {
        auto n = decoder->read(buf);
        if (!n) {
            return std::unexpected(n.error().text());
        }
        if (*n == 0) {
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

TEST(Lz4Stream, FrameDescriptorFollowsTheSettings) {
    const std::string archive = encode("abc", FrameSettings::Archive);
    ASSERT_GE(archive.size(), 7u);
    EXPECT_EQ(archive.substr(0, 4), std::string("\x04\x22\x4D\x18", 4));
    EXPECT_EQ(static_cast<unsigned char>(archive[4]), 0x60);  // version 01, independent blocks
    EXPECT_EQ(static_cast<unsigned char>(archive[5]), 0x40);  // 64 KiB blocks
    EXPECT_EQ(archive.substr(archive.size() - 4), std::string(4, '\0'));  // end mark, nothing after it

    const std::string library_default = encode("abc", FrameSettings::LibraryDefault);
    EXPECT_EQ(static_cast<unsigned char>(library_default[4]), 0x40);  // linked blocks
}

// Archives must not depend on --threads: for independent blocks the block workers
// give the library's own frame byte for byte, for linked blocks one frame whatever
// their number; for data that shrinks, data that does not, a last block below the size
// where the library reuses its table, and writes that straddle blocks.
TEST(Lz4Stream, ArchiveFramesAreTheSameWhateverTheWorkers) {
    std::mt19937 rng(11);
    std::string noise(300 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    const std::string text = sample(2 * 1024 * 1024 + 4321);
    struct Case {
        const char* name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"short text", sample(100)},
        {"one block less one byte", sample(65535)},
        {"one block", sample(65536)},
        {"one block and one byte", sample(65537)},
        {"small last block", sample(65536 + 3000)},
        {"zeros", std::string(200 * 1024 + 5, '\0')},
        {"noise", noise},
        {"many blocks", text},
    };
    for (const auto settings : {FrameSettings::Archive, FrameSettings::LibraryDefault}) {
        for (const Case& c : cases) {
            const std::string reference = encode(c.data, settings);
            for (const std::size_t workers : {2, 3, 8}) {
                for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 20}) {
                    EXPECT_EQ(encode(c.data, settings, piece, workers), reference)
                        << c.name << ", " << workers << " workers, pieces of " << piece;
                }
            }
            EXPECT_EQ(decode(reference).value_or("<error>"), c.data) << c.name;
        }
    }
    // Linked blocks refer back into the blocks before them (up to 64 KiB less one
    // byte): content repeated across blocks, which independent blocks cannot reach,
    // shrinks.
    std::mt19937 noise_rng(5);
    std::string once(60000, '\0');
    for (char& ch : once) ch = static_cast<char>(noise_rng());
    const std::string twice = once + once + once + once;
    EXPECT_LT(encode(twice, FrameSettings::LibraryDefault, 7777, 4).size() * 2,
              encode(twice, FrameSettings::Archive, 7777, 4).size());
}

// Archives written and read at once share the process's block workers and the memory
// of the units in flight: with more of them than there are workers or units to lend,
// each still gives its own frame byte for byte and reads back whole, while others
// start and end beside it.
TEST(Lz4Stream, ManyArchivesAtOnceShareTheWorkersAndKeepTheirOwnFrames) {
    struct Case {
        std::string data;
        FrameSettings settings;
        std::string reference;
    };
    std::vector<Case> cases;
    for (std::size_t i = 0; i < 12; ++i) {
        std::string data = sample(1024 * 1024 + 4096 * i);
        data[i * 1000] = static_cast<char>('a' + i);  // no two archives alike
        const FrameSettings settings = i % 2 == 0 ? FrameSettings::Archive : FrameSettings::LibraryDefault;
        std::string reference = encode(data, settings);
        cases.push_back(Case{std::move(data), settings, std::move(reference)});
    }
    std::vector<std::string> written(cases.size());
    std::vector<std::string> read(cases.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            threads.emplace_back([&, i] {
                for (int round = 0; round < 3; ++round) {
                    written[i] = encode(cases[i].data, cases[i].settings, 5000 + 1000 * i, 8);
                    read[i] = decode(cases[i].reference, 70000, 8).value_or("<error>");
                }
            });
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(written[i], cases[i].reference) << "archive " << i;
        EXPECT_EQ(read[i], cases[i].data) << "archive " << i;
    }
}

// The block workers read a large stretch of a file themselves: the frame is the one
// of the same bytes written, a file shorter than the stretch gives zeros for the rest,
// a stretch under a unit of work is left to the caller, and a read that fails fails
// the frame.
TEST(Lz4Stream, FileDataReadByTheWorkersGivesTheFrameOfItsBytes) {
    TempDir tmp;
    const std::string content = sample(1024 * 1024 + 777);
    write_file(tmp.path() / "data", content);
    const auto open_file = [&](int flags) {
        auto fd = sys::open(tmp.path() / "data", flags);
        EXPECT_TRUE(fd.has_value());
        return std::make_shared<const byte_stream::OpenFile>(
            byte_stream::OpenFile{std::move(*fd), tmp.path() / "data"});
    };
    const std::string head = sample(1000);
    const std::string tail = "the end of the tar stream";
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
        std::string bytes;  // what the stretch stands for
    };
    const std::vector<Case> cases = {
        {"whole file", 0, content.size(), content},
        {"from an offset", 4096, content.size() - 4096, content.substr(4096)},
        {"past the file's end", 0, content.size() + 5000, content + std::string(5000, '\0')},
    };
    for (const Case& c : cases) {
        const std::string reference = encode(head + c.bytes + tail, FrameSettings::Archive);
        for (const std::size_t workers : {2, 8}) {
            StringSink sink;
            auto encoder = Lz4FrameEncoder::create(sink, FrameSettings::Archive, workers);
            ASSERT_TRUE(encoder.has_value());
            ASSERT_TRUE(encoder->write(std::as_bytes(std::span(head))).has_value());
            const auto taken = encoder->write_file_data({open_file(O_RDONLY), c.offset, c.length});
            ASSERT_TRUE(taken.has_value());
            EXPECT_TRUE(*taken) << c.name;
            ASSERT_TRUE(encoder->write(std::as_bytes(std::span(tail))).has_value());
            ASSERT_TRUE(encoder->finish().has_value());
            EXPECT_EQ(sink.data(), reference) << c.name << ", " << workers << " workers";
        }
    }

    StringSink sink;
    auto one_worker = Lz4FrameEncoder::create(sink, FrameSettings::Archive, 1);
    EXPECT_FALSE(one_worker->write_file_data({open_file(O_RDONLY), 0, content.size()}).value());
    auto encoder = Lz4FrameEncoder::create(sink, FrameSettings::Archive, 4);
    EXPECT_FALSE(encoder->write_file_data({open_file(O_RDONLY), 0, 1000}).value());
    // A descriptor that cannot be read fails the frame, at that write already or at its
    // end (whenever the producer meets the unit), naming the file.
    std::optional<sys::IoError> failed;
    if (auto taken = encoder->write_file_data({open_file(O_WRONLY), 0, content.size()}); !taken) {
        failed = taken.error();
    } else if (auto finished = encoder->finish(); !finished) {
        failed = finished.error();
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->path(), tmp.path() / "data");
    EXPECT_NE(failed->text().find((tmp.path() / "data").string()), std::string::npos) << failed->text();
}

TEST(Lz4Stream, RoundTripsAndInteroperatesWithTheSystemTool) {
    TempDir dir;
    const std::string data = sample(3 * 1024 * 1024 + 123);
    for (const auto settings : {FrameSettings::Archive, FrameSettings::LibraryDefault}) {
        const std::string frame = encode(data, settings);
        EXPECT_LT(frame.size(), data.size());
        EXPECT_EQ(decode(frame).value(), data);
        write_file(dir / "ours.lz4", frame);
        write_file(dir / "plain", data);
        EXPECT_EQ(run("lz4 -dc " + archive_test::quote(dir / "ours.lz4") + " | cmp -s - " +
                      archive_test::quote(dir / "plain"))
                      .first,
                  0);
    }
    // The system tool writes content checksums and 4 MiB blocks by default.
    ASSERT_EQ(run("lz4 -q -f " + archive_test::quote(dir / "plain") + " " + archive_test::quote(dir / "theirs.lz4"))
                  .first,
              0);
    EXPECT_EQ(decode(read_file(dir / "theirs.lz4"), 65536).value(), data);
}

TEST(Lz4Stream, AnEmptyFrameIsValidButNoFrameIsNot) {
    EXPECT_EQ(decode(encode("", FrameSettings::Archive)).value(), "");
    EXPECT_FALSE(decode("").has_value());
}

TEST(Lz4Stream, CutOrDamagedFramesAreErrors) {
    TempDir dir;
    const std::string data = sample(300000);
    const std::string ours = encode(data, FrameSettings::Archive);
    for (const std::size_t keep : {std::size_t{3}, std::size_t{6}, ours.size() / 2, ours.size() - 4, ours.size() - 1}) {
        SCOPED_TRACE(keep);
        EXPECT_FALSE(decode(ours.substr(0, keep)).has_value());
    }
    // Frames from the system tool carry a content checksum, which catches a flipped byte.
    write_file(dir / "plain", data);
    ASSERT_EQ(run("lz4 -q -f " + archive_test::quote(dir / "plain") + " " + archive_test::quote(dir / "t.lz4")).first, 0);
    std::string theirs = read_file(dir / "t.lz4");
    theirs[theirs.size() / 2] = static_cast<char>(theirs[theirs.size() / 2] ^ 0x55);
    EXPECT_FALSE(decode(theirs).has_value());
    // Garbage after a complete frame is not a frame.
    EXPECT_FALSE(decode(ours + "garbage!").has_value());
}

// Reading on workers hands out the same bytes as the library alone, whatever frames
// follow one another (ours, linked blocks, the system tool's 4 MiB blocks with a
// content checksum, block checksums), and fails wherever the library fails, with
// the same text where a frame is cut short.
TEST(Lz4Stream, ReadingOnWorkersMatchesTheLibrary) {
    TempDir dir;
    const std::string data = sample(700000);
    const std::string ours = encode(data, FrameSettings::Archive);
    const std::string linked = encode(data.substr(0, 200000), FrameSettings::LibraryDefault);
    write_file(dir / "plain", data);
    const auto tool = [&](const std::string& options, const char* name) {
        EXPECT_EQ(run("lz4 -q -f " + options + " " + archive_test::quote(dir / "plain") + " " +
                      archive_test::quote(dir / name))
                      .first,
                  0);
        return read_file(dir / name);
    };
    const std::string theirs = tool("", "default.lz4");
    const std::string block_checked = tool("-BX -B4 --content-size", "checked.lz4");
    const std::string empty = encode("", FrameSettings::Archive);

    std::vector<std::pair<std::string, std::string>> good = {
        {"ours", ours},
        {"empty frame", empty},
        {"system tool", theirs},
        {"block checksums and content size", block_checked},
        {"frames one after another", ours + linked + theirs + empty + block_checked + ours},
        {"a frame right after one of ours", ours + empty + ours + block_checked},
    };
    for (const auto& [name, frame] : good) {
        const auto alone = decode(frame, 4096);
        ASSERT_TRUE(alone.has_value()) << name << ": " << alone.error();
        for (const std::size_t workers : {2, 5}) {
            const auto got = decode(frame, 4096, workers);
            EXPECT_TRUE(got == alone) << name << ", " << workers << " workers: "
                                      << (got ? std::to_string(got->size()) + " bytes" : got.error());
        }
    }

    const std::string mixed = ours + linked + block_checked;
    for (const std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{6}, ours.size() / 2, ours.size() - 1,
                                   ours.size() + 9, ours.size() + linked.size() + 30, mixed.size() - 2}) {
        const std::string cut = mixed.substr(0, keep);
        EXPECT_EQ(decode(cut, 4096, 3), decode(cut, 4096)) << "cut at " << keep;
    }
    std::vector<std::string> damaged = {ours + "garbage!", ours + "\x04\x22\x4d\x18\x60\x70\x00"};
    for (const std::string* frame : {&ours, &theirs, &block_checked}) {
        for (const std::size_t at : {std::size_t{5}, std::size_t{9}, frame->size() / 2, frame->size() - 3}) {
            std::string bad = *frame;
            bad[at] = static_cast<char>(bad[at] ^ 0x55);
            damaged.push_back(std::move(bad));
        }
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const auto alone = decode(damaged[i], 4096);
        const auto on_workers = decode(damaged[i], 4096, 4);
        if (alone.has_value()) {
            EXPECT_EQ(on_workers, alone) << "damaged case " << i;
        } else {
            EXPECT_FALSE(on_workers.has_value()) << "damaged case " << i << ": the library says " << alone.error();
        }
    }
}

}  // namespace
