// `backup-wal` and `restore-wal` as the server runs them: a real server archives its
// WAL through the program, plain and compressed, and every archived segment comes
// back byte for byte. Around that, what the commands must never do: replace a stored
// WAL file with something else, store a file outside the WAL directory, or touch any
// file but the destination when restoring.
#include <gtest/gtest.h>
#include <fmt/format.h>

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
#include "files/wal_file/wal_archive.hpp"
#include "locale.hpp"
#include "subcommands/backup/backup_wal.hpp"
#include "subcommands/restore/restore_wal.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/restored_cluster.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wal_segment.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::write_file;
namespace archive_functions = dorvane::files::archive_file::archive_functions;
namespace wal_archive = dorvane::files::wal_file::wal_archive;
using dorvane::subcommands::backup::backup_wal::BackupWalOpt;
using dorvane::subcommands::backup::backup_wal::StoreError;
using dorvane::subcommands::backup::backup_wal::StoreErrorKind;
using dorvane::subcommands::restore::restore_wal::RestoreWalOpt;
using dorvane::testing::TempDir;
using RestoreKind = dorvane::subcommands::restore::restore_wal::ErrorKind;
using BackupKind = dorvane::subcommands::backup::ErrorKind;

constexpr const char* k_segment = "000000010000000000000003";

// A made-up segment of the smallest size named `k_segment` by its page header, which
// states `stated` (the length by default) as the segment size.
std::string segment_bytes(char seed, std::size_t size = 1024 * 1024, std::size_t stated = 0) {
    return dorvane::testing::fake_segment(k_segment, seed, {.size = size, .stated = stated});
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
                                    ? wal_dir_ / wal_archive::archive_name(c.stored_name)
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

    // An archive an earlier version named after the segment for its partial file: it
    // is no copy of the segment, and nothing is left behind.
    fs::remove_all(wal_dir_);
    fs::create_directories(wal_dir_);
    ASSERT_TRUE(archive_functions::compress_wal(source, std::string(k_segment) + ".partial", wal_dir_).has_value());
    ASSERT_TRUE(fs::exists(wal_dir_ / (std::string(k_segment) + ".tar.lz4")));
    expected = snapshot(pg_wal_);
    const auto renamed = restore(k_segment, pg_wal_ / "RECOVERYXLOG");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().kind(), RestoreKind::NotInArchive) << errors::chain_text(renamed.error());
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
        {"00000002.history.tar.lz4", history_text, ""},
        {"00000002.tar.lz4", history_text, ""},  // the name an earlier version gave it
        {"000000010000000000000009.tar.lz4", std::nullopt, "holds no file"},  // never archived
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
    write_file(source, segment_bytes('a'));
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

// A partial segment and the segment of the same name are two files, plain and
// compressed, whichever comes first; so are a history and a backup history file.
// Each comes back as exactly what was stored, and a segment is never answered with
// its partial file.
TEST_F(WalCommandsTest, EveryFileIsStoredAsItself) {
    const std::string partial = std::string(k_segment) + ".partial";
    const std::string history = "00000002.history";
    const std::string backup_history = std::string(k_segment) + ".00000028.backup";
    const std::map<std::string, std::string> contents{
        {k_segment, segment_bytes('f')},
        {partial, dorvane::testing::fake_segment(partial, 'p')},
        {history, "1\t0/3000000\tno recovery target\n"},
        {backup_history, "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n"},
    };
    struct Case {
        const char* what;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"partial first", {partial, k_segment, history, backup_history}},
        {"segment first", {backup_history, k_segment, history, partial}},
    };
    for (const bool compress : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (compress ? ", compressed" : ", plain"));
            fs::remove_all(wal_dir_);
            for (const std::string& name : c.order) {
                write_file(tmp_ / "source" / name, contents.at(name));
                const auto stored = backup(tmp_ / "source" / name, name, compress);
                ASSERT_TRUE(stored.has_value()) << name << ": " << errors::chain_text(stored.error());
            }
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(wal_dir_)) {
                names.push_back(entry.path().filename().string());
            }
            std::sort(names.begin(), names.end());
            std::vector<std::string> expected;
            for (const auto& [name, content] : contents) {
                expected.push_back(compress ? wal_archive::archive_name(name) : name);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
            for (const auto& [name, content] : contents) {
                const fs::path destination = pg_wal_ / "RECOVERYXLOG";
                const auto restored = restore(name, destination);
                ASSERT_TRUE(restored.has_value()) << name << ": " << errors::chain_text(restored.error());
                EXPECT_TRUE(read_file(destination) == content) << name;
                fs::remove(destination);
            }
        }
    }
}

// Archives an earlier version wrote, named after the file with its extension
// replaced, are read by their entry; the segment whose archive name an old partial
// file's archive holds is stored all the same, the partial one moved to its own name.
TEST_F(WalCommandsTest, ArchivesOfTheFormerNamingAreStillRead) {
    const std::string partial = std::string(k_segment) + ".partial";
    const std::string history = "00000002.history";
    const std::string backup_history = std::string(k_segment) + ".00000028.backup";
    const std::map<std::string, std::string> contents{
        {partial, dorvane::testing::fake_segment(partial, 'p')},
        {history, "1\t0/3000000\tno recovery target\n"},
        {backup_history, "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n"},
    };
    fs::create_directories(wal_dir_);
    for (const auto& [name, content] : contents) {
        write_file(tmp_ / "source" / name, content);
        ASSERT_TRUE(archive_functions::compress_wal(tmp_ / "source" / name, name, wal_dir_).has_value());
    }
    const std::string former_partial = std::string(k_segment) + ".tar.lz4";
    ASSERT_TRUE(fs::exists(wal_dir_ / former_partial));
    ASSERT_TRUE(fs::exists(wal_dir_ / "00000002.tar.lz4"));
    ASSERT_TRUE(fs::exists(wal_dir_ / (std::string(k_segment) + ".00000028.tar.lz4")));
    const fs::path destination = pg_wal_ / "RECOVERYXLOG";
    const auto restores_all = [&] {
        for (const auto& [name, content] : contents) {
            fs::remove(destination);
            const auto restored = restore(name, destination);
            ASSERT_TRUE(restored.has_value()) << name << ": " << errors::chain_text(restored.error());
            EXPECT_TRUE(read_file(destination) == content) << name;
        }
    };
    restores_all();
    fs::remove(destination);
    const auto segment_asked = restore(k_segment, destination);
    ASSERT_FALSE(segment_asked.has_value());
    EXPECT_EQ(segment_asked.error().kind(), RestoreKind::NotInArchive);
    EXPECT_FALSE(fs::exists(destination));

    // Stored again as they are: found where they stand, nothing added.
    const Snapshot before = snapshot(wal_dir_);
    for (const auto& [name, content] : contents) {
        for (const bool compress : {false, true}) {
            const auto stored = backup(tmp_ / "source" / name, name, compress);
            ASSERT_TRUE(stored.has_value()) << name << ": " << errors::chain_text(stored.error());
        }
    }
    EXPECT_EQ(snapshot(wal_dir_), before);
    // With other bytes: refused, naming the archive that holds the file.
    write_file(tmp_ / "other.history", "1\t0/4000000\tno recovery target\n");
    const auto refused = backup(tmp_ / "other.history", history, true);
    ASSERT_FALSE(refused.has_value());
    const StoreError* why = store_cause(refused.error());
    ASSERT_NE(why, nullptr) << errors::chain_text(refused.error());
    EXPECT_EQ(why->kind(), StoreErrorKind::StoredWithOtherContent);
    EXPECT_EQ(why->arg("path"), (wal_dir_ / "00000002.tar.lz4").string());

    // The segment takes its archive's name; the partial file keeps its bytes under its own.
    const ino_t partial_inode = before.at(former_partial).inode;
    write_file(tmp_ / "source" / k_segment, segment_bytes('f'));
    const auto segment_stored = backup(tmp_ / "source" / k_segment, k_segment, true);
    ASSERT_TRUE(segment_stored.has_value()) << errors::chain_text(segment_stored.error());
    const Snapshot after = snapshot(wal_dir_);
    ASSERT_TRUE(after.contains(wal_archive::archive_name(partial)));
    EXPECT_EQ(after.at(wal_archive::archive_name(partial)).inode, partial_inode);
    restores_all();
    fs::remove(destination);
    ASSERT_TRUE(restore(k_segment, destination).has_value());
    EXPECT_TRUE(read_file(destination) == segment_bytes('f'));
}

// A file that is not what it is to be stored as is refused, in either form, naming
// it and what it is, and nothing is written. The archive holds segment 2 of the test
// system already.
TEST_F(WalCommandsTest, FilesThatAreNotWhatTheyAreStoredAsAreRefused) {
    using dorvane::testing::fake_segment;
    const std::string before_name = "000000010000000000000002";
    write_file(tmp_ / before_name, fake_segment(before_name, 'b'));
    ASSERT_TRUE(backup(tmp_ / before_name, before_name, true).has_value());
    const std::string next_timeline = "000000020000000000000003";
    struct Case {
        const char* what;
        std::string name;
        std::string content;
        StoreErrorKind kind;
        std::string key;
        std::map<std::string, std::string> args = {};
        // A history of timeline 2 in the archive first.
        std::optional<std::string> history = std::nullopt;
    };
    const Case cases[] = {
        {"another cluster's segment", k_segment,
         fake_segment(k_segment, 'a', {.system = dorvane::testing::k_test_system + 1}),
         StoreErrorKind::SegmentOfOtherSystem, "wal_segment_of_other_system",
         {{"system", std::to_string(dorvane::testing::k_test_system + 1)},
          {"archive_system", std::to_string(dorvane::testing::k_test_system)},
          {"witness", (wal_dir_ / (before_name + ".tar.lz4")).string()}}},
        {"another segment number", k_segment, fake_segment("000000010000000000000004", 'a'),
         StoreErrorKind::SegmentOfOtherName, "wal_segment_of_other_name",
         {{"header_name", "000000010000000000000004"}}},
        {"a newer timeline in the header", k_segment, fake_segment(k_segment, 'a', {.timeline = 2}),
         StoreErrorKind::SegmentOfOtherName, "wal_segment_of_other_name", {{"header_name", next_timeline}}},
        {"an older timeline, no history of the newer one", next_timeline,
         fake_segment(next_timeline, 'a', {.timeline = 1}), StoreErrorKind::TimelineHistoryMissing,
         "wal_segment_history_missing", {{"history", "00000002.history"}, {"header_timeline", "1"}}},
        {"an older timeline the history ended before", next_timeline,
         fake_segment(next_timeline, 'a', {.timeline = 1}), StoreErrorKind::SegmentOfOtherName,
         "wal_segment_of_other_name", {{"header_name", k_segment}}, "1\t0/200000\tno recovery target\n"},
        {"a partial segment of another number", k_segment + std::string(".partial"),
         fake_segment("000000010000000000000005", 'a'), StoreErrorKind::SegmentOfOtherName,
         "wal_segment_of_other_name", {{"header_name", "000000010000000000000005"}}},
        {"no page header", k_segment, std::string(1024 * 1024, 'x'), StoreErrorKind::NotAWalSegment,
         "wal_segment_without_header"},
        {"shorter than its header's segments", k_segment,
         fake_segment(k_segment, 'a', {.size = 1024 * 1024, .stated = 2 * 1024 * 1024}),
         StoreErrorKind::NotAWalSegment, "wal_segment_size_differs",
         {{"size", "1048576"}, {"segment_size", "2097152"}}},
        {"not a WAL file name", "000000010000000000000003.tmp", segment_bytes('a'),
         StoreErrorKind::UnknownWalFileName, "wal_file_name_unknown"},
        {"lower-case digits", "00000001000000000000000a", segment_bytes('a'), StoreErrorKind::UnknownWalFileName,
         "wal_file_name_unknown"},
        {"a history file of no timeline", "0000002.history", "1\t0/3000000\n", StoreErrorKind::UnknownWalFileName,
         "wal_file_name_unknown"},
    };
    for (const Case& c : cases) {
        for (const bool compress : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (compress ? ", compressed" : ", plain"));
            fs::remove(wal_dir_ / "00000002.history");
            if (c.history) {
                write_file(wal_dir_ / "00000002.history", *c.history);
            }
            const Snapshot before = snapshot(wal_dir_);
            const fs::path source = tmp_ / "given" / "file";
            write_file(source, c.content);
            const auto refused = backup(source, c.name, compress);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind(), BackupKind::CommonError);
            const StoreError* why = store_cause(refused.error());
            ASSERT_NE(why, nullptr) << errors::chain_text(refused.error());
            EXPECT_EQ(why->kind(), c.kind) << errors::chain_text(refused.error());
            EXPECT_EQ(why->key(), c.key);
            // The file and the name it was to be stored as, and what it is.
            EXPECT_EQ(why->arg("source"), source.string());
            EXPECT_EQ(why->arg("name"), c.name);
            for (const auto& [arg, value] : c.args) {
                EXPECT_EQ(why->arg(arg), value) << arg;
            }
            EXPECT_EQ(snapshot(wal_dir_), before);
        }
    }

    // The first segment of a timeline begins with its parent's pages where the history
    // says the parent was still in force: stored, and handed back as it was.
    write_file(wal_dir_ / "00000002.history", "1\t0/380000\tno recovery target\n");
    const std::string first_of_two = fake_segment(next_timeline, 's', {.timeline = 1});
    write_file(tmp_ / next_timeline, first_of_two);
    const auto stored = backup(tmp_ / next_timeline, next_timeline, true);
    ASSERT_TRUE(stored.has_value()) << errors::chain_text(stored.error());
    ASSERT_TRUE(restore(next_timeline, pg_wal_ / "RECOVERYXLOG").has_value());
    EXPECT_TRUE(read_file(pg_wal_ / "RECOVERYXLOG") == first_of_two);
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
        return compress ? wal_dir / wal_archive::archive_name(name) : wal_dir / name;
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

// A standby promoted while its primary goes on: the standby archives the segment it
// was in as a partial file, its new timeline's history and that timeline's first
// segment (which begins with the old timeline's pages), and the primary the whole
// segment, all into one archive. Each is kept as itself and comes back byte for byte.
TEST_P(ServerArchivingTest, APromotedStandbysPartialSegmentIsKeptBesideTheWholeOne) {
    const bool compress = GetParam();
    auto primary = dorvane::testing::TestServer::create(
        {.data_checksums = false, .wal_segment_size_mb = 1, .extra_conf = {"wal_keep_size = '256MB'"}, .start = false});
    const fs::path backups = primary.root() / "backups";
    fs::create_directories(backups);
    dorvane::testing::chown_to_postgres(backups);
    const std::string command = dorvane::testing::dorvane_binary_for_postgres().string() + " backup-wal -p %p -f %f -B " +
                                backups.string() + (compress ? " -c" : "");
    primary.append_conf({"archive_mode = on", "archive_command = '" + command + "'"});
    primary.start();
    primary.psql("create table t as select g as id from generate_series(1, 1000) g");

    TempDir root("dorvane-standby-");
    dorvane::testing::chown_to_postgres(root.path());
    const auto made = dorvane::testing::run_as_postgres({dorvane::testing::pg_bin("pg_basebackup").string(), "-D",
                                                         (root / "data").string(), "-R", "-X", "stream", "-c", "fast",
                                                         "-d", primary.conninfo()});
    ASSERT_TRUE(made.ok()) << made.err;
    auto standby = dorvane::testing::TestServer::adopt(std::move(root));
    standby.start();
    primary.psql("insert into t select g from generate_series(1001, 2000) g");
    const std::string flushed = primary.psql("select pg_current_wal_flush_lsn()");
    ASSERT_TRUE(dorvane::testing::wait_until([&] {
        return standby.psql("select pg_last_wal_replay_lsn() >= '" + flushed + "'::pg_lsn") == "t";
    })) << standby.log_text();

    ASSERT_EQ(standby.psql("select pg_promote()"), "t") << standby.log_text();
    const fs::path wal_dir = backups / "wal";
    const auto stored_path = [&](const std::string& name) {
        return compress ? wal_dir / wal_archive::archive_name(name) : wal_dir / name;
    };
    // The partial file names the segment both servers were in.
    std::string segment;
    ASSERT_TRUE(dorvane::testing::wait_until([&] {
        for (const auto& entry : fs::directory_iterator(wal_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".partial") != std::string::npos) {
                segment = name.substr(0, 24);
                return true;
            }
        }
        return false;
    })) << standby.log_text();
    standby.psql("insert into t select g from generate_series(2001, 2100) g");
    const std::string first_of_two = standby.psql("select pg_walfile_name(pg_switch_wal())");
    primary.psql("insert into t select g from generate_series(2001, 2200) g");
    ASSERT_EQ(primary.psql("select pg_walfile_name(pg_switch_wal())"), segment);

    const std::string partial = segment + ".partial";
    const std::map<std::string, const dorvane::testing::TestServer*> written_by{
        {segment, &primary}, {partial, &standby}, {"00000002.history", &standby}, {first_of_two, &standby}};
    for (const auto& [name, server] : written_by) {
        ASSERT_TRUE(dorvane::testing::wait_until([&] { return fs::exists(stored_path(name)); }))
            << name << "\n" << server->log_text();
    }
    EXPECT_EQ(primary.psql("select failed_count from pg_stat_archiver"), "0") << primary.log_text();
    EXPECT_EQ(standby.psql("select failed_count from pg_stat_archiver"), "0") << standby.log_text();

    const fs::path destination = primary.root() / "restored" / "RECOVERYXLOG";
    fs::create_directories(destination.parent_path());
    std::map<std::string, std::string> restored;
    for (const auto& [name, server] : written_by) {
        SCOPED_TRACE(name);
        const auto run = dorvane::testing::run_command(
            {DORVANE_BINARY, "restore-wal", "-p", destination.string(), "-f", (wal_dir / name).string()},
            {{"LANG", "C"}});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        restored[name] = read_file(destination);
        const fs::path original = server->data_dir() / "pg_wal" / name;
        if (fs::exists(original)) {
            EXPECT_TRUE(restored[name] == read_file(original)) << "differs from the server's own file";
        }
        fs::remove(destination);
    }
    EXPECT_EQ(restored[segment].size(), 1024u * 1024);
    EXPECT_EQ(restored[partial].size(), 1024u * 1024);
    EXPECT_FALSE(restored[segment] == restored[partial]) << "the segment was answered with its partial file";
}

// Segments of real servers: one of another cluster is refused whether the archive's
// cluster is told by a backup or by a stored segment, and one of this cluster under a
// name not its own is refused; what is stored comes back byte for byte.
TEST(ServerSegmentsTest, AnotherClustersOrAMisnamedSegmentIsRefused) {
    const dorvane::testing::TestServerOptions options{.data_checksums = false, .wal_segment_size_mb = 1};
    auto ours = dorvane::testing::TestServer::create(options);
    auto theirs = dorvane::testing::TestServer::create(options);
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const fs::path wal_dir = backups / "wal";
    std::vector<std::string> args{"backup", "--direct", "-f", "-D", ours.data_dir().string(), "-B", backups.string()};
    const auto connection = dorvane::testing::connection_options(ours);
    args.insert(args.end(), connection.begin(), connection.end());
    args.insert(args.begin(), DORVANE_BINARY);
    const auto backed_up = dorvane::testing::run_command(args, {{"LANG", "C"}});
    ASSERT_EQ(backed_up.exit_code, 0) << backed_up.err;
    const auto system_of = [](const dorvane::testing::TestServer& server) {
        return server.psql("select system_identifier from pg_control_system()");
    };
    // A segment just finished by `server`, copied out; its name.
    int copies = 0;
    const auto finished = [&](const dorvane::testing::TestServer& server, fs::path& copy) {
        server.psql("select pg_logical_emit_message(false, 'dorvane', 'ends a segment')");
        const std::string name = server.psql("select pg_walfile_name(pg_switch_wal())");
        copy = tmp / ("copy" + std::to_string(++copies));
        fs::copy_file(server.data_dir() / "pg_wal" / name, copy);
        return name;
    };
    const auto refusal = [&](const fs::path& source, const std::string& name) -> std::optional<StoreError> {
        const auto before = snapshot(wal_dir);
        const auto stored = BackupWalOpt{source, name, backups, true, std::nullopt}.backup_wal();
        EXPECT_EQ(snapshot(wal_dir), before);
        if (stored) {
            return std::nullopt;
        }
        const StoreError* why = store_cause(stored.error());
        EXPECT_NE(why, nullptr) << errors::chain_text(stored.error());
        return why == nullptr ? std::nullopt : std::optional<StoreError>(*why);
    };

    fs::path their_copy;
    // Their segments lie well past ours, so that no name of theirs is one of ours.
    for (int i = 0; i < 10; ++i) {
        (void)finished(theirs, their_copy);
    }
    const std::string their_name = finished(theirs, their_copy);
    auto why = refusal(their_copy, their_name);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->key(), "wal_segment_of_other_system_than_backup");
    EXPECT_EQ(why->arg("system"), system_of(theirs));
    EXPECT_EQ(why->arg("archive_system"), system_of(ours));
    EXPECT_EQ(why->arg("witness"), dorvane::testing::newest_backup(backups).identifier().text());

    fs::path our_copy;
    const std::string our_name = finished(ours, our_copy);
    ASSERT_TRUE((BackupWalOpt{our_copy, our_name, backups, true, std::nullopt}.backup_wal().has_value()));
    const fs::path destination = tmp / "pg_wal" / "RECOVERYXLOG";
    fs::create_directories(destination.parent_path());
    ASSERT_TRUE((RestoreWalOpt{destination, wal_dir / our_name}.restore_wal().has_value()));
    EXPECT_TRUE(read_file(destination) == read_file(our_copy));

    const std::string their_next = finished(theirs, their_copy);
    why = refusal(their_copy, their_next);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->key(), "wal_segment_of_other_system");
    EXPECT_EQ(why->arg("witness"), (wal_dir / wal_archive::archive_name(our_name)).string());

    // Our next segment under the number after its own, and under the next timeline.
    const std::string our_next = finished(ours, our_copy);
    const std::string one_further = our_next.substr(0, 16) + fmt::format("{:08X}", std::stoul(our_next.substr(16), nullptr, 16) + 1);
    why = refusal(our_copy, one_further);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->key(), "wal_segment_of_other_name");
    EXPECT_EQ(why->arg("header_name"), our_next);
    why = refusal(our_copy, "00000002" + our_next.substr(8));
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->key(), "wal_segment_history_missing");

    // Through the binary: status 1 and the refusal in words, naming both.
    const auto run = dorvane::testing::run_command(
        {DORVANE_BINARY, "backup-wal", "-p", our_copy.string(), "-f", one_further, "-B", backups.string()},
        {{"LANG", "C"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("is not stored as \"" + one_further + "\": its page header makes it the segment \"" +
                           our_next + "\""),
              std::string::npos)
        << run.err;
}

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
        // Written by hand: `backup-wal` stores no short segment.
        {"a short compressed segment",
         [&] { ASSERT_TRUE(archive_functions::compress_wal(short_source, k_segment, wal_dir_).has_value()); },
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
