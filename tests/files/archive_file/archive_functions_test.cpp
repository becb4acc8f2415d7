/*
 * Packs directory trees and WAL files into tar.lz4 archives and unpacks them again, comparing the
 * result with the source through snapshots, and uses the system's lz4 and tar as an independent
 * second opinion in both directions. Odd or damaged input is built by hand: tar_of makes a tar
 * stream in memory, a test may patch bytes at known header offsets, and lz4_file wraps the stream
 * in a frame for the readers. An archive has to be finished before it is read, because finishing
 * writes the end markers that readers insist on. Unpacking to a remote target runs against
 * LocalRemote, which records the calls it gets so that their order and modes can be asserted.
 */
#include "files/archive_file/archive_functions.hpp"

#include <gtest/gtest.h>

#include "directory/remote_target.hpp"
#include "files/remote_host.hpp"

#include <thread>

#include "archive_test_util.hpp"
#include "files/archive_file/parallel_extract.hpp"

namespace {

using namespace dorvane::files::archive_file;
using namespace dorvane::files::archive_file::archive_functions;
using archive_test::mode_of;
using archive_test::quote;
using archive_test::read_file;
using archive_test::run;
using archive_test::snapshot;
using archive_test::TempDir;
using archive_test::write_file;
using dorvane::progressbar::MaybeProgressBar;

const MaybeProgressBar k_no_bar = MaybeProgressBar::empty();
// 11 + 120 + 5 = 136 bytes, more than the 100-byte name field of a tar header, so the writer and
// the readers have to carry the name by other means.
const std::string k_long_path = "base/16384/" + std::string(120, 'r') + "/2601";

// The constructor's defaults let a table row stop after the data: such a row is a regular file
// with permissions 0600 and no link target. Directories and symlinks in the tables pass their own
// mode, type bits included.
struct TestEntry {
    TestEntry(std::string p, tar::EntryType t, std::string d = {}, std::string l = {}, std::uint32_t m = 0100600)
        : path(std::move(p)), type(t), data(std::move(d)), link(std::move(l)), mode(m) {}
    std::string path;
    tar::EntryType type;
    std::string data;
    std::string link;
    std::uint32_t mode;
};

// A tar stream written with our writer.
std::string tar_of(const std::vector<TestEntry>& entries) {
    // With short paths, an entry takes one 512-byte header block plus its data rounded up to 512
    // bytes. Tests that patch a stream compute their offsets from this layout, so a change to how
    // entries are laid out moves those offsets too.
    byte_stream::StringSink sink;
    tar::TarWriter writer(sink);
    for (const auto& e : entries) {
        tar::Header h;
        h.path = e.path;
        h.type = e.type;
        h.mode = e.mode;
        // A fixed time keeps the stream the same from run to run.
        h.mtime = 1600000000;
        // The size goes into the header ahead of the data, so it has to equal what the source
        // below delivers. For directories and links the data is empty and the size is 0.
        h.size = e.data.size();
        h.link_name = e.link;
        byte_stream::SpanSource data{std::string_view(e.data)};
        EXPECT_TRUE(writer.append(h, data).has_value());
    }
    // Without the end marker written here the stream would count as cut short, so this has to come
    // before the sink's data is taken.
    EXPECT_TRUE(writer.finish().has_value());
    return sink.data();
}

// Puts a tar stream into an LZ4 frame file.
fs::path lz4_file(const fs::path& path, const std::string& tar_stream) {
    auto sink = byte_stream::FileSink::create(path);
    auto encoder = lz4_stream::Lz4FrameEncoder::create(*sink, lz4_stream::FrameSettings::Archive);
    EXPECT_TRUE(encoder->write(std::as_bytes(std::span(tar_stream))).has_value());
    // Finishing the encoder writes the frame's end mark through the sink, so the sink may be
    // closed only afterwards.
    EXPECT_TRUE(encoder->finish().has_value());
    EXPECT_TRUE(sink->close().has_value());
    return path;
}

// value() throws when the check refuses the path, so a test that names a wrong file stops here
// instead of going on with a bad archive.
ArchivedBackupFile archive_at(const fs::path& path) { return ArchivedBackupFile::check(path).value(); }

// A small data directory: nested directories with their own modes, an empty file,
// a path longer than 100 bytes.
std::vector<fs::path> make_tree(const fs::path& root) {
    write_file(root / "PG_VERSION", "14\n");
    write_file(root / "base/1/1259", std::string(8192 * 3, 'p'));
    write_file(root / "base/1/empty", "");
    write_file(root / k_long_path, "long");
    // Owner-only permissions differ from what a new directory normally gets, so a lost directory
    // mode shows in the snapshot comparison.
    fs::permissions(root / "base/1", fs::perms::owner_all);
    // Directories come before the files in them and parents before children, which lets an
    // extractor create each place before it is needed. The root itself is not in the list.
    return {root / "base", root / "base/1", root / "base/16384", root / k_long_path.substr(0, k_long_path.rfind('/')),
            root / "PG_VERSION", root / "base/1/1259", root / "base/1/empty", root / k_long_path};
}

TEST(ArchiveWriter, ArchivesListAndExtractWithSystemTools) {
    TempDir dir;
    const auto entries = make_tree(dir / "data");
    fs::create_directories(dir / "backup");
    // The entries are absolute paths below the first argument; the names in the archive are
    // relative to it, as the listing further down confirms.
    const auto archive = write_archive(dir / "data", entries, dir / "backup", "S1ABC", k_no_bar);
    ASSERT_TRUE(archive.has_value()) << errors::chain_text(archive.error());
    EXPECT_EQ(*archive, dir / "backup/S1ABC.tar.lz4");
    EXPECT_EQ(read_file(dir / "backup/archive_info"), std::string(8, '\0'));
    const std::string bytes = read_file(*archive);
    // Bytes 0 to 3 are the LZ4 frame's magic number and the descriptor follows. 0x60 means format
    // version 1 with independent blocks and neither checksums nor a content size; 0x40 in the next
    // byte sets the largest block to 64 KiB. Pinning both keeps the frame settings from changing
    // unnoticed.
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 0x60);
    EXPECT_EQ(static_cast<unsigned char>(bytes[5]), 0x40);

    const auto [status, listing] = run("lz4 -dc " + quote(*archive) + " | tar -t");
    ASSERT_EQ(status, 0);
    // The newline in the pattern makes sure that the name was not cut off at the end.
    EXPECT_NE(listing.find(k_long_path + "\n"), std::string::npos);
    EXPECT_NE(listing.find("base/1/empty\n"), std::string::npos);
    fs::create_directories(dir / "out");
    ASSERT_EQ(run("lz4 -dc " + quote(*archive) + " | tar -x -C " + quote(dir / "out")).first, 0);
    // Comparing whole snapshots also catches entries that were lost or added, which the two
    // listing checks above would miss.
    EXPECT_EQ(snapshot(dir / "out"), snapshot(dir / "data"));
}

// An archive must not depend on --threads: the same tree gives the same bytes with one
// compressing worker or many, and the many-worker archive reads back on many workers.
TEST(ArchiveWriter, ArchivesAreTheSameWhateverTheWorkers) {
    TempDir dir;
    auto entries = make_tree(dir / "data");
    std::string big;
    // The multiplier scatters the numbers so that the text is not one repeated run, and the loop
    // stops at the first length of 900000 or more. That leaves enough data for several compressing
    // workers to have something to do at once.
    for (int i = 0; big.size() < 900000; ++i) {
        big += "tuple " + std::to_string(i * 7919 % 100003) + " of a relation page; ";
    }
    write_file(dir / "data/base/1/big", big);
    entries.push_back(dir / "data/base/1/big");
    std::string reference;
    // One worker has to come first, because its archive becomes the reference for the rounds with
    // 3 and 8.
    for (const std::size_t workers : {1, 3, 8}) {
        const fs::path target = dir / ("w" + std::to_string(workers));
        fs::create_directories(target);
        auto object = ArchiveObject::new_(dir / "data", target, "S1ABC", workers);
        ASSERT_TRUE(object.has_value());
        for (const fs::path& entry : entries) {
            // Directories and files go through different methods of the archive object; both
            // results are reduced to a bool so that one assertion serves for either.
            const bool appended = fs::is_directory(entry) ? object->archive_dir(entry).has_value()
                                                          : object->archive_file(entry, k_no_bar).has_value();
            ASSERT_TRUE(appended) << entry;
        }
        // The path is taken before finish, which consumes the object by move.
        const fs::path archive = object->archive_path();
        ASSERT_TRUE(ArchiveObject::finish(std::move(*object)).has_value());
        if (workers == 1) {
            reference = read_file(archive);
            continue;
        }
        EXPECT_EQ(read_file(archive), reference) << workers << " workers";
        ASSERT_TRUE(unarchive_files(archive_at(archive), dir / "out", k_no_bar).has_value());
        EXPECT_EQ(snapshot(dir / "out"), snapshot(dir / "data"));
        // The next round unpacks to the same place, and leftovers from this one could hide an
        // entry that it failed to write.
        fs::remove_all(dir / "out");
    }
}

TEST(ArchiveWriter, SystemTarArchivesUnpackWithOurs) {
    TempDir dir;
    make_tree(dir / "data");
    const fs::path archive = dir / "theirs.tar.lz4";
    // Archiving "." gives names that start with "./" and an entry for the root itself, forms that
    // the archives made from make_tree's list do not contain.
    ASSERT_EQ(run("tar --format=gnu -c -C " + quote(dir / "data") + " . | lz4 -q > " + quote(archive)).first, 0);
    // Neither "new" nor "target" exists yet, so unpacking has to create the missing parents as
    // well.
    const auto total = unarchive_files(archive_at(archive), dir / "new/target", k_no_bar);
    ASSERT_TRUE(total.has_value()) << errors::chain_text(total.error());
    // The total counts file contents, not headers or padding: 3 bytes for "14\n", 24576 for
    // base/1/1259, 0 for the empty file and 4 for "long", 24583 together.
    EXPECT_EQ(*total, 3u + 8192 * 3 + 4);
    EXPECT_EQ(snapshot(dir / "new/target"), snapshot(dir / "data"));
    // The size read from the archive has to match what unpacking reports, also for an archive that
    // another tar wrote.
    EXPECT_EQ(backup_size_from_archive(archive).value(), *total);
}

TEST(ArchiveWriter, AnEmptyArchiveHoldsOnlyTheEndMarker) {
    TempDir dir;
    fs::create_directories(dir / "data");
    const auto archive = write_archive(dir / "data", {}, dir.path(), "empty", k_no_bar);
    ASSERT_TRUE(archive.has_value());
    // The tar end marker is two zero blocks of 512 bytes, 1024 in all, and with no entries nothing
    // comes before it.
    EXPECT_EQ(run("lz4 -dc " + quote(*archive)).second, std::string(1024, '\0'));
    EXPECT_EQ(unarchive_files(archive_at(*archive), dir / "target", k_no_bar).value(), 0u);
    // The target is created on behalf of entries, so an archive without any leaves no directory
    // behind.
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(ArchiveWriter, EntriesOutsideTheRootAreRefused) {
    TempDir dir;
    write_file(dir / "elsewhere", "x");
    fs::create_directories(dir / "data");
    auto object = ArchiveObject::new_(dir / "data", dir.path(), "id");
    ASSERT_TRUE(object.has_value());
    // The file exists and can be read, so the refusal comes from its place outside the root and
    // not from a failed open.
    const auto appended = object->archive_file(dir / "elsewhere", k_no_bar);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().kind(), ErrorKind::CommonError);
}

TEST(ArchiveWriter, WorkersAppendingAtOnceNeverInterleaveEntries) {
    TempDir dir;
    constexpr int k_workers = 6;
    constexpr int k_files = 30;
    for (int w = 0; w < k_workers; ++w) {
        for (int f = 0; f < k_files; ++f) {
            // Letter and length tell the files apart: worker w writes 'a' + w, and file f has f *
            // 3001 + w bytes, from 0 up to 29 * 3001 + 5 = 87034. A block that lands in the wrong
            // entry therefore changes a snapshot.
            write_file(dir / "data" / std::to_string(w) / std::to_string(f),
                       std::string(static_cast<std::size_t>(f * 3001 + w), static_cast<char>('a' + w)));
        }
    }
    auto object = ArchiveObject::new_(dir / "data", dir.path(), "parallel");
    ASSERT_TRUE(object.has_value());
    std::vector<std::thread> workers;
    for (int w = 0; w < k_workers; ++w) {
        // The threads share one archive object, and w is captured by value because the loop goes
        // on changing it. Within a thread the directory is appended before its files; between
        // threads any order is allowed, as long as a header and its data stay together.
        workers.emplace_back([&, w] {
            const fs::path sub = dir / "data" / std::to_string(w);
            EXPECT_TRUE(object->archive_dir(sub).has_value());
            for (int f = 0; f < k_files; ++f) {
                EXPECT_TRUE(object->archive_file(sub / std::to_string(f), k_no_bar).has_value());
            }
        });
    }
    // The threads use the object by reference, so they have to be done before finish moves it
    // away.
    for (auto& t : workers) t.join();
    const fs::path archive = object->archive_path();
    ASSERT_TRUE(ArchiveObject::finish(std::move(*object)).has_value());
    ASSERT_TRUE(unarchive_files(archive_at(archive), dir / "out", k_no_bar).has_value());
    EXPECT_EQ(snapshot(dir / "out"), snapshot(dir / "data"));
}

TEST(ArchiveFileWrapper, YieldsExactlyTheLengthAtOpen) {
    TempDir dir;
    struct Case {
        const char* name;
        // Runs between opening the wrapper and reading from it, which stands for a server that
        // changes a file while it is being archived.
        void (*change)(const fs::path&);
        std::string expected;
    };
    // 1000 bytes is the length a tar header would have announced. Yielding more or fewer would
    // shift all the entries behind it, so growth is cut off and a loss is filled with zeros:
    // shrinking to 300 gives 300 'o' and 700 zero bytes.
    const std::string original(1000, 'o');
    const std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, original},
        {"grows", [](const fs::path& p) { write_file(p, std::string(1000, 'o') + "more"); }, original},
        {"shrinks", [](const fs::path& p) { fs::resize_file(p, 300); }, std::string(300, 'o') + std::string(700, '\0')},
        {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, std::string(1000, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "f";
        write_file(file, original);
        // The length is taken here, so the change has to come after this line for the cases to
        // differ from "unchanged".
        auto wrapper = ArchiveFileWrapper::new_(sys::open(file, O_RDONLY).value(), file);
        ASSERT_TRUE(wrapper.has_value());
        c.change(file);
        byte_stream::StringSink sink;
        ASSERT_TRUE(byte_stream::copy(*wrapper, sink).has_value());
        EXPECT_EQ(sink.data(), c.expected);
    }
}

TEST(ArchiveUtilities, ArchivePathReplacesTheExtension) {
    // What follows the last dot is replaced, so a segment and its .partial form share one archive
    // name. A leading dot does not begin an extension, which is why ".hidden" is kept whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"S1ABC", "S1ABC.tar.lz4"},
        {"000000010000000000000001", "000000010000000000000001.tar.lz4"},
        {"000000010000000000000001.partial", "000000010000000000000001.tar.lz4"},
        {"00000002.history", "00000002.tar.lz4"},
        {".hidden", ".hidden.tar.lz4"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(archive_path("/b", name), fs::path("/b") / expected) << name;
    }
}

TEST(ArchiveUtilities, CompressWalRoundTripsAndReplaces) {
    TempDir dir;
    const std::string segment_name = "000000010000000000000001";
    // The segment is 16 MiB of zeros with a single byte set, so it compresses quickly, yet data
    // that comes back shifted or blanked is noticed.
    std::string segment(16 * 1024 * 1024, '\0');
    segment[12345] = 'w';
    write_file(dir / "pg_wal" / segment_name, segment);
    write_file(dir / "pg_wal/00000002.history", "1\t0/3000000\tno recovery target specified\n");
    fs::create_directories(dir / "wal");
    // Leftover content under the final name has to be replaced, neither appended to nor taken as a
    // reason to refuse.
    write_file(dir / "wal" / (segment_name + ".tar.lz4"), "an older, broken archive");

    // The returned value is the uncompressed length of the source, 16 * 1024 * 1024 = 16777216,
    // not the size of the archive. The history file gives 41 in the same way.
    EXPECT_EQ(compress_wal(dir / "pg_wal" / segment_name, segment_name, dir / "wal").value(), 16777216u);
    EXPECT_EQ(compress_wal(dir / "pg_wal/00000002.history", "00000002.history", dir / "wal").value(), 41u);
    // The entry carries the bare name that was passed in and no directory part, so it unpacks
    // directly into whatever target is chosen.
    EXPECT_EQ(run("lz4 -dc " + quote(dir / "wal/00000002.tar.lz4") + " | tar -t").second, "00000002.history\n");

    const auto total =
        unarchive_files(archive_at(dir / "wal" / (segment_name + ".tar.lz4")), dir / "restore", k_no_bar);
    ASSERT_TRUE(total.has_value()) << errors::chain_text(total.error());
    EXPECT_EQ(*total, 16777216u);
    EXPECT_EQ(read_file(dir / "restore" / segment_name), segment);

    const auto missing = compress_wal(dir / "pg_wal/nothing", "nothing", dir / "wal");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::CommonError);
}

// A stream whose second entry has a damaged header, with `wanted` after it.
std::string stream_damaged_before(const std::string& wanted) {
    std::string stream = tar_of({{"first", tar::EntryType::Regular, "1"},
                                 {"second", tar::EntryType::Regular, "2"},
                                 {wanted, tar::EntryType::Regular, "3"}});
    // The first entry fills bytes 0 to 1023, a header and one data block, so this hits the fourth
    // byte of the second header and turns the 'o' of "second" into 'O'. The header's checksum no
    // longer fits, and a reader has to stop there although the wanted entry further on is intact.
    stream[1024 + 3] ^= 0x20;
    return stream;
}

TEST(ArchiveUtilities, DamagedArchivesAreErrorsNotPartialResults) {
    TempDir dir;
    const std::string whole = tar_of({{"a", tar::EntryType::Regular, std::string(100000, 'a')},
                                      {"b", tar::EntryType::Regular, std::string(70000, 'b')}});
    lz4_file(dir / "whole.tar.lz4", whole);
    EXPECT_EQ(backup_size_from_archive(dir / "whole.tar.lz4").value(), 170000u);

    const std::string bytes = read_file(dir / "whole.tar.lz4");
    // Half of the compressed bytes ends the frame before its data is complete.
    write_file(dir / "cut.tar.lz4", bytes.substr(0, bytes.size() / 2));
    // Zero padding after the end marker (as tar records have) puts the marker in an
    // earlier block; the missing end mark must still be noticed.
    const std::string padded = read_file(lz4_file(dir / "padded.tar.lz4", whole + std::string(300000, '\0')));
    // The frame carries no content checksum, so its last four bytes are the end mark. Dropping
    // them leaves all the tar data readable, including the tar end marker.
    write_file(dir / "no-end-mark.tar.lz4", padded.substr(0, padded.size() - 4));
    lz4_file(dir / "damaged.tar.lz4", stream_damaged_before("NXD_VERSION"));
    for (const char* name : {"cut.tar.lz4", "no-end-mark.tar.lz4", "damaged.tar.lz4"}) {
        SCOPED_TRACE(name);
        const auto size = backup_size_from_archive(dir / name);
        ASSERT_FALSE(size.has_value());
        EXPECT_EQ(size.error().kind(), ErrorKind::CommonError);
        // The name asked for is not in the cut and unmarked archives and lies behind the damage in
        // the third. The answer has to be the general error each time: "not found" would claim
        // that the archive had been read through to a proper end.
        const auto unpacked = unpack_specified_file(dir / name, "NXD_VERSION", dir.path());
        ASSERT_FALSE(unpacked.has_value());
        EXPECT_EQ(unpacked.error().kind(), ErrorKind::CommonError);
        // Files written before the damage was met may remain in the target; what matters is that
        // the call does not report success.
        const auto all = unarchive_files(archive_at(dir / name), dir / "t", k_no_bar);
        ASSERT_FALSE(all.has_value());
    }
}

TEST(ArchiveUtilities, UnpackSpecifiedFileMatchesComponents) {
    TempDir dir;
    // Two entries end in the same file name with different contents, so the content that comes out
    // shows which one was matched.
    lz4_file(dir / "a.tar.lz4", tar_of({{"base", tar::EntryType::Directory, "", "", 040700},
                                        {"base/NXD_VERSION", tar::EntryType::Regular, "14\n"},
                                        {"NXD_VERSION", tar::EntryType::Regular, "15\n"}}));
    fs::create_directories(dir / "dest");
    // Doubled and trailing slashes do not count when the paths are compared by component, and the
    // entry's own directory is created below the destination.
    ASSERT_TRUE(unpack_specified_file(dir / "a.tar.lz4", "base//NXD_VERSION/", dir / "dest").has_value());
    EXPECT_EQ(read_file(dir / "dest/base/NXD_VERSION"), "14\n");
    // A bare name matches the entry at the top and not base/NXD_VERSION, which comes earlier in
    // the archive.
    ASSERT_TRUE(unpack_specified_file(dir / "a.tar.lz4", "NXD_VERSION", dir / "dest").has_value());
    EXPECT_EQ(read_file(dir / "dest/NXD_VERSION"), "15\n");

    // A leading "." counts as a component of its own, so this does not match "NXD_VERSION". The
    // error repeats the path as it was asked for.
    const auto missing = unpack_specified_file(dir / "a.tar.lz4", "./NXD_VERSION", dir / "dest");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::FileNotFoundInArchive);
    EXPECT_EQ(missing.error().arg("archive_path"), (dir / "a.tar.lz4").string());
    EXPECT_EQ(missing.error().arg("file_path"), "./NXD_VERSION");
}

TEST(ArchivedBackupFile, AcceptsRegularFilesEndingInTarLz4) {
    TempDir dir;
    write_file(dir / "footar.lz4", "");
    write_file(dir / "tar.lz4", "");
    write_file(dir / "backup.TAR.LZ4", "");
    write_file(dir / "x.tar", "");
    fs::create_directories(dir / "d.tar.lz4");
    fs::create_symlink(dir / "footar.lz4", dir / "link.tar.lz4");
    // nullopt means accepted. The name has to end in "tar.lz4" in lower case, with no dot required
    // before it, so "footar.lz4" passes. The files are empty, so acceptance says nothing about
    // content. A link is judged by the file it leads to, and a directory or a missing path is
    // refused as not being a file even though its name fits.
    const std::vector<std::pair<std::string, std::optional<ArchiveFileRefusal>>> cases = {
        {"footar.lz4", std::nullopt},
        {"tar.lz4", std::nullopt},
        {"link.tar.lz4", std::nullopt},
        {"backup.TAR.LZ4", ArchiveFileRefusal::IsNotAnArchiveFile},
        {"x.tar", ArchiveFileRefusal::IsNotAnArchiveFile},
        {"d.tar.lz4", ArchiveFileRefusal::IsNotAFile},
        {"missing.tar.lz4", ArchiveFileRefusal::IsNotAFile},
    };
    for (const auto& [name, refusal] : cases) {
        SCOPED_TRACE(name);
        const auto checked = ArchivedBackupFile::check(dir / name);
        EXPECT_EQ(checked.has_value(), !refusal.has_value());
        // Only a refused check holds an error that can be read.
        if (refusal) {
            EXPECT_EQ(checked.error().reason, *refusal);
        }
    }
}

TEST(Unarchive, CountsSkipsAndReplacesAsEntriesSay) {
    TempDir dir;
    lz4_file(dir / "a.tar.lz4", tar_of({
                                    {"base", tar::EntryType::Directory, "", "", 040700},
                                    {"/base/1", tar::EntryType::Regular, "rooted"},
                                    {"../x", tar::EntryType::Regular, "climbs"},
                                    {"a/../../x", tar::EntryType::Regular, "climbs too"},
                                    {"pg_tblspc/16384", tar::EntryType::Symlink, "", "/somewhere", 0120777},
                                    {"pg_wal", tar::EntryType::Symlink, "", "/var/lib/wal", 0120777},
                                    {"deep/er/file", tar::EntryType::Regular, "no directory entries"},
                                    // A running server's process-id file, in a backup made before
                                    // such files were left out: a copy holding it would not start.
                                    {"postmaster.pid", tar::EntryType::Regular, "4242\n/srv/pgdata\n"},
                                    {"nxdmaster.pid", tar::EntryType::Regular, "4242\n"},
                                }));
    std::vector<fs::path> seen;
    const fs::path target = dir / "target";
    // The callback gets paths relative to the target. If one were absolute, joining it would
    // discard the target and the comparison with the expected list would fail, so "/base/1" has to
    // arrive here without its leading slash.
    const AfterEntry record = [&](const fs::path& relative) -> std::expected<void, Error> {
        seen.push_back(target / relative);
        return {};
    };
    // The second round unpacks over the first one's result: existing files and the pg_wal link
    // have to be replaced, and the outcome has to be the same.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        seen.clear();
        const auto total = unarchive_files(archive_at(dir / "a.tar.lz4"), target, k_no_bar, record);
        ASSERT_TRUE(total.has_value()) << errors::chain_text(total.error());
        // "rooted" has 6 bytes and "no directory entries" has 20. Skipped entries add nothing to
        // the total, and links carry no data.
        EXPECT_EQ(*total, 6u + 20u);
        EXPECT_EQ(read_file(target / "base/1"), "rooted");
        EXPECT_EQ(fs::read_symlink(target / "pg_wal"), "/var/lib/wal");
        // symlink_status looks at the link itself. A plain exists() would follow it to /somewhere
        // and report false even if the link had been created.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "pg_tblspc/16384")));
        // Both climbing names, "../x" and "a/../../x", would end up here, next to the target.
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_EQ(read_file(target / "deep/er/file"), "no directory entries");
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "postmaster.pid")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "nxdmaster.pid")));
        // The callback runs in archive order for entries that were written, and a skipped entry is
        // not reported.
        EXPECT_EQ(seen, (std::vector<fs::path>{target / "base", target / "base/1", target / "pg_wal",
                                               target / "deep/er/file"}));
    }
}

TEST(Unarchive, ReportsTheStreamLabelAndUnreadableSizes) {
    std::string stream = tar_of({{"f", tar::EntryType::Regular, "x"}});
    // The size field of a tar header starts at byte 124 and holds octal digits, which 'z' is not.
    std::memcpy(stream.data() + 124, "zzzzzzzzzzz", 11);
    std::uint64_t sum = 0;
    // The checksum is the sum of the header's 512 bytes, with its own field, bytes 148 to 155,
    // counted as spaces. It is computed again so that the header passes that check and the reader
    // gets as far as the bad size.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(stream[i]);
    // Six octal digits suffice, because 512 * 255 = 130560 is 0377000. With the terminating zero
    // this fills seven of the field's eight bytes.
    std::snprintf(stream.data() + 148, 8, "%06o", static_cast<unsigned>(sum));
    TempDir dir;
    byte_stream::SpanSource source{std::string_view(stream)};
    tar::TarReader reader(source);
    const auto total = unarchive_inner(reader, dir.path(), k_no_bar);
    ASSERT_FALSE(total.has_value());
    EXPECT_EQ(total.error().kind(), ErrorKind::ArchiveHeaderSizeError);
    // The reader works on memory and knows no archive path, so the error names a fixed label in
    // its place.
    EXPECT_EQ(total.error().arg("path"), tolmen::Tolmen::tolmen("from_stream"));
}

// Data whose every 4 KiB differs, so that a part written at the wrong offset shows.
std::string numbered(std::size_t length, char tag) {
    std::string data(length, tag);
    // A stamp takes 16 bytes: the tag, 14 digits and a terminating zero, such as "b00000000004096"
    // at offset 4096. The condition keeps it within the string, so data shorter than 16 bytes, the
    // empty string included, is left as plain tags.
    for (std::size_t at = 0; at + 16 <= length; at += 4096) {
        std::snprintf(data.data() + at, 16, "%c%014zu", tag, at);
    }
    return data;
}

// Writing the files on several workers must leave what one worker leaves, entry for
// entry in archive order: files larger than a part, an entry at a place that an
// earlier one is still being written to, a file where a directory goes next, a hard
// link to a large file just written.
TEST(Unarchive, SeveralWorkersLeaveWhatOneLeaves) {
    // Taken from the extractor, so that the sizes below stay on both sides of the part boundary if
    // the part size changes: exactly one part, one byte more, and three parts with 123 bytes left
    // over.
    constexpr std::size_t k_part = extract::ParallelExtractor::k_part;
    const auto regular = tar::EntryType::Regular;
    std::vector<TestEntry> entries = {
        {"base", tar::EntryType::Directory, "", "", 040750},
        {"base/1", tar::EntryType::Directory, "", "", 040700},
        {"base/1/big", regular, numbered(3 * k_part + 123, 'b'), "", 0100640},
        {"base/1/part", regular, numbered(k_part, 'p')},
        {"base/1/part+1", regular, numbered(k_part + 1, 'q')},
        {"base/1/empty", regular, ""},
        {"twice", regular, numbered(2 * k_part, 'x')},
        {"twice", regular, "small wins"},
        {"again", regular, "large wins"},
        {"again", regular, numbered(k_part + 7, 'y'), "", 0100444},
        {"was_a_file", regular, numbered(2 * k_part, 'w')},
        {"was_a_file/now", regular, "below"},
        {"hard", tar::EntryType::HardLink, "", "base/1/big"},
        {"link", tar::EntryType::Symlink, "", "/elsewhere", 0120777},
        {"link", regular, "replaces the link"},
    };
    // Sizes run from 0 to 299 * 97 = 29003 bytes, many small files for the workers to share. Their
    // directory has no entry of its own and has to be created on the way.
    for (int i = 0; i < 300; ++i) {
        entries.emplace_back("base/16384/" + std::to_string(i), regular,
                             numbered(static_cast<std::size_t>(i) * 97, 's'));
    }
    TempDir dir;
    const fs::path archive = lz4_file(dir / "a.tar.lz4", tar_of(entries));
    std::optional<std::map<std::string, std::string>> first;
    // One worker goes first and its tree becomes the reference. The contents are checked by hand
    // in that round alone, since the later trees have to equal it.
    for (const std::size_t workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        const fs::path target = dir / ("target" + std::to_string(workers));
        const auto total = unarchive_files(archive_at(archive), target, k_no_bar, {}, {}, workers);
        ASSERT_TRUE(total.has_value()) << errors::chain_text(total.error());
        const auto tree = snapshot(target);
        if (!first) {
            first = tree;
            EXPECT_EQ(read_file(target / "twice"), "small wins");
            EXPECT_EQ(read_file(target / "again"), numbered(k_part + 7, 'y'));
            EXPECT_EQ(read_file(target / "hard"), numbered(3 * k_part + 123, 'b'));
            EXPECT_EQ(read_file(target / "was_a_file/now"), "below");
            // The mask removes the file type bits and keeps the permissions.
            EXPECT_EQ(mode_of(target / "base") & 07777, 0750u);
            // Twelve distinct names from the table, as "twice", "again" and "link" appear two
            // times each, plus base/16384 make 13, and the loop adds 300 files.
            EXPECT_EQ(tree.size(), 13u + 300u);
        } else {
            EXPECT_EQ(tree, *first);
        }
    }

    // An archive cut inside a large file, and a small file (written by a worker) whose
    // place is a directory that holds something, fail on several workers as on one.
    const std::string bytes = read_file(archive);
    write_file(dir / "cut.tar.lz4", bytes.substr(0, bytes.size() / 8));
    for (const std::size_t workers : {1, 8}) {
        SCOPED_TRACE(workers);
        const auto cut = unarchive_files(archive_at(dir / "cut.tar.lz4"), dir / ("cut" + std::to_string(workers)),
                                         k_no_bar, {}, {}, workers);
        ASSERT_FALSE(cut.has_value());
        const fs::path occupied = dir / ("occupied" + std::to_string(workers));
        // The archive holds a regular file base/16384/5. Putting it here would mean deleting a
        // directory with content, so unpacking has to fail and leave "inside" as it was.
        write_file(occupied / "base/16384/5/inside", "kept");
        const auto refused = unarchive_files(archive_at(archive), occupied, k_no_bar, {}, {}, workers);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ErrorKind::UnpackingFailed);
        EXPECT_EQ(read_file(occupied / "base/16384/5/inside"), "kept");
    }
}

// Stands in for the SSH host: a local directory that receives what is sent.
class LocalRemote final : public dorvane::files::RemoteHost {
public:
    using CausePtr = errors::CausePtr;
    std::expected<std::uint64_t, CausePtr> send(const fs::path& local, const fs::path& remote, std::uint32_t mode,
                                                bool create_parent) override {
        // Recorded before the checks, so a send that is refused shows up in the list as well.
        sent.emplace_back(remote, mode);
        staged.push_back(local);
        // A request to create the parent is refused on purpose: unpacking has to make directories
        // from their own entries, and a file without one has to fail.
        if (create_parent || !fs::is_directory(remote.parent_path())) {
            return std::unexpected(errors::share(errors::TextError("no remote parent")));
        }
        fs::copy_file(local, remote, fs::copy_options::overwrite_existing);
        fs::permissions(remote, static_cast<fs::perms>(mode));
        return fs::file_size(remote);
    }
    std::expected<void, CausePtr> create_path(const fs::path& remote, std::uint32_t mode) override {
        // The mode is only recorded and not applied to the directory, so tests compare the list
        // and not the mode on disk.
        made.emplace_back(remote, mode);
        fs::create_directories(remote);
        return {};
    }
    // Claiming the target asks for these, on this host.
    std::expected<void, CausePtr> make_dir(const fs::path& remote, std::uint32_t mode) override {
        // Not added to `made`, so directories created while the target is claimed stay apart from
        // those that come from entries.
        fs::create_directory(remote);
        fs::permissions(remote, static_cast<fs::perms>(mode));
        return {};
    }
    std::expected<bool, CausePtr> check_dir(const fs::path& remote) override { return fs::is_directory(remote); }
    std::expected<std::optional<std::uint32_t>, CausePtr> entry_mode(const fs::path& remote) override {
        // A link is not followed, so a dangling one still counts as present. The answer tells
        // directories from everything else and uses fixed permissions, not the real ones.
        const auto status = fs::symlink_status(remote);
        if (!fs::exists(status)) {
            return std::nullopt;
        }
        return std::optional<std::uint32_t>(fs::is_directory(status) ? 040700 : 0100600);
    }
    std::expected<std::vector<dorvane::files::RemoteEntry>, CausePtr> list(const fs::path& remote, bool) override {
        std::vector<dorvane::files::RemoteEntry> entries;
        for (const auto& entry : fs::directory_iterator(remote)) {
            entries.push_back({entry.path().filename().string(), entry.is_directory()});
        }
        return entries;
    }
    // Unpacking asks nothing else of the host.
    std::expected<std::uint64_t, CausePtr> send_open(int, const fs::path&, const fs::path&, std::uint32_t) override {
        return unused();
    }
    std::expected<std::optional<std::uint64_t>, CausePtr> recv(const fs::path&, const fs::path&) override {
        return unused();
    }
    std::expected<bool, CausePtr> check_file(const fs::path&) override { return unused(); }
    std::expected<void, CausePtr> set_mode(const fs::path&, std::uint32_t) override { return unused(); }
    std::expected<void, CausePtr> symlink_force(const fs::path&, const fs::path&) override { return unused(); }
    std::expected<void, CausePtr> remove_file(const fs::path&) override { return unused(); }
    std::expected<void, CausePtr> remove_empty_dir(const fs::path&) override { return unused(); }
    std::expected<void, CausePtr> apply_incremental_file(const fs::path& remote) override {
        // The call is only noted and always succeeds, which is enough to check when and for which
        // paths it is made.
        applied.push_back(remote);
        return {};
    }
    std::expected<void, CausePtr> sync_written(const fs::path&) override { return unused(); }
    // std::unexpected converts to an expected of any value type with this error type, so one
    // helper serves methods with different results. The test is marked as failed even if the
    // caller swallows the error.
    static std::unexpected<CausePtr> unused() {
        ADD_FAILURE() << "unexpected call";
        return std::unexpected(errors::share(errors::TextError("unexpected call")));
    }
    std::vector<std::pair<fs::path, std::uint32_t>> sent;
    std::vector<std::pair<fs::path, std::uint32_t>> made;
    // Local paths that files were sent from, kept to check afterwards that the temporary directory
    // around them is gone.
    std::vector<fs::path> staged;
    std::vector<fs::path> applied;
};

// An archive unpacked into a remote target, as a remote restore unpacks it: `after`
// applies each entry as an increment, as an incremental backup's archive is.
std::expected<std::uint64_t, Error> unpack_remote(LocalRemote& host, const fs::path& archive, const fs::path& target) {
    auto claimed = dorvane::directory::remote_target::RemoteTarget::claim(host, target);
    EXPECT_TRUE(claimed.has_value());
    // The first star opens the expected, the second the pointer in it. Both lambdas below refer to
    // this object, so `claimed` has to live until unpacking has returned.
    auto& into = **claimed;
    // The unpacker is made when unarchive_files asks for it, not here.
    const OpenSink open_sink = [&] { return into.unpacker({}, archive, 1); };
    const AfterEntry after = [&](const fs::path& relative) -> std::expected<void, Error> {
        if (auto applied = into.apply_increment(relative); !applied) {
            // The cause is wrapped so that a failed apply is reported as an incremental restore
            // error and not as a fault of the archive.
            return std::unexpected(incremental_restore_error(errors::share(std::move(applied).error())));
        }
        return {};
    };
    return unarchive_files(archive_at(archive), k_no_bar, open_sink, after, 1);
}

TEST(Unarchive, RemoteTargetsGetFilesAndDirectoriesOnly) {
    TempDir dir;
    std::string stream = tar_of({
        {"base", tar::EntryType::Directory, "", "", 040750},
        {"base/f", tar::EntryType::Regular, "data", "", 0104755},
        {"pg_wal", tar::EntryType::Symlink, "", "/elsewhere", 0120777},
        {"base/odd", tar::EntryType::Regular, "m"},
    });
    // Make the mode field of base/odd unreadable.
    const std::size_t odd = 512 * 4;
    // The mode field starts at byte 100 of the header. The checksum is then computed again, as
    // otherwise the header would be rejected as damaged before its mode was looked at.
    std::memcpy(stream.data() + odd + 100, "bad!!!!", 7);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(stream[odd + i]);
    std::snprintf(stream.data() + odd + 148, 8, "%06o", static_cast<unsigned>(sum));
    lz4_file(dir / "a.tar.lz4", stream);

    LocalRemote remote;
    const fs::path target = dir / "remote";
    const auto total = unpack_remote(remote, dir / "a.tar.lz4", target);
    ASSERT_TRUE(total.has_value()) << errors::chain_text(total.error());
    // 4 bytes of "data" and 1 of "m"; the link adds nothing.
    EXPECT_EQ(*total, 5u);
    EXPECT_EQ(remote.made, (std::vector<std::pair<fs::path, std::uint32_t>>{{target / "base", 0750}}));
    // Only the permission bits are sent: 0104755 becomes 0755, without the type and set-user-ID
    // bits. A mode that cannot be read falls back to 0640 and does not fail the restore.
    EXPECT_EQ(remote.sent, (std::vector<std::pair<fs::path, std::uint32_t>>{{target / "base/f", 0755},
                                                                            {target / "base/odd", 0640}}));
    // Each entry is applied after it was sent (the remote host leaves all but
    // increments alone).
    EXPECT_EQ(remote.applied, (std::vector<fs::path>{target / "base", target / "base/f", target / "pg_wal",
                                                     target / "base/odd"}));
    // The link is not created on the remote side, although the callback still ran for it, as the
    // list above shows.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "pg_wal")));
    ASSERT_FALSE(remote.staged.empty());
    EXPECT_FALSE(fs::exists(remote.staged.front().parent_path().parent_path()));  // the temporary directory

    // Without the directory entry the remote parent is missing and the send fails.
    lz4_file(dir / "b.tar.lz4", tar_of({{"sub/f", tar::EntryType::Regular, "x"}}));
    const auto failed = unpack_remote(remote, dir / "b.tar.lz4", dir / "remote2");
    ASSERT_FALSE(failed.has_value());
    // Unpacking locally creates missing parents, while here the host's refusal comes back as a
    // remote restore error.
    EXPECT_EQ(failed.error().kind(), ErrorKind::RemoteRestoreError);
}

}  // namespace
