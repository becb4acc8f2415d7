/*
 * Feeds tar archives built in memory to the two sinks of a backup stream and compares what lands
 * on disk with what went in. UnarchiveCopyData unpacks the entries into a directory, while
 * CompressCopyData keeps the tar bytes in LZ4 files, a main one and one for each added tablespace.
 * Data arrives in pieces with a tablespace's oid, or nullopt for the main archive. finish uses the
 * sink up and gives the size of the files' contents or an error, so it is the last call in each
 * test.
 */
#include "remote/replication_stream/copy_data.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "errors/chain.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/lz4_stream.hpp"
#include "files/archive_file/tar.hpp"
#include "subcommands/backup/backup_sync.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sys/write_behind.hpp"

namespace {

namespace fs = std::filesystem;
namespace byte_stream = dorvane::files::archive_file::byte_stream;
namespace lz4_stream = dorvane::files::archive_file::lz4_stream;
namespace tar = dorvane::files::archive_file::tar;
using namespace dorvane::remote::replication_stream;
using dorvane::directory::empty_directory::EmptyDir;
using dorvane::progressbar::MaybeProgressBar;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;

// Builds a whole tar archive in memory from pairs of path and contents. The header's size is taken
// from the data, so the entries agree with their headers; the tests for broken archives cut the
// result instead.
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files) {
    byte_stream::StringSink sink;
    tar::TarWriter writer(sink);
    for (const auto& [path, data] : files) {
        tar::Header h;
        h.path = path;
        h.mode = 0100600;
        h.size = data.size();
        byte_stream::SpanSource source{std::string_view(data)};
        EXPECT_TRUE(writer.append(h, source));
    }
    EXPECT_TRUE(writer.finish());
    return sink.data();
}

// Only a view: the string has to outlive the span, which is why the tests hold each archive in a
// variable.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(UnarchiveCopyData, ArchivesGoToTheirTargetsAndTheSizeCountsWhatABackupKeeps) {
    TempDir dir;
    const fs::path target = dir / "backup";
    auto empty = EmptyDir::with_mode(target, 0750);
    ASSERT_TRUE(empty);
    dorvane::fs_utils::WrittenFiles written;
    UnarchiveCopyData sink(std::move(*empty), target, nullptr, &written);
    const auto none = MaybeProgressBar::empty();

    const std::string tablespace = tar_of({{"PG_15_1/5/16390", std::string(9000, 't')}});
    const std::string base = tar_of({{"global/pg_control", std::string(8192, 'c')},
                                     {"pg_wal/000000010000000000000001", std::string(100, 'w')},
                                     {"pg_replslot/s/state", "skipped by the rules"}});
    // Pieces that cut headers and data anywhere.
    for (std::size_t at = 0; at < tablespace.size(); at += 333) {
        // Tar works in blocks of 512 bytes, so pieces of 333 end inside the first header and at
        // shifting places after it. The last piece is whatever remains.
        ASSERT_TRUE(sink.handle_copy_data(bytes(tablespace).subspan(at, std::min<std::size_t>(333, tablespace.size() - at)),
                                          16384, none));
    }
    ASSERT_TRUE(sink.flush(16384, none));
    ASSERT_TRUE(sink.handle_copy_data(bytes(base), std::nullopt, none));
    auto size = std::move(sink).finish();
    ASSERT_TRUE(size) << size.error().text();

    EXPECT_EQ(read_file(target / "pg_tblspc/16384/PG_15_1/5/16390"), std::string(9000, 't'));
    EXPECT_EQ(read_file(target / "global/pg_control"), std::string(8192, 'c'));
    // Nothing below a skipped directory is kept, directories included.
    EXPECT_FALSE(fs::exists(target / "pg_replslot/s"));
    // The sum is 17292: the WAL file's 100 bytes count, while the skipped pg_replslot entry, the
    // tar headers and the padding do not.
    EXPECT_EQ(*size, 9000u + 8192u + 100u);

    // Each file was hashed as it was written: the checksum needs no second read and
    // is the one a full read gives.
    EXPECT_TRUE(written.digest("pg_tblspc/16384/PG_15_1/5/16390"));
    EXPECT_TRUE(written.digest("global/pg_control"));
    const auto read_back = dorvane::subcommands::validate::checksum_utils::backup_checksum(target, none, std::nullopt, "");
    // finish_backup_dir gets the digests gathered in written, while backup_checksum above reads
    // the files again. The two must agree, or a backup would not match its own checksum when it is
    // validated.
    const auto as_written = dorvane::subcommands::backup::backup_sync::finish_backup_dir(target, written);
    ASSERT_TRUE(read_back && as_written);
    EXPECT_EQ(*as_written, *read_back);
}

// The bar counts the bytes of the stream as they arrive, not a whole file when its
// header does: a large file moves it steadily.
TEST(UnarchiveCopyData, ProgressCountsBytesAsTheyArrive) {
    TempDir dir;
    auto empty = EmptyDir::with_mode(dir / "b", 0750);
    ASSERT_TRUE(empty);
    UnarchiveCopyData sink(std::move(*empty), dir / "b", nullptr);
    // show_progress_bar is not called here; position() counts all the same.
    const auto bar = MaybeProgressBar::default_();
    const std::string base = tar_of({{"big", std::string(1 << 20, 'b')}});
    std::uint64_t pushed = 0;
    for (std::size_t at = 0; at < base.size(); at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, base.size() - at);
        ASSERT_TRUE(sink.handle_copy_data(bytes(base).subspan(at, n), std::nullopt, bar));
        pushed += n;
        // Checked after every piece, and against the bytes of the archive, not of the file:
        // headers and padding move the bar too, so it ends above the 1 MiB of contents.
        ASSERT_EQ(bar.position(), pushed);
    }
    ASSERT_TRUE(std::move(sink).finish());
}

TEST(UnarchiveCopyData, ArchiveCutInsideAnEntryFailsTheSink) {
    TempDir dir;
    auto empty = EmptyDir::with_mode(dir / "b", 0750);
    ASSERT_TRUE(empty);
    UnarchiveCopyData sink(std::move(*empty), dir / "b", nullptr);
    const std::string base = tar_of({{"big", std::string(5000, 'b')}});
    // The 2000 bytes hold the 512-byte header and 1488 of the 5000 bytes of data. Taking them
    // succeeds, since more could still follow; only finish can tell that the entry is incomplete.
    ASSERT_TRUE(sink.handle_copy_data(bytes(base).first(2000), std::nullopt, MaybeProgressBar::empty()));
    auto size = std::move(sink).finish();
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().kind(), dorvane::remote::backup::ErrorKind::CompressError);
}

TEST(UnarchiveCopyData, TablespacePath) {
    EXPECT_EQ(UnarchiveCopyData::tablespace_path("/t", std::nullopt), std::nullopt);
    EXPECT_EQ(UnarchiveCopyData::tablespace_path("/t", 16384), fs::path("/t/pg_tblspc/16384"));
}

// Gives back the tar bytes inside an LZ4 file, to be compared with the archive that was sent. The
// decoder reads from file, which therefore has to stay alive until the copy is done.
std::string decompress(const fs::path& archive) {
    auto file = byte_stream::FileSource::open(archive);
    EXPECT_TRUE(file);
    auto decoder = lz4_stream::Lz4FrameDecoder::create(*file);
    EXPECT_TRUE(decoder);
    byte_stream::StringSink out;
    EXPECT_TRUE(byte_stream::copy(*decoder, out));
    return out.data();
}

TEST(CompressCopyData, KeepsEachArchiveByteForByteInItsOwnFile) {
    TempDir dir;
    auto empty = EmptyDir::with_mode(dir / "ID", 0750);
    ASSERT_TRUE(empty);
    const fs::path main_path = dir / "ID/ID.tar.lz4";
    // The main archive is created while empty still owns the directory, since the sink takes both
    // over below.
    auto main = CompressTablespaceCopyData::create(*empty, main_path, 2);
    ASSERT_TRUE(main);
    dorvane::fs_utils::WrittenFiles written;
    CompressCopyData sink(std::move(*empty), std::move(*main), 2, &written);
    const auto none = MaybeProgressBar::empty();

    const std::string ts = tar_of({{"PG_15_1/5/1", std::string(70000, 'x')}});
    const std::string base = tar_of({{"global/pg_control", std::string(8192, 'c')}});
    ASSERT_TRUE(sink.add_tablespace(16384));
    ASSERT_TRUE(sink.add_tablespace(16384));  // a second call changes nothing
    ASSERT_TRUE(sink.handle_copy_data(bytes(ts), 16384, none));
    // An empty piece is accepted and adds nothing to the archive, as the comparison with ts
    // further down confirms.
    ASSERT_TRUE(sink.handle_copy_data(std::span<const std::byte>(), 16384, none));
    ASSERT_TRUE(sink.handle_copy_data(bytes(base), 99999, none));  // no archive of its own: the main one
    auto size = std::move(sink).finish();
    ASSERT_TRUE(size) << size.error().text();
    // The size is that of the files inside the archives, 78192 bytes, not of the tar or LZ4 data.
    EXPECT_EQ(*size, 70000u + 8192u);
    EXPECT_EQ(decompress(dir / "ID/ID.16384.tar.lz4"), ts);
    EXPECT_EQ(decompress(main_path), base);
    // The digest is that of the compressed file, under its name within the backup directory, and
    // has to equal the one got by reading the file from disk.
    EXPECT_EQ(written.digest("ID.tar.lz4"),
              dorvane::subcommands::validate::checksum_utils::file_digest(dir.path(), main_path, none).value());
    EXPECT_EQ(written.digest("ID.16384.tar.lz4"),
              dorvane::subcommands::validate::checksum_utils::file_digest(dir.path(), dir / "ID/ID.16384.tar.lz4", none).value());
}

// The server sends its archives one after another: each is ended, whole on disk, as
// the next begins, so however many tablespaces there are only one archive is open
// besides the main one; data for an archive that has ended is refused.
TEST(CompressCopyData, EachArchiveEndsAsTheNextBeginsAndTakesNoDataAfterwards) {
    TempDir dir;
    auto empty = EmptyDir::with_mode(dir / "ID", 0750);
    ASSERT_TRUE(empty);
    const fs::path main_path = dir / "ID/ID.tar.lz4";
    auto main = CompressTablespaceCopyData::create(*empty, main_path, 1);
    ASSERT_TRUE(main);
    CompressCopyData sink(std::move(*empty), std::move(*main), 4);
    const auto none = MaybeProgressBar::empty();

    constexpr std::uint64_t first = 16384;
    constexpr std::uint64_t count = 9;  // more than the pieces of the process's write pool
    std::vector<std::string> archives;
    for (std::uint64_t oid = first; oid < first + count; ++oid) {
        // Length and letter both depend on the oid, so data that went to the wrong archive would
        // show. For 16384 it is 316384 times 'e', as 16384 % 26 is 4.
        archives.push_back(tar_of({{"PG_15_1/5/" + std::to_string(oid), std::string(300000 + oid, static_cast<char>('a' + oid % 26))}}));
        ASSERT_TRUE(sink.add_tablespace(oid));
        // In several pieces, as the network hands them over.
        const auto data = bytes(archives.back());
        for (std::size_t at = 0; at < data.size(); at += 65536) {
            ASSERT_TRUE(sink.handle_copy_data(data.subspan(at, std::min<std::size_t>(65536, data.size() - at)), oid,
                                              none));
        }
        // The first round has no archive before it. From the second on, the file of oid - 1 is
        // decompressed while the sink is still in use, which works only if its LZ4 frame has been
        // ended and written out.
        if (oid > first) {
            // The archive before is complete on disk already.
            EXPECT_EQ(decompress(dir / ("ID/ID." + std::to_string(oid - 1) + ".tar.lz4")), archives[archives.size() - 2]);
        }
    }
    const std::string base = tar_of({{"global/pg_control", std::string(8192, 'c')}});
    ASSERT_TRUE(sink.handle_copy_data(bytes(base), std::nullopt, none));

    // The first tablespace's archive ended when the second began. The refusal leaves the sink
    // usable: finish below still succeeds, and the main archive holds base alone.
    const auto late = sink.handle_copy_data(bytes(base), first, none);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), dorvane::remote::backup::ErrorKind::IncompleteStream);

    auto size = std::move(sink).finish();
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(decompress(main_path), base);
    EXPECT_EQ(decompress(dir / ("ID/ID." + std::to_string(first + count - 1) + ".tar.lz4")), archives.back());
}

TEST(CompressCopyData, ArchiveCutInsideAnEntryFailsTheFinish) {
    TempDir dir;
    auto empty = EmptyDir::with_mode(dir / "ID", 0750);
    ASSERT_TRUE(empty);
    auto main = CompressTablespaceCopyData::create(*empty, dir / "ID/ID.tar.lz4", 1);
    ASSERT_TRUE(main);
    CompressCopyData sink(std::move(*empty), std::move(*main), 2);
    const std::string base = tar_of({{"f", std::string(5000, 'f')}});
    // 3000 bytes are the header and 2488 of the 5000 bytes of data. The sink follows the tar
    // structure even though it stores the bytes unread, so finish notices the cut.
    ASSERT_TRUE(sink.handle_copy_data(bytes(base).first(3000), std::nullopt, MaybeProgressBar::empty()));
    auto size = std::move(sink).finish();
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().kind(), dorvane::remote::backup::ErrorKind::CompressError);
}

// The reader's thread feeds the encoder; an archive that cannot be written is reported
// as such (the system's error in the chain), not as a fault of the received stream.
TEST(CompressCopyData, AnArchiveThatCannotBeWrittenIsAWriteFailure) {
    TempDir dir;
    auto empty = EmptyDir::with_mode(dir / "ID", 0750);
    ASSERT_TRUE(empty);
    const fs::path path = dir / "ID/ID.tar.lz4";
    { std::ofstream(path) << ""; }
    // A descriptor opened only for reading makes each write fail with EBADF, whoever runs the
    // test. The file has to exist first, because O_RDONLY alone does not create it.
    auto read_only = sys::open(path, O_RDONLY);
    ASSERT_TRUE(read_only);
    auto main = CompressTablespaceCopyData::over(*empty, byte_stream::FileSink(std::move(*read_only), path), 2);
    ASSERT_TRUE(main);
    CompressCopyData sink(std::move(*empty), std::move(*main), 2);
    // Data that does not compress, several write-behind pieces of it.
    std::string noise(3 * sys::WriteBehind::k_piece, '\0');
    // A linear congruential generator with a fixed seed, so every run gets the same bytes. The top
    // eight bits are used because the low bits of such a generator repeat after short periods,
    // which would compress.
    std::uint64_t state = 42;
    for (char& c : noise) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>(state >> 56);
    }
    const std::string base = tar_of({{"big", noise}});
    // Writing happens behind the calls, so the error may come back from any later piece or only
    // from finish. The loop stops at the first failure, and finish is called only when there was
    // none.
    std::optional<dorvane::remote::backup::Error> failure;
    for (std::size_t at = 0; at < base.size() && !failure; at += 65536) {
        auto handled = sink.handle_copy_data(bytes(base).subspan(at, std::min<std::size_t>(65536, base.size() - at)),
                                             std::nullopt, MaybeProgressBar::empty());
        if (!handled) {
            failure = std::move(handled).error();
        }
    }
    if (!failure) {
        auto size = std::move(sink).finish();
        ASSERT_FALSE(size);
        failure = std::move(size).error();
    }
    // CommonError marks the failed write; a damaged stream would be CompressError, as in the test
    // above.
    EXPECT_EQ(failure->kind(), dorvane::remote::backup::ErrorKind::CommonError);
    EXPECT_NE(::errors::chain_text(*failure).find(std::strerror(EBADF)), std::string::npos)
        << ::errors::chain_text(*failure);
}

TEST(CompressCopyData, TablespaceArchiveNames) {
    // The oid goes in front of the whole ".tar.lz4", not just the last extension. A name without a
    // dot, or a path that ends in a slash, has no place for it and gives no path.
    EXPECT_EQ(*tablespace_archive_path("/b/ID.tar.lz4", 16384), fs::path("/b/ID.16384.tar.lz4"));
    EXPECT_FALSE(tablespace_archive_path("/b/nodot", 1));
    EXPECT_FALSE(tablespace_archive_path("/b/", 1));
}

}  // namespace
