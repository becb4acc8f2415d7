// `backup-wal` and `restore-wal` as the server runs them: a real server archives its
// WAL through the program, plain and compressed, and every archived segment comes
// back byte for byte. Around that, what the commands must never do: replace a stored
// WAL file with something else, store a file outside the WAL directory, or touch any
// file but the destination when restoring.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/archive_file/archive_functions.hpp"
#include "locale.hpp"
#include "subcommands/backup/backup_wal.hpp"
#include "subcommands/restore/restore_wal.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::write_file;
namespace archive_functions = dorvane::files::archive_file::archive_functions;
using dorvane::subcommands::backup::backup_wal::BackupWalOpt;
using dorvane::subcommands::backup::backup_wal::StoreError;
using dorvane::subcommands::backup::backup_wal::StoreErrorKind;
using dorvane::subcommands::restore::restore_wal::RestoreWalOpt;
using dorvane::testing::TempDir;
using RestoreKind = dorvane::subcommands::restore::restore_wal::ErrorKind;
using BackupKind = dorvane::subcommands::backup::ErrorKind;

constexpr const char* k_segment = "000000010000000000000003";

// Something that looks like a segment of the smallest size: varied bytes, and a first
// page header stating `stated` (the length by default) as the segment size.
std::string segment_bytes(char seed, std::size_t size = 1024 * 1024, std::size_t stated = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    }
    const auto seg_size = static_cast<std::uint32_t>(stated == 0 ? size : stated);
    for (std::size_t i = 0; i < 4 && 32 + i < size; ++i) {
        bytes[32 + i] = static_cast<char>((seg_size >> (8 * i)) & 0xff);
    }
    return bytes;
}

// This host's name, as the staging directories carry it.
std::string host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}



// Every entry below a directory with its content (files), kind and inode, so that a
// file replaced by an identical copy still shows as changed.
struct Seen {
    std::string content;
    ino_t inode;
    std::int64_t mtime_ns;
    friend bool operator==(const Seen&, const Seen&) = default;
};
using Snapshot = std::map<std::string, Seen>;

Snapshot snapshot(const fs::path& dir) {
    Snapshot out;
    if (!fs::exists(dir)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct ::stat st {};
        ::lstat(entry.path().c_str(), &st);
        const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        out[fs::relative(entry.path(), dir).string()] =
            Seen{S_ISREG(st.st_mode) ? read_file(entry.path()) : std::string("<not a file>"), st.st_ino, mtime};
    }
    return out;
}

// The innermost link of an error chain that is a `StoreError`, by walking causes.
const StoreError* store_cause(const errors::Base& error) {
    for (const errors::Base* link = &error; link != nullptr; link = link->cause()) {
        if (const auto* found = dynamic_cast<const StoreError*>(link)) {
            return found;
        }
    }
    return nullptr;
}

class WalCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Another suite of this process may have registered the catalogs already.
        static const bool english = [] {
            ::setenv("LANG", "C", 1);
            ::unsetenv("LC_ALL");
            (void)dorvane::locale::setup_tolmen();
            return tolmen::Tolmen::tolmen("backup_error") == "Error while making backup";
        }();
        ASSERT_TRUE(english);
        fs::create_directories(pg_wal_);
    }

    [[nodiscard]] std::expected<void, dorvane::subcommands::backup::Error> backup(const fs::path& source,
                                                                                  const std::string& name,
                                                                                  bool compress) const {
        return BackupWalOpt{source, name, backups_, compress, std::nullopt}.backup_wal();
    }
    [[nodiscard]] std::expected<void, dorvane::subcommands::restore::restore_wal::Error> restore(
        const std::string& name, const fs::path& destination) const {
        return RestoreWalOpt{destination, wal_dir_ / name}.restore_wal();
    }

    TempDir tmp_;
    const fs::path backups_ = tmp_ / "backups";
    const fs::path wal_dir_ = backups_ / "wal";
    const fs::path pg_wal_ = tmp_ / "data" / "pg_wal";
};

TEST_F(WalCommandsTest, StoringTheSameContentAgainChangesNothing) {
    const fs::path source = tmp_ / k_segment;
    write_file(source, segment_bytes('a'));
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        ASSERT_TRUE(backup(source, k_segment, compress).has_value());
        const Snapshot stored = snapshot(wal_dir_);
        ASSERT_TRUE(backup(source, k_segment, compress).has_value());
        EXPECT_EQ(snapshot(wal_dir_), stored);

        // And the stored file is the WAL file, through the restore path.
        ASSERT_TRUE(restore(k_segment, pg_wal_ / "RECOVERYXLOG").has_value());
        EXPECT_EQ(read_file(pg_wal_ / "RECOVERYXLOG"), segment_bytes('a'));
        fs::remove(pg_wal_ / "RECOVERYXLOG");
    }
    // The compressed run found the same bytes in the plain copy and added nothing: one
    // file, no second form of it, no staging left behind.
    EXPECT_EQ(snapshot(wal_dir_).size(), 1u);
}

TEST_F(WalCommandsTest, OtherContentUnderAStoredNameIsRefusedAndTheStoredFileKept) {
    const fs::path first = tmp_ / "first";
    const fs::path other = tmp_ / "other";
    write_file(first, segment_bytes('a'));
    struct Case {
        const char* what;
        std::string stored_name;  // name the first file is stored under
        std::string name;         // name the second run stores
        std::string content;      // content of the second run
        bool compress;
        // The first file's form, when it is not that of the second run.
        std::optional<bool> stored_compress = std::nullopt;
    };
    const Case cases[] = {
        {"plain, one byte differs", k_segment, k_segment, segment_bytes('a').replace(100, 1, 1, '!'), false},
        {"plain, shorter", k_segment, k_segment, segment_bytes('a').substr(0, 8192), false},
        {"compressed, other bytes", k_segment, k_segment, segment_bytes('b'), true},
        {"compressed, longer", k_segment, k_segment, segment_bytes('a') + "x", true},
        {"compressed, entry named otherwise", std::string(k_segment) + ".partial", k_segment, segment_bytes('a'), true},
        {"compressed, history file", "00000002.history", "00000002.history", "2\t0/3000000\tno recovery target\n",
         true},
        // Either form is compared with the other one: the archive holds one file per name.
        {"plain beside an archive", k_segment, k_segment, segment_bytes('b'), false, true},
        {"archive beside a plain copy", k_segment, k_segment, segment_bytes('b'), true, false},
        {"archive beside a shorter plain copy", k_segment, k_segment, segment_bytes('a') + "x", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(wal_dir_);
        ASSERT_TRUE(backup(first, c.stored_name, c.stored_compress.value_or(c.compress)).has_value());
        const Snapshot before = snapshot(wal_dir_);
        write_file(other, c.content);

        const auto refused = backup(other, c.name, c.compress);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), BackupKind::CommonError);
        const StoreError* why = store_cause(refused.error());
        ASSERT_NE(why, nullptr) << errors::chain_text(refused.error());
        EXPECT_EQ(why->kind(), StoreErrorKind::StoredWithOtherContent);
        EXPECT_EQ(why->key(), "wal_stored_with_other_content");
        EXPECT_EQ(why->arg("name"), c.name);
        // Both files are named: the stored one and the one refused.
        EXPECT_EQ(why->arg("source"), other.string());
        const fs::path stored = c.stored_compress.value_or(c.compress)
                                    ? archive_functions::archive_path(wal_dir_, c.stored_name)
                                    : wal_dir_ / c.stored_name;
        if (c.stored_name == c.name) {
            EXPECT_EQ(why->arg("path"), stored.string());
        }
        EXPECT_EQ(snapshot(wal_dir_), before);
    }
}

// The same bytes stored in the other form are success, and nothing is added: a plain
// copy and an archive of one name never both exist after a run.
TEST_F(WalCommandsTest, SameBytesInTheOtherFormAreKept) {
    const fs::path source = tmp_ / k_segment;
    write_file(source, segment_bytes('a'));
    for (const bool first_compressed : {false, true}) {
        SCOPED_TRACE(first_compressed ? "archive first" : "plain first");
        fs::remove_all(wal_dir_);
        ASSERT_TRUE(backup(source, k_segment, first_compressed).has_value());
        const Snapshot before = snapshot(wal_dir_);
        ASSERT_TRUE(backup(source, k_segment, !first_compressed).has_value());
        EXPECT_EQ(snapshot(wal_dir_), before);
        ASSERT_TRUE(restore(k_segment, pg_wal_ / "RECOVERYXLOG").has_value());
        EXPECT_EQ(read_file(pg_wal_ / "RECOVERYXLOG"), segment_bytes('a'));
        fs::remove(pg_wal_ / "RECOVERYXLOG");
    }
}

TEST_F(WalCommandsTest, NamesThatAreNoSingleFileNameAreRefusedBeforeAnythingIsWritten) {
    const fs::path source = tmp_ / k_segment;
    write_file(source, segment_bytes('a'));
    for (const std::string name : {"", ".", "..", "a/b", "/etc/passwd", "../catalog.json", "x/", "./x"}) {
        for (const bool compress : {false, true}) {
            SCOPED_TRACE(name + (compress ? " compressed" : " plain"));
            const auto refused = backup(source, name, compress);
            ASSERT_FALSE(refused.has_value());
            const StoreError* why = store_cause(refused.error());
            ASSERT_NE(why, nullptr) << errors::chain_text(refused.error());
            EXPECT_EQ(why->kind(), StoreErrorKind::InvalidWalFileName);
            EXPECT_EQ(why->arg("name"), name);
            EXPECT_FALSE(fs::exists(backups_));
        }
    }
}

TEST_F(WalCommandsTest, RestoringAMissingFileFailsAndTouchesNothing) {
    write_file(pg_wal_ / k_segment, "the server's own segment");
    write_file(pg_wal_ / "RECOVERYXLOG", "left from before");
    fs::create_directories(wal_dir_);
    const Snapshot before = snapshot(pg_wal_);

    const auto missing = restore(k_segment, pg_wal_ / "RECOVERYXLOG");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), RestoreKind::NotInArchive);
    EXPECT_EQ(snapshot(pg_wal_), before);

    // Through the binary, as the server runs it for every file it looks for (its log
    // is a file): status 1 and one plain line naming the file, nothing else, at info
    // level: the server asks for files that were never made as a matter of course.
    for (const std::string& name : {std::string(k_segment), std::string("00000002.history")}) {
        const std::string source = (wal_dir_ / name).string();
        const auto run = dorvane::testing::run_command(
            {DORVANE_BINARY, "restore-wal", "-p", (pg_wal_ / "RECOVERYXLOG").string(), "-f", source}, {{"LANG", "C"}});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.out.empty());
        EXPECT_TRUE(run.err.starts_with("[")) << run.err;
        EXPECT_TRUE(run.err.ends_with("][INFO] The WAL archive holds no file \"" + source + "\"\n")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(snapshot(pg_wal_), before);
    }

    // A WAL directory that is not there is a wrong setting: the whole chain.
    const auto run = dorvane::testing::run_command({DORVANE_BINARY, "restore-wal", "-p",
                                                    (pg_wal_ / "RECOVERYXLOG").string(), "-f",
                                                    (tmp_ / "no-wal" / k_segment).string()},
                                                   {{"LANG", "C"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("][ERROR] Error while restoring a WAL file"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

TEST_F(WalCommandsTest, RestoreWritesOnlyTheDestination) {
    const fs::path source = tmp_ / k_segment;
    write_file(source, segment_bytes('a'));
    ASSERT_TRUE(backup(source, k_segment, true).has_value());
    // The server's own copy of the segment and another file stay as they are.
    write_file(pg_wal_ / k_segment, "the server's own segment");
    write_file(pg_wal_ / "000000010000000000000004", "next");
    Snapshot expected = snapshot(pg_wal_);

    ASSERT_TRUE(restore(k_segment, pg_wal_ / "RECOVERYXLOG").has_value());
    Snapshot after = snapshot(pg_wal_);
    ASSERT_TRUE(after.contains("RECOVERYXLOG"));
    EXPECT_EQ(after["RECOVERYXLOG"].content, segment_bytes('a'));
    after.erase("RECOVERYXLOG");
    EXPECT_EQ(after, expected);

    // An archive whose one entry has another name: nothing usable, nothing left behind.
    fs::remove_all(wal_dir_);
    ASSERT_TRUE(backup(source, std::string(k_segment) + ".partial", true).has_value());
    expected = snapshot(pg_wal_);
    const auto renamed = restore(k_segment, pg_wal_ / "RECOVERYXLOG");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_NE(errors::chain_text(renamed.error()).find("Unable to rename WAL file"), std::string::npos)
        << errors::chain_text(renamed.error());
    EXPECT_EQ(snapshot(pg_wal_), expected);
}

TEST_F(WalCommandsTest, ArchiveWinsOverAPlainCopyAndAMissingDirectoryIsMade) {
    const fs::path source = tmp_ / "00000002.history";
    write_file(source, "1\t0/3000000\tno recovery target\n");
    ASSERT_TRUE(backup(source, "00000002.history", true).has_value());
    write_file(wal_dir_ / "00000002.history", "a stale plain copy");
    const fs::path destination = tmp_ / "new" / "pg_wal" / "RECOVERYHISTORY";

    ASSERT_TRUE(restore("00000002.history", destination).has_value());
    EXPECT_EQ(read_file(destination), "1\t0/3000000\tno recovery target\n");
    EXPECT_EQ(fs::status(destination.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(snapshot(destination.parent_path()).size(), 1u);
}

// Asked for by its archive's name, a WAL file comes out of the archive as the server
// would get it; the compressed bytes are never handed over as WAL.
TEST_F(WalCommandsTest, AnArchiveAskedForByItsOwnNameHandsOverTheWalFileItHolds) {
    const std::string history_text = "1\t0/3000000\tno recovery target\n";
    write_file(tmp_ / k_segment, segment_bytes('s'));
    write_file(tmp_ / "00000002.history", history_text);
    ASSERT_TRUE(backup(tmp_ / k_segment, k_segment, true).has_value());
    ASSERT_TRUE(backup(tmp_ / "00000002.history", "00000002.history", true).has_value());
    // Compressed archives under names that hold no WAL file this program knows.
    fs::copy_file(wal_dir_ / (std::string(k_segment) + ".tar.lz4"), wal_dir_ / "base.tar.lz4");
    fs::copy_file(wal_dir_ / (std::string(k_segment) + ".tar.lz4"), wal_dir_ / "00000001000000000000000.tar.lz4");

    struct Case {
        std::string asked;
        std::optional<std::string> handed_over;
        std::string error;  // a part of the error chain when nothing is handed over
    };
    const std::vector<Case> cases{
        {std::string(k_segment) + ".tar.lz4", segment_bytes('s'), ""},
        {"00000002.tar.lz4", history_text, ""},
        {"000000010000000000000009.tar.lz4", std::nullopt, "is not a file"},  // never archived
        {"base.tar.lz4", std::nullopt, "is a compressed archive that holds no segment or history file"},
        {"00000001000000000000000.tar.lz4", std::nullopt, "is a compressed archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const fs::path destination = pg_wal_ / "RECOVERYXLOG";
        fs::remove(destination);
        const Snapshot archive = snapshot(wal_dir_);
        const auto restored = restore(c.asked, destination);
        EXPECT_EQ(snapshot(wal_dir_), archive);
        if (c.handed_over) {
            ASSERT_TRUE(restored.has_value()) << errors::chain_text(restored.error());
            EXPECT_EQ(read_file(destination), *c.handed_over);
            EXPECT_EQ(snapshot(pg_wal_).size(), 1u);
        } else {
            ASSERT_FALSE(restored.has_value());
            EXPECT_NE(errors::chain_text(restored.error()).find(c.error), std::string::npos)
                << errors::chain_text(restored.error());
            EXPECT_TRUE(snapshot(pg_wal_).empty());
        }
    }
}

TEST_F(WalCommandsTest, DamagedArchivesAreErrorsNeverPartialFiles) {
    const fs::path source = tmp_ / k_segment;
    write_file(source, segment_bytes('a', 256 * 1024));
    ASSERT_TRUE(backup(source, k_segment, true).has_value());
    const fs::path archive = wal_dir_ / (std::string(k_segment) + ".tar.lz4");
    const std::string whole = read_file(archive);
    ASSERT_GT(whole.size(), 2048u);

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string bad_magic = whole;
    bad_magic[0] = static_cast<char>(bad_magic[0] ^ 0x01);
    const Case cases[] = {
        {"cut inside the first block", whole.substr(0, 100)},
        {"cut in the middle", whole.substr(0, whole.size() / 2)},
        {"cut before the end mark", whole.substr(0, whole.size() - 4)},
        {"bad frame magic", bad_magic},
        {"empty file", ""},
    };
    write_file(pg_wal_ / k_segment, "the server's own segment");
    const Snapshot before = snapshot(pg_wal_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(archive, c.bytes);
        const auto failed = restore(k_segment, pg_wal_ / "RECOVERYXLOG");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), RestoreKind::UnarchiveWalError);
        EXPECT_EQ(failed.error().key(), "unarchive_wal_error");
        EXPECT_EQ(snapshot(pg_wal_), before);

        // Storing the segment again does not replace the damaged archive either: it
        // is reported, and left for someone to look at.
        const auto stored = backup(source, k_segment, true);
        ASSERT_FALSE(stored.has_value());
        const StoreError* why = store_cause(stored.error());
        ASSERT_NE(why, nullptr) << errors::chain_text(stored.error());
        EXPECT_EQ(why->kind(), StoreErrorKind::StoredWithOtherContent);
        EXPECT_EQ(read_file(archive), c.bytes);
    }
}

// The server's WAL archiving through the program, plain (false) and compressed (true).
class ServerArchivingTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServerArchivingTest, EveryArchivedSegmentIsRestoredByteForByte) {
    const bool compress = GetParam();
    TempDir tmp;
    auto server = dorvane::testing::TestServer::create(
        {.data_checksums = false, .wal_segment_size_mb = 1, .extra_conf = {"wal_keep_size = '256MB'"}, .start = false});
    // The backups directory lies where the server's own user can reach it.
    const fs::path backups = server.root() / "backups";
    fs::create_directories(backups);
    dorvane::testing::chown_to_postgres(backups);
    const fs::path bin = dorvane::testing::dorvane_binary_for_postgres();
    const std::string command =
        bin.string() + " backup-wal -p %p -f %f -B " + backups.string() + (compress ? " -c" : "");
    server.append_conf({"archive_mode = on", "archive_command = '" + command + "'"});
    server.start();

    const fs::path wal_dir = backups / "wal";
    const auto stored_path = [&](const std::string& name) {
        return compress ? archive_functions::archive_path(wal_dir, name) : wal_dir / name;
    };
    server.psql("create table t (id int, payload text)");
    std::string last;
    for (int round = 0; round < 4; ++round) {
        server.psql("insert into t select g, repeat(md5(g::text), 8) from generate_series(1, 2000) g");
        last = server.psql("select pg_walfile_name(pg_switch_wal())");
        ASSERT_EQ(last.size(), 24u) << last;
        // Segments are archived in order, so the last one stored means all are.
        ASSERT_TRUE(dorvane::testing::wait_until([&] { return fs::exists(stored_path(last)); })) << server.log_text();
    }
    EXPECT_EQ(server.psql("select failed_count from pg_stat_archiver"), "0") << server.log_text();

    // Every stored file is a segment (the staging directories are gone).
    std::vector<std::string> archived;
    const std::string suffix = ".tar.lz4";
    for (const auto& entry : fs::directory_iterator(wal_dir)) {
        ASSERT_TRUE(entry.is_regular_file()) << entry.path();
        std::string name = entry.path().filename().string();
        if (compress) {
            ASSERT_TRUE(name.ends_with(suffix)) << name;
            name.resize(name.size() - suffix.size());
        }
        ASSERT_EQ(name.size(), 24u) << name;
        archived.push_back(name);
    }
    ASSERT_GE(archived.size(), 4u);

    const fs::path restored_dir = tmp / "restored" / "pg_wal";
    fs::create_directories(restored_dir);
    for (const std::string& name : archived) {
        SCOPED_TRACE(name);
        const fs::path destination = restored_dir / "RECOVERYXLOG";
        const auto run = dorvane::testing::run_command(
            {DORVANE_BINARY, "restore-wal", "-p", destination.string(), "-f", (wal_dir / name).string()},
            {{"LANG", "C"}});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.out.empty());
        EXPECT_TRUE(run.err.empty()) << run.err;
        const std::string restored = read_file(destination);
        EXPECT_EQ(restored.size(), 1024u * 1024);

        std::string expected;
        if (fs::exists(server.data_dir() / "pg_wal" / name)) {
            expected = read_file(server.data_dir() / "pg_wal" / name);
        } else {
            TempDir unpacked;
            ASSERT_TRUE(archive_functions::unpack_specified_file(stored_path(name), name, unpacked.path()).has_value());
            expected = read_file(unpacked / name);
        }
        EXPECT_TRUE(restored == expected) << "restored segment differs from the server's";
        if (!compress) {
            EXPECT_TRUE(read_file(wal_dir / name) == expected);
        }
        fs::remove(destination);
    }
    EXPECT_EQ(snapshot(restored_dir).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, ServerArchivingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

TEST_F(WalCommandsTest, OnlyAWholeRegularSegmentIsHandedToTheServer) {
    const fs::path destination = pg_wal_ / "RECOVERYXLOG";
    const fs::path outside = tmp_ / "outside";
    write_file(outside, segment_bytes('o'));

    struct Case {
        const char* what;
        std::function<void()> store;
        RestoreKind kind;
    };
    const fs::path stored = wal_dir_ / k_segment;
    const fs::path short_source = tmp_ / "short" / k_segment;
    write_file(short_source, segment_bytes('s', 512 * 1024, 1024 * 1024));
    const Case cases[] = {
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, stored); }, RestoreKind::FileError},
        {"a directory", [&] { fs::create_directories(stored / "x"); }, RestoreKind::FileError},
        {"a short plain segment", [&] { write_file(stored, segment_bytes('s', 512 * 1024, 1024 * 1024)); },
         RestoreKind::WalSegmentSizeMismatch},
        {"a short compressed segment", [&] { ASSERT_TRUE(backup(short_source, k_segment, true).has_value()); },
         RestoreKind::WalSegmentSizeMismatch},
        {"a segment without a valid size in its header",
         [&] { write_file(stored, segment_bytes('s', 1024 * 1024, 12345)); }, RestoreKind::WalSegmentSizeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(wal_dir_);
        fs::create_directories(wal_dir_);
        c.store();
        const auto refused = restore(k_segment, destination);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), c.kind) << errors::chain_text(refused.error());
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
        EXPECT_EQ(snapshot(pg_wal_).size(), 0u) << "no staging directory stays";
    }
    EXPECT_EQ(read_file(outside), segment_bytes('o'));

    // A whole segment, plain or compressed, arrives with mode 0600 whatever the stored
    // file's mode.
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        fs::remove_all(wal_dir_);
        fs::remove(destination);
        const fs::path source = tmp_ / "whole" / k_segment;
        write_file(source, segment_bytes('w'));
        fs::permissions(source, fs::perms(0644));
        ASSERT_TRUE(backup(source, k_segment, compress).has_value());
        if (!compress) {
            fs::permissions(stored, fs::perms(0644));
        }
        ASSERT_TRUE(restore(k_segment, destination).has_value());
        EXPECT_EQ(read_file(destination), segment_bytes('w'));
        EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms(0600));
    }
}

TEST_F(WalCommandsTest, StagingLeftByAKilledRunIsRemovedByTheNext) {
    const std::string host = host_name();
    const std::string dead = ".dorvane-wal-" + std::to_string(dorvane::testing::dead_pid()) + "-" + host + "-AbC123";
    const std::string live = ".dorvane-wal-" + std::to_string(::getpid()) + "-" + host + "-AbC123";
    const std::string elsewhere = ".dorvane-wal-" + std::to_string(dorvane::testing::dead_pid()) + "-" + host + "x-AbC123";
    const fs::path source = tmp_ / k_segment;
    write_file(source, segment_bytes('a'));

    // backup-wal stages in the WAL directory, restore-wal beside the destination.
    for (const fs::path& dir : {wal_dir_, pg_wal_}) {
        SCOPED_TRACE(dir.string());
        for (const std::string& name : {dead, live, elsewhere}) {
            write_file(dir / name / k_segment, "half a segment");
        }
        if (dir == wal_dir_) {
            ASSERT_TRUE(backup(source, k_segment, false).has_value());
        } else {
            ASSERT_TRUE(restore(k_segment, pg_wal_ / "RECOVERYXLOG").has_value());
        }
        EXPECT_FALSE(fs::exists(dir / dead)) << "left by a process that no longer runs";
        EXPECT_TRUE(fs::exists(dir / live / k_segment)) << "a running writer's";
        EXPECT_TRUE(fs::exists(dir / elsewhere / k_segment)) << "another host's";
    }
}

}  // namespace
