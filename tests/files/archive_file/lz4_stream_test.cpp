#include "files/archive_file/lz4_stream.hpp"

#include <gtest/gtest.h>

#include <random>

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

std::string encode(const std::string& data, FrameSettings settings, std::size_t piece = 7777) {
    StringSink sink;
    auto encoder = Lz4FrameEncoder::create(sink, settings);
    EXPECT_TRUE(encoder.has_value());
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto part = std::string_view(data).substr(at, piece);
        EXPECT_TRUE(encoder->write(std::as_bytes(std::span(part))).has_value());
    }
    EXPECT_TRUE(encoder->finish().has_value());
    return sink.data();
}

// Decodes with a small, odd read size; the error text on failure.
std::expected<std::string, std::string> decode(const std::string& frame, std::size_t piece = 1000) {
    SpanSource source{std::string_view(frame)};
    auto decoder = Lz4FrameDecoder::create(source);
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

}  // namespace
