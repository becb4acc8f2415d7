/*
 * Streams WAL bytes into WalSegments and checks which segment files remain, what they hold and
 * which positions are refused. A test feeds consecutive messages through take(), gives the stop
 * position there or later through stop_test(), and calls finish() to settle which segments are
 * kept. The same rules are exercised over two stores, plain files in a directory and an archive
 * that is unpacked again for the comparison.
 */
#include "remote/replication_stream/wal_segments.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "files/archive_file/archive_functions.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::remote::replication_stream;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using Progress = WalSegments::Progress;

constexpr std::uint64_t MiB = 1024 * 1024;
// With 1 MiB segments a position divided by MiB is the segment number that ends the file name: 3 *
// MiB + 5000 lies in the segment ending in 03.
const WalSegSize k_seg = *WalSegSize::new_(MiB);

// WAL bytes whose value tells their position, so misplaced bytes show.
std::vector<std::byte> wal(std::uint64_t start, std::size_t n) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The value changes every 1000 bytes and runs from 1 to 251, so it is never zero and
        // cannot be mistaken for padding. Positions 0 to 999 give 1, 1000 gives 2, and 251000
        // starts again at 1.
        out[i] = static_cast<std::byte>(((start + i) / 1000) % 251 + 1);
    }
    return out;
}

// The base must be the start of a segment and written at most MiB, as resize() would otherwise cut
// bytes off instead of padding with zeros.
std::string expected_segment(std::uint64_t base, std::uint64_t written) {
    const auto bytes = wal(base, written);
    std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out.resize(MiB, '\0');
    return out;
}

struct Plain {
    TempDir dir;
    // Declared after dir because members are built in order and destroyed in reverse: the
    // directory exists before the tree is opened and outlives the segments.
    WalSegments segments{std::make_unique<PlainSegments>(std::shared_ptr<dorvane::fs_utils::TargetTree>(dorvane::fs_utils::TargetTree::open(dir.path()).value()), "", k_seg), 1, k_seg};

    // Cuts the range into consecutive messages and stops at the first Finished, so the range may
    // reach well past the stop. The default piece does not divide a segment, so messages cross
    // segment boundaries. An empty range returns Continue.
    Progress feed(std::uint64_t from, std::uint64_t to, std::uint64_t stop, std::size_t piece = 100000) {
        Progress last = Progress::Continue;
        for (std::uint64_t at = from; at < to; at += piece) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to - at));
            const auto data = wal(at, n);
            auto took = segments.take(at, data, stop);
            EXPECT_TRUE(took) << took.error().text();
            last = *took;
            if (last == Progress::Finished) {
                break;
            }
        }
        return last;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            out.push_back(e.path().filename().string());
        }
        // A directory iterator gives no fixed order, and the tests compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(WalSegments, StopKnownEarlyEndsInsideTheStopSegmentWhichIsKeptPadded) {
    Plain p;
    const std::uint64_t stop = 3 * MiB + 5000;
    EXPECT_EQ(p.feed(0, 5 * MiB, stop), Progress::Finished);
    auto kept = p.segments.finish();
    ASSERT_TRUE(kept);
    // The result is the end of the last kept segment, not the stop itself: 3 * MiB + 5000 is
    // rounded up to 4 * MiB.
    EXPECT_EQ(*kept, 4 * MiB);
    EXPECT_EQ(p.names(), (std::vector<std::string>{"000000010000000000000000", "000000010000000000000001",
                                                   "000000010000000000000002", "000000010000000000000003"}));
    // The message that crossed the stop was written whole; the rest of the segment is zeros.
    // Messages of 100000 bytes: the one from 3100000 to 3200000 holds the stop.
    EXPECT_EQ(read_file(p.dir / "000000010000000000000003"), expected_segment(3 * MiB, 3200000 - 3 * MiB));
    struct ::stat st {};
    ::stat((p.dir / "000000010000000000000001").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WalSegments, StopAtASegmentBoundaryKeepsTheSegmentBeforeIt) {
    Plain p;
    // The stop is exclusive, so at exactly 2 * MiB no byte of the third segment is needed. The
    // last message still carries 300 bytes beyond the boundary, and these must leave no file.
    EXPECT_EQ(p.feed(0, 2 * MiB + 300, 2 * MiB), Progress::Finished);
    ASSERT_TRUE(p.segments.finish());
    EXPECT_EQ(p.names(), (std::vector<std::string>{"000000010000000000000000", "000000010000000000000001"}));
}

TEST(WalSegments, StopLearnedLateDropsAnIncompleteSegmentBeyondIt) {
    Plain p;
    // A stop of 0 means not yet known, so streaming goes on into a third segment, which holds 4096
    // bytes when the stop turns out to lie in the second.
    EXPECT_EQ(p.feed(0, 2 * MiB + 4096, 0), Progress::Continue);
    EXPECT_EQ(*p.segments.stop_test(MiB + 10), Progress::Finished);
    auto kept = p.segments.finish();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 2 * MiB);
    EXPECT_EQ(p.names(), (std::vector<std::string>{"000000010000000000000000", "000000010000000000000001"}));
}

TEST(WalSegments, StopTestWaitsWhileTheWalWrittenIsShortOfTheStop) {
    Plain p;
    EXPECT_EQ(*p.segments.stop_test(MiB), Progress::Continue);  // nothing written yet
    p.feed(0, 1000, 0);
    EXPECT_EQ(*p.segments.stop_test(MiB), Progress::Continue);
    EXPECT_EQ(*p.segments.stop_test(0), Progress::Continue);  // stop unknown
    // 1000 bytes are written, so a stop at 900 is already covered. The file keeps all 1000 bytes
    // and is not cut back to the stop.
    EXPECT_EQ(*p.segments.stop_test(900), Progress::Finished);
    ASSERT_TRUE(p.segments.finish());
    EXPECT_EQ(read_file(p.dir / "000000010000000000000000"), expected_segment(0, 1000));
}

TEST(WalSegments, GapsOverlapsAndAnUnalignedStartAreErrors) {
    {
        Plain p;
        const auto data = wal(4096, 100);
        EXPECT_FALSE(p.segments.take(4096, data, 0));  // does not begin a segment
    }
    // After 1000 bytes the next message must start at exactly 1000: 1100 leaves a gap of 100 bytes
    // and 900 repeats 100.
    for (const std::uint64_t next : {std::uint64_t{1100}, std::uint64_t{900}}) {
        Plain p;
        p.feed(0, 1000, 0);
        const auto data = wal(next, 100);
        auto took = p.segments.take(next, data, 0);
        ASSERT_FALSE(took) << next;
        EXPECT_EQ(took.error().kind(), dorvane::remote::backup::ErrorKind::IncompleteStream);
    }
}

TEST(WalSegments, ArchivedSegmentsHoldTheHistoryAndEveryKeptSegmentWhole) {
    TempDir dir;
    auto store = ArchivedSegments::create(std::shared_ptr<dorvane::fs_utils::TargetTree>(dorvane::fs_utils::TargetTree::open(dir.path()).value()), "", k_seg);
    ASSERT_TRUE(store);
    // Read before the store is moved into segments, because store is empty afterwards and the
    // archive is opened again at the end.
    const fs::path archive = (*store)->path();
    WalSegments segments(std::move(*store), 2, k_seg);
    const std::string history = "1\t0/3000000\tno recovery target specified\n";
    ASSERT_TRUE(segments.store().write_history(history_file_name(2), std::as_bytes(std::span(history))));
    for (std::uint64_t at = 0; at < MiB + 5000; at += 70000) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(70000, MiB + 5000 - at));
        const auto data = wal(at, n);
        ASSERT_TRUE(segments.take(at, data, 0));
    }
    // One byte past the boundary is enough to need the second segment, so finish() reports 2 *
    // MiB.
    EXPECT_EQ(*segments.stop_test(MiB + 1), Progress::Finished);
    auto kept = segments.finish();
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, 2 * MiB);

    TempDir out;
    auto unpacked = dorvane::files::archive_file::archive_functions::unarchive_files(
        *dorvane::files::archive_file::ArchivedBackupFile::check(archive), out.path(),
        dorvane::progressbar::MaybeProgressBar::empty());
    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(read_file(out / "00000002.history"), history);
    EXPECT_EQ(read_file(out / "000000020000000000000000"), expected_segment(0, MiB));
    // Only 5000 bytes of this segment were received; the archive must hold it at full size all the
    // same, with zeros after them.
    EXPECT_EQ(read_file(out / "000000020000000000000001"), expected_segment(MiB, 5000));
}

}  // namespace
