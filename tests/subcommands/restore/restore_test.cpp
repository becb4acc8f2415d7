// The restore command on backups made by hand: option and catalog errors and what
// they leave behind, the recovery files, the checksum check, tablespace relocation,
// and a chain of a plain full, a plain incremental and a compressed incremental
// backup. Real servers restore real backups in tests/e2e/restore_test.cpp.
#include "subcommands/restore/restore.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/local_target.hpp"

#include "catalog/catalog.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "fs_utils/fs_utils.hpp"
#include "fs_utils/tree_fixture.hpp"
#include "incremental/increment_file.hpp"
#include "subcommands/restore/restore_backup.hpp"
#include "subcommands/restore/restore_recovery.hpp"
#include "subcommands/validate/checksum_utils.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive_functions = dorvane::files::archive_file::archive_functions;
using dorvane::catalog::Backup;
using dorvane::catalog::Catalog;
using dorvane::catalog::backup::Base36Encoder;
using dorvane::catalog::backup::Checksum;
using dorvane::catalog::backup::CopyKind;
using dorvane::catalog::backup::Kind;
using dorvane::catalog::backup::Status;
using nxdx::pure::page::Lsn;
using dorvane::subcommands::restore::Error;
using dorvane::subcommands::restore::ErrorKind;
using dorvane::subcommands::restore::RestoreOpt;
using dorvane::subcommands::TablespaceMapping;
using fs_test::read_file;
using fs_test::write_file;

// Length of one page in the relation files made here, so page n starts at byte n * 8192 and
// page('a') + page('a') is a file of two pages.
constexpr std::size_t k_page = 8192;

std::string page(char fill) { return std::string(k_page, fill); }

// An increment file holding the given pages (number, fill byte).
std::string increment(const std::vector<std::pair<std::uint64_t, char>>& pages) {
    // The records are simply joined in the order given, with nothing before, between or after
    // them.
    std::string out;
    for (const auto& [number, fill] : pages) {
        dorvane::incremental::bitmap::SerializedPage p;
        p.page_number = number;
        for (auto& b : p.data) {
            b = static_cast<std::byte>(fill);
        }
        const auto record = dorvane::incremental::bitmap::encode_record(p);
        out.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
    return out;
}

// This is 2023-11-14T22:13:20Z. The first backup of a fixture starts then and ends five minutes
// later, at 22:18:20, a time the refusal cases use as text.
const std::chrono::sys_time<std::chrono::nanoseconds> k_base{std::chrono::seconds(1700000000)};

// A catalog in a temporary directory with backups written by hand, and a target beside it that
// does not exist until a test or a restore makes it. The temporary directory is declared first
// because the other paths are built from it, and it is therefore destroyed last.
struct Fixture {
    fs_test::TempDir tmp;
    fs::path backups = tmp / "backups";
    fs::path target = tmp / "restored";
    Catalog catalog;
    // Counts the backups added; each starts one hour after the one before it, which keeps the
    // identifiers made from the start times apart.
    int hour = 0;

    // The comma operator creates the directory before the catalog is opened on it.
    Fixture() : catalog((fs::create_directories(tmp / "backups"), *Catalog::with_directory(tmp / "backups"))) {}

    // A backup record with its directory made by `fill`; Done unless told otherwise.
    Backup& add(Kind kind, bool archived, const std::function<void(const fs::path&)>& fill,
                const Backup* parent = nullptr) {
        const auto start = k_base + std::chrono::hours(hour++);
        Backup backup = Backup::start(Base36Encoder::encode(start), start, kind, archived, false);
        if (parent != nullptr) {
            backup.parent = parent->identifier();
        }
        // The directory is named after the identifier, so the record has to be started before
        // there is a place to fill.
        const fs::path dir = backups / backup.identifier().text();
        fs::create_directories(dir);
        fill(dir);
        // Measured after the fill has run, since before it the directory is empty.
        backup.increase_size(dorvane::fs_utils::directory_size(dir));
        if (archived) {
            // For an archived backup the directory already holds the compressed files, so the
            // measured size serves as the compressed size as well.
            backup.set_compressed_size(backup.size());
        }
        backup.finish(Status::done(), start + std::chrono::minutes(5));
        // Copied out before the record is moved into the catalog. The reference returned is to the
        // catalog's own record, so a test that sets a stop position or a status through it changes
        // what the restore will read. Tests keep such references across later calls of add.
        const auto id = backup.identifier();
        EXPECT_TRUE(catalog.add_backup(std::move(backup)).has_value());
        return *catalog.backup_mut(id);
    }

    // The smallest set of options that restores a backup; tests change the one setting they are
    // about.
    RestoreOpt options(const Backup& backup) const {
        RestoreOpt o;
        o.catalog_dir = backups;
        o.identifier = backup.identifier().text();
        o.database_dir = target;
        return o;
    }

    // Takes the options by value because restore_db is called on an rvalue: one RestoreOpt serves
    // one restore, and a second attempt needs options built again.
    std::expected<std::uint64_t, Error> restore(RestoreOpt o) const {
        return std::move(o).restore_db(
            dorvane::app::CommonOptions{catalog, dorvane::progressbar::MaybeProgressBar::empty()});
    }
};

// A data directory as a direct backup copies it.
void data_dir(const fs::path& dir) {
    write_file(dir / "global" / "pg_control", std::string(8192, 'c'));
    // Two pages of 'a' form the base that the increments further down change: page 1 is replaced,
    // and a page 2 is added behind the end.
    write_file(dir / "base" / "1" / "16384", page('a') + page('a'));
    write_file(dir / "PG_VERSION", "15\n");
    write_file(dir / "nxd.auto.conf", "port = 5432");  // no final line break
    write_file(dir / "pg_wal" / "000000010000000000000002", "wal");
    // Left empty, so a backup made from this alone has no tablespaces.
    fs::create_directories(dir / "pg_tblspc");
}

// Gives the key of the direct cause if that is a directory error, and an empty string if there is
// no cause or it is of another type, so a wrong cause fails the comparison instead of crashing the
// test.
std::string cause_key(const Error& error) {
    const auto* cause = dynamic_cast<const ::errors::Error<dorvane::directory::ErrorKind>*>(error.cause());
    return cause != nullptr ? cause->key() : "";
}

// Each refusal is tried twice, with no target directory and with an empty one, because the two
// must be left differently. After the table come the details of two errors, then the smallest
// target position that is accepted.
TEST(RestoreCommand, RefusalsAndWhatTheyLeave) {
    Fixture f;
    Backup& done = f.add(Kind::full(CopyKind::Direct), false, data_dir);
    // The position and timeline that the cases measure against: "0/3000100" is refused as equal to
    // the stop, and timeline "1" as lower than 2.
    done.set_stop_lsn_value(Lsn::new_(0, 0x3000100));
    done.set_stop_lsn_timeline(2);
    Backup& unfinished = f.add(Kind::full(CopyKind::Direct), false, data_dir);
    // The fixture finishes each backup as done, so the status has to be turned back afterwards.
    unfinished.set_status(Status::in_progress());
    // An incremental backup whose parent was removed from the catalog: restored alone
    // it would give a data directory of increments without their base.
    Backup& orphan = f.add(Kind::incremental(CopyKind::Direct), false, data_dir, &done);
    // Added with a real parent and then pointed at an identifier that no backup here has, as if
    // the parent had been deleted.
    orphan.parent = dorvane::catalog::Identifier("GONE");

    struct Case {
        const char* what;
        // Changes options that would otherwise restore the finished backup, so the edit alone
        // causes the refusal. A case may also switch to another backup by replacing the
        // identifier.
        std::function<void(RestoreOpt&)> edit;
        ErrorKind kind;
    };
    // Both bounds are strict. The finished backup ends at 22:13:20 plus five minutes, so
    // "2023-11-14T22:18:20Z" is exactly its end and is refused, just as a position equal to the
    // stop is.
    const std::vector<Case> cases = {
        {"lsn text", [](RestoreOpt& o) { o.pitr_target.target_lsn = "0/ZZ"; }, ErrorKind::IncorrectLsnValue},
        {"time text", [](RestoreOpt& o) { o.pitr_target.target_time = "2024-03-05 10:00"; },
         ErrorKind::IncorrectTargetTimeValue},
        {"unknown", [](RestoreOpt& o) { o.identifier = "ZZZZ"; }, ErrorKind::NoBackupFoundToRestore},
        {"unfinished", [&](RestoreOpt& o) { o.identifier = unfinished.identifier().text(); },
         ErrorKind::StartBackupIsNotDone},
        {"lsn equal to stop", [](RestoreOpt& o) { o.pitr_target.target_lsn = "0/3000100"; },
         ErrorKind::TargetLsnMustBeGreaterThan},
        {"time equal to end", [](RestoreOpt& o) { o.pitr_target.target_time = "2023-11-14T22:18:20Z"; },
         ErrorKind::TargetTimeMustBeLaterThan},
        {"mapping without tablespaces",
         [](RestoreOpt& o) { o.tablespace_mapping = std::vector{TablespaceMapping{"/a", "/b"}}; }, ErrorKind::TablespacesMap},
        {"remote", [](RestoreOpt& o) { o.connection = "user@host"; }, ErrorKind::RemoteError},
        // Recovery settings that cannot be written are refused before anything is copied.
        {"target name with a line break", [](RestoreOpt& o) { o.pitr_target.target_name = "a\nrecovery_target = x"; },
         ErrorKind::ConfigError},
        // Recovery inputs that cannot give a copy that starts.
        {"timeline the server does not read", [](RestoreOpt& o) { o.pitr_settings.timeline = "1\r"; },
         ErrorKind::IncorrectTargetValue},
        {"timeline before the backup's", [](RestoreOpt& o) { o.pitr_settings.timeline = "1"; },
         ErrorKind::TimelineWithoutBackup},
        {"time later than now", [](RestoreOpt& o) { o.pitr_target.target_time = "2200-01-01 00:00:00+00"; },
         ErrorKind::TargetTimeLaterThanNow},
        {"WAL directory with a line break", [&](RestoreOpt& o) { o.wal_directory = f.tmp / "w\nx"; },
         ErrorKind::ConfigError},
        {"chain without its full backup", [&](RestoreOpt& o) { o.identifier = orphan.identifier().text(); },
         ErrorKind::CatalogError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the empty directory the previous case left, so the first attempt has to make the
        // target itself and remove it again.
        fs::remove_all(f.target);
        RestoreOpt o = f.options(done);
        c.edit(o);
        const auto r = f.restore(std::move(o));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
        // A target the restore made for itself is gone again.
        EXPECT_FALSE(fs::exists(f.target));
        // One it was given empty stays, empty, whatever the refusal.
        fs::create_directories(f.target);
        // The first options were moved into the restore, so the same edit is applied to a new set.
        RestoreOpt again = f.options(done);
        c.edit(again);
        EXPECT_FALSE(f.restore(std::move(again)).has_value());
        EXPECT_TRUE(fs::is_directory(f.target));
        EXPECT_TRUE(fs::is_empty(f.target));
    }

    fs::remove_all(f.target);
    RestoreOpt unknown = f.options(done);
    unknown.identifier = "ZZZZ";
    const auto missing = f.restore(std::move(unknown));
    // The message has to name the catalog file that was searched, not just its directory.
    EXPECT_EQ(missing.error().arg("catalog_path"), (f.backups / "catalog.json").string());

    RestoreOpt mapped = f.options(done);
    mapped.tablespace_mapping = std::vector{TablespaceMapping{"/a", "/b"}};
    fs::remove_all(f.target);
    const auto no_tablespace = f.restore(std::move(mapped));
    // The kind alone says only that the tablespace mapping failed; the cause tells that there was
    // no tablespace to map. The cast gives null for another type of cause, which the assertion
    // catches before the key is read.
    const auto* cause = dynamic_cast<const dorvane::tablespaces::Error*>(no_tablespace.error().cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->key(), "no_tablespace_to_map");

    // One unit past the stop position passes; a target that is not empty does not.
    fs::remove_all(f.target);
    RestoreOpt later = f.options(done);
    later.pitr_target.target_lsn = "0/3000101";
    EXPECT_TRUE(f.restore(std::move(later)).has_value());
    // Runs into the target that the successful restore has just filled, with options that would
    // otherwise be accepted.
    const auto not_empty = f.restore(f.options(done));
    ASSERT_FALSE(not_empty.has_value());
    EXPECT_EQ(not_empty.error().kind(), ErrorKind::DirError);
    EXPECT_EQ(cause_key(not_empty.error()), "invalid_empty_dir");
}

// Compares the settings file in full, so an extra, missing or reordered line fails. Two things
// decide its content: whether the copy needs recovery to become consistent, and which target or
// settings were asked for.
TEST(RestoreCommand, RecoveryFiles) {
    Fixture f;
    // A direct backup of a stopped cluster: no start position, not streamed.
    Backup& stopped = f.add(Kind::full(CopyKind::Direct), false, data_dir);
    Backup& running = f.add(Kind::full(CopyKind::Direct), false, [](const fs::path& dir) {
        data_dir(dir);
        write_file(dir / "backup_label", "START WAL LOCATION: 0/2000028\n");
    });
    // The start position and the label mark a backup taken while the server ran. Its stop
    // timeline, 1, comes back as recovery_target_timeline in the case without options.
    running.set_start_lsn_value(Lsn::new_(0, 0x2000028));
    running.set_stop_lsn_value(Lsn::new_(0, 0x3000100));
    running.set_stop_lsn_timeline(1);

    // As it stands in the file: the writer doubles the quotes of the shell words.
    const std::string command = dorvane::files::config::escape_value(
        dorvane::subcommands::restore::restore_wal::restore_command_parameter(f.backups, false));
    const fs::path conf = f.target / "dorvane.conf";

    // Nothing needed, nothing asked: no recovery files at all; pg_wal came along.
    ASSERT_TRUE(f.restore(f.options(stopped)).has_value());
    EXPECT_FALSE(fs::exists(f.target / "recovery.signal"));
    EXPECT_FALSE(fs::exists(conf));
    // Without recovery the file is not touched at all: no include line and no added line break.
    EXPECT_EQ(read_file(f.target / "nxd.auto.conf"), "port = 5432");
    EXPECT_EQ(read_file(f.target / "pg_wal" / "000000010000000000000002"), "wal");

    struct Case {
        const char* what;
        // Refers to the record in the fixture's catalog, so the fixture must outlive the table.
        const Backup& backup;
        std::function<void(RestoreOpt&)> edit;
        std::string expected;
    };
    // Asking for an action or for the latest position is enough to start recovery on a stopped
    // backup. "LATEST" writes no target line, as replaying all the WAL needs none. The running
    // backup without options gets an immediate target, promotion and its own timeline, plus an end
    // command that overwrites the settings file with a single line break. An explicit target name
    // replaces all of these.
    const std::vector<Case> cases = {
        {"stopped with an action", stopped, [](RestoreOpt& o) { o.pitr_settings.action = "pause"; },
         "recovery_target_action = 'pause'\nrestore_command = '" + command + "'\n"},
        {"stopped with latest", stopped, [](RestoreOpt& o) { o.pitr_target.target_lsn = "LATEST"; },
         "restore_command = '" + command + "'\n"},
        // Recovery ends once the copy is consistent, whatever WAL follows the stop.
        {"running, default target", running, [](RestoreOpt&) {},
         "recovery_end_command = 'echo > \"dorvane.conf\"'\nrecovery_target = 'immediate'\n"
         "recovery_target_action = 'promote'\nrecovery_target_timeline = '1'\nrestore_command = '" +
             command + "'\n"},
        {"a name with a quote", running, [](RestoreOpt& o) { o.pitr_target.target_name = "bob's point"; },
         "recovery_target_name = 'bob''s point'\nrestore_command = '" + command + "'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The target of the case before is full, and a restore accepts only an empty or absent
        // one.
        fs::remove_all(f.target);
        RestoreOpt o = f.options(c.backup);
        c.edit(o);
        ASSERT_TRUE(f.restore(std::move(o)).has_value());
        EXPECT_TRUE(fs::exists(f.target / "recovery.signal"));
        // The copied file has no final line break, so one must be put in first; otherwise the
        // include would run on from "port = 5432" and spoil both settings.
        EXPECT_EQ(read_file(f.target / "nxd.auto.conf"), "port = 5432\ninclude = 'dorvane.conf'\n");
        EXPECT_EQ(read_file(conf), c.expected);
    }
    // The last case restored the running backup, whose label has to arrive unchanged because
    // recovery reads its start from it.
    EXPECT_EQ(read_file(f.target / "backup_label"), "START WAL LOCATION: 0/2000028\n");

    // A copy of a standby, stopped or running, is no standby: its signals go, and so do
    // the settings written for it into "nxd.auto.conf"; its other lines stay.
    const auto standby = [](const fs::path& dir) {
        // Starts from the ordinary data directory, then replaces its settings file with one that
        // also holds two standby settings, and adds both signal files.
        data_dir(dir);
        write_file(dir / "nxd.auto.conf",
                   "port = 5432\nprimary_conninfo = 'host=gone'\nprimary_slot_name = 'slot'\n");
        write_file(dir / "standby.signal", "");
        write_file(dir / "recovery.signal", "");
    };
    const Backup& stopped_standby = f.add(Kind::full(CopyKind::Direct), false, standby);
    Backup& running_standby = f.add(Kind::full(CopyKind::Direct), false, [&](const fs::path& dir) {
        standby(dir);
        write_file(dir / "backup_label", "START WAL LOCATION: 0/2000028\nBACKUP FROM: standby\n");
    });
    // No stop timeline is recorded for this backup, and the settings expected for it name none.
    running_standby.set_start_lsn_value(Lsn::new_(0, 0x2000028));
    running_standby.set_stop_lsn_value(Lsn::new_(0, 0x3000100));
    // The cast gives both elements the same pointer type, without which the type of the braced
    // list could not be deduced.
    for (const Backup* backup : {&stopped_standby, static_cast<const Backup*>(&running_standby)}) {
        const bool recovers = backup == &running_standby;
        SCOPED_TRACE(recovers ? "running standby" : "stopped standby");
        fs::remove_all(f.target);
        ASSERT_TRUE(f.restore(f.options(*backup)).has_value());
        EXPECT_FALSE(fs::exists(f.target / "standby.signal"));
        // Both backups contain this file, so its presence must follow from what the restore needs:
        // removed for the stopped copy, there for the running one.
        EXPECT_EQ(fs::exists(f.target / "recovery.signal"), recovers);
        EXPECT_EQ(read_file(f.target / "nxd.auto.conf"),
                  recovers ? "port = 5432\ninclude = 'dorvane.conf'\n" : "port = 5432\n");
        if (recovers) {
            // Consistent at the last record the standby replayed, after which none
            // may come: no target to wait for, the copy recovers to the end of its WAL.
            EXPECT_EQ(read_file(conf), "recovery_end_command = 'echo > \"dorvane.conf\"'\n"
                                       "recovery_target_action = 'promote'\nrestore_command = '" +
                                           command + "'\n");
        }
    }
}

// Restores the same backup three times: intact, damaged with the check on, and damaged with the
// check off. The last shows that the refusal comes from the checksum and not from the damaged file
// itself.
TEST(RestoreCommand, ChecksumIsChecked) {
    Fixture f;
    Backup& backup = f.add(Kind::full(CopyKind::Direct), false, data_dir);
    const fs::path dir = f.backups / backup.identifier().text();
    // Taken from the directory as the fixture left it, so the first restore must match and any
    // later change to the files must not.
    backup.set_checksum(Checksum{*dorvane::subcommands::validate::checksum_utils::backup_checksum(dir, dorvane::progressbar::MaybeProgressBar::empty(), {}, "")});
    ASSERT_TRUE(f.restore(f.options(backup)).has_value());

    // Changes only the second page and keeps the length at 16384 bytes, so a comparison of sizes
    // would not notice it.
    write_file(dir / "base" / "1" / "16384", page('a') + page('X'));
    fs::remove_all(f.target);
    const auto damaged = f.restore(f.options(backup));
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().kind(), ErrorKind::CommonError);
    const auto* mismatch = dynamic_cast<const ::errors::Error<dorvane::common_errors::Kind>*>(damaged.error().cause());
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->kind(), dorvane::common_errors::Kind::BackupChecksumMismatch);
    // The error must carry the identifier and the recorded checksum, so that a user can tell which
    // backup is damaged.
    EXPECT_EQ(mismatch->arg("id"), backup.identifier().text());
    EXPECT_EQ(mismatch->arg("expected"), backup.checksum()->to_string());
    // Compared before anything is made: the target was never created.
    EXPECT_FALSE(fs::exists(f.target));

    fs::remove_all(f.target);
    RestoreOpt unchecked = f.options(backup);
    // Without the check the damaged page is restored as it stands; the setting skips the
    // comparison and repairs nothing.
    unchecked.no_checksum = true;
    ASSERT_TRUE(f.restore(std::move(unchecked)).has_value());
    EXPECT_EQ(read_file(f.target / "base" / "1" / "16384"), page('a') + page('X'));
}

TEST(RestoreCommand, TablespacesAreRelocatedAndNeverWrittenIntoAUsedLocation) {
    Fixture f;
    const fs::path original = f.tmp / "ts_original";
    const fs::path moved = f.tmp / "ts_moved";
    Backup& backup = f.add(Kind::full(CopyKind::Direct), false, [](const fs::path& dir) {
        data_dir(dir);
        write_file(dir / "pg_tblspc" / "16500" / "PG_15_1" / "1" / "16400", page('t'));
    });
    // The number 16500 ties the recorded location to the files: it is also the name of the
    // directory below pg_tblspc in the backup and of the link in the target.
    dorvane::tablespaces::TablespaceRow row{16500, original, 1};
    backup.add_tablespaces_info(dorvane::tablespaces::TablespacesInfo({{row, std::vector<std::uint32_t>{1}}}));

    RestoreOpt o = f.options(backup);
    // With the mapping the files go to the new location and the link in the target points there.
    // The recorded location must not even be created, since on a real machine the original server
    // may still use it.
    o.tablespace_mapping = std::vector{TablespaceMapping{original, moved}};
    ASSERT_TRUE(f.restore(std::move(o)).has_value());
    EXPECT_EQ(fs::read_symlink(f.target / "pg_tblspc" / "16500"), moved);
    EXPECT_EQ(read_file(moved / "PG_15_1" / "1" / "16400"), page('t'));
    EXPECT_FALSE(fs::exists(original));

    // The recorded location is in use (not empty): refused, and left as it was.
    write_file(original / "PG_15_1" / "1" / "16400", "live");
    // Removes only the target, so the refusal that follows can come from nothing but the
    // tablespace location.
    fs::remove_all(f.target);
    // No mapping this time, so the restore turns to the recorded location, where a file now
    // exists.
    const auto used = f.restore(f.options(backup));
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error().kind(), ErrorKind::TablespacesMap);
    EXPECT_EQ(read_file(original / "PG_15_1" / "1" / "16400"), "live");
}

// Three backups build up one relation file. The full one holds pages a, a; the plain increment
// changes page 1 to b; the compressed one changes page 0 to c and adds page 2 as z. The restored
// file must be c, b, z, which needs both increments applied, oldest first, on top of the full
// copy.
TEST(RestoreCommand, ChainOfPlainAndCompressedIncrements) {
    Fixture f;
    const Backup& full = f.add(Kind::full(CopyKind::Direct), false, [](const fs::path& dir) {
        data_dir(dir);
        write_file(dir / "backup_label", "START WAL LOCATION: 0/2000028\n");
    });
    const Backup& plain = f.add(
        Kind::incremental(CopyKind::Direct), false,
        [](const fs::path& dir) {
            // Stored whole rather than as an increment, so it simply replaces the copy from the
            // full backup.
            write_file(dir / "global" / "pg_control", std::string(8192, 'd'));
            // The suffix marks a file of changed pages that belongs to "16384" beside it; "16385"
            // has no suffix and is a new relation copied in full.
            write_file(dir / "base" / "1" / "16384_incremental", increment({{1, 'b'}}));
            write_file(dir / "base" / "1" / "16385", page('n'));
            fs::create_directories(dir / "pg_tblspc");
        },
        &full);
    const Backup& packed = f.add(
        Kind::incremental(CopyKind::Direct), true,
        [&](const fs::path& dir) {
            // Exists only while the archive is written; the backup directory itself receives
            // nothing but the archive.
            fs_test::TempDir src;
            write_file(src / "global" / "pg_control", std::string(8192, 'e'));
            // Page 2 lies behind the two pages of the full backup, so applying this record has to
            // lengthen the file from 16384 to 24576 bytes.
            write_file(src / "base" / "1" / "16384_incremental", increment({{0, 'c'}, {2, 'z'}}));
            // A settings file left in the backup by an earlier restore. Its target name must not
            // reach the new copy, where it would stop recovery at the wrong point.
            write_file(src / "dorvane.conf", "recovery_target_name = 'stale'\n");
            // Directories are listed before what they contain.
            const std::vector<fs::path> entries{src / "global", src / "global" / "pg_control", src / "base",
                                                src / "base" / "1", src / "base" / "1" / "16384_incremental",
                                                src / "dorvane.conf"};
            // A failed assertion leaves only this lambda, not the test, which goes on with
            // whatever was written.
            ASSERT_TRUE(archive_functions::write_archive(src.path(), entries, dir, dir.filename().string(),
                                                         dorvane::progressbar::MaybeProgressBar::empty())
                            .has_value());
        },
        &plain);

    RestoreOpt o = f.options(packed);
    // Lower case here and upper case in the recovery file cases: both spellings mean the end of
    // the WAL and leave restore_command as the only setting.
    o.pitr_target.target_lsn = "latest";
    const auto restored = f.restore(std::move(o));
    ASSERT_TRUE(restored.has_value()) << ::errors::chain_text(restored.error());
    // Each page from the newest backup that holds it.
    EXPECT_EQ(read_file(f.target / "base" / "1" / "16384"), page('c') + page('b') + page('z'));
    EXPECT_EQ(read_file(f.target / "base" / "1" / "16385"), page('n'));
    // The three backups hold 'c', 'd' and 'e' in this file, and the newest copy wins.
    EXPECT_EQ(read_file(f.target / "global" / "pg_control"), std::string(8192, 'e'));
    // An increment file has to be used up by the restore; one left in the target would be a stray
    // file in the data directory.
    for (const auto& entry : fs::recursive_directory_iterator(f.target)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with("_incremental")) << entry.path();
    }
    // Only the requested backup's WAL, only its label, and a settings file of this restore.
    EXPECT_FALSE(fs::exists(f.target / "pg_wal" / "000000010000000000000002"));
    EXPECT_FALSE(fs::exists(f.target / "backup_label"));
    EXPECT_EQ(read_file(f.target / "dorvane.conf"),
              "restore_command = '" +
                  dorvane::files::config::escape_value(
                      dorvane::subcommands::restore::restore_wal::restore_command_parameter(f.backups, false)) +
                  "'\n");
}

// An entry swapped after the restore checked the backup's entries (the restore of one
// backup is run here without that check): the open itself refuses a link on the way
// to an archive or to the label, and no byte outside the backup is read into the
// target nor written outside it.
TEST(RestoreCommand, EntriesSwappedAfterTheCheckAreRefusedWhenOpened) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir, const fs::path& outside)> swap;  // returns the path named
    };
    // The two cases differ in where the link sits. In the first it is the file itself, under a
    // name the backup did not have; in the second it is a directory on the way, and the archive
    // behind it is an ordinary file, so checking the last part of the path alone would miss it.
    const Case cases[] = {
        {"label is a link", [](const fs::path& dir, const fs::path& outside) {
             fs::create_symlink(outside / "backup_label", dir / "backup_label");
             return dir / "backup_label";
         }},
        {"WAL directory is a link", [](const fs::path& dir, const fs::path& outside) {
             fs::remove_all(dir / "wal");
             fs::create_directory_symlink(outside / "wal", dir / "wal");
             return dir / "wal" / "pg_wal.tar.lz4";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because the swap changes the backup's directory for good.
        Fixture f;
        const fs::path outside = f.tmp / "outside";
        write_file(outside / "backup_label", "LABEL: not this backup\n");
        const auto pack = [](const fs::path& root, const fs::path& dir, const std::string& name,
                             const std::vector<fs::path>& entries) {
            ASSERT_TRUE(archive_functions::write_archive(root, entries, dir, name,
                                                         dorvane::progressbar::MaybeProgressBar::empty())
                            .has_value());
        };
        fs_test::TempDir src;
        data_dir(src.path());
        // Packed below into an archive outside the backup, which both the backup and the linked
        // directory will offer under the same name.
        write_file(src / "wal_src" / "000000010000000000000009", "foreign wal");
        fs::create_directories(outside / "wal");
        pack(src / "wal_src", outside / "wal", "pg_wal", {src / "wal_src" / "000000010000000000000009"});
        // The backup's main archive is complete and takes the directory's name. It leaves out a
        // label, so a label found in the target could only have come through the link.
        const Backup& packed = f.add(Kind::full(CopyKind::Direct), true, [&](const fs::path& dir) {
            pack(src.path(), dir, dir.filename().string(),
                 {src / "global", src / "global" / "pg_control", src / "base", src / "base" / "1",
                  src / "base" / "1" / "16384", src / "PG_VERSION"});
            fs::create_directories(dir / "wal");
            // A byte for byte copy of the outer archive: its content is valid on either side of
            // the swap, so a refusal can only be about the way it is reached.
            fs::copy_file(outside / "wal" / "pg_wal.tar.lz4", dir / "wal" / "pg_wal.tar.lz4");
        });
        const fs::path dir = f.backups / packed.identifier().text();
        // Runs after the backup has been recorded and before the restore opens anything, which
        // stands for a change between a check and the use.
        const fs::path named = c.swap(dir, outside);
        // Taken after the swap and before the restore, so a difference found later is the
        // restore's doing.
        const auto outside_before = fs_test::snapshot(outside, false);
        // The restore command would prepare the target itself; here the inner step is called
        // directly, so the directory has to exist already.
        fs::create_directories(f.target);
        auto target = dorvane::directory::local_target::LocalTarget::over_directory(f.target);
        ASSERT_TRUE(target.has_value());

        const std::optional<dorvane::tablespaces::TablespacesInfo> no_tablespaces;
        const auto progress = dorvane::progressbar::MaybeProgressBar::empty();
        // Marked as the requested backup because the label and the WAL are restored for that one
        // alone, and those are the entries swapped here.
        const dorvane::subcommands::restore::BackupRestore input{
            .backup = packed, .backup_dir = dir, .requested = true, .target = **target,
            .tablespaces = no_tablespaces, .progress = progress, .jobs = std::nullopt};
        const auto restored = dorvane::subcommands::restore::restore_backup(input);
        ASSERT_FALSE(restored.has_value());
        const dorvane::common_errors::Error* refused = nullptr;
        // Follows the causes from the outermost error inwards and stops at the first one of the
        // wanted type, so the test does not depend on how many layers wrap the refusal.
        for (const ::errors::Base* cause = &restored.error(); cause != nullptr && refused == nullptr;
             cause = cause->cause()) {
            refused = dynamic_cast<const dorvane::common_errors::Error*>(cause);
        }
        ASSERT_NE(refused, nullptr) << ::errors::chain_text(restored.error());
        EXPECT_EQ(refused->kind(), dorvane::common_errors::Kind::BackupEntryRefused);
        // The error names the entry that was to be opened: in the second case the archive below
        // the linked directory, not the link.
        EXPECT_EQ(refused->arg("path"), named.string());
        EXPECT_EQ(fs_test::snapshot(outside, false), outside_before);
        EXPECT_FALSE(fs::exists(f.target / "backup_label"));
    }
}

// What an earlier member of a chain left in the target (a link an archive entry made)
// is never written through by a later increment: a link where a file is replaced by
// the copied file, and an increment is not applied through a link, and what lies
// outside keeps every byte.
TEST(RestoreCommand, AnIncrementNeverWritesThroughALinkInTheTarget) {
    // Calls restore_incremental directly on directories made by hand, without a catalog, to place
    // links in the target exactly where the increment will write.
    fs_test::TempDir tmp;
    const fs::path outside = tmp / "outside";
    write_file(outside / "relation", page('o') + page('o'));
    write_file(outside / "other", "other");
    const fs::path backup = tmp / "backup";
    write_file(backup / "global" / "pg_control", std::string(8192, 'd'));
    fs::create_directories(backup / "pg_tblspc");
    write_file(backup / "base" / "1" / "16385", page('n'));
    const fs::path target = tmp / "target";
    fs::create_directories(target / "base" / "1");
    // Has the name of a file that the backup holds in full. Opening it for writing would follow
    // the link and overwrite "other" with a page of 'n'.
    fs::create_symlink(outside / "other", target / "base" / "1" / "16385");
    // One RestoreDir serves both calls, and the increment file is added between them, so the
    // backup's entries have to be read at each call and not when this object is made.
    const auto dir = dorvane::directory::restore_directory::RestoreDir::new_(backup, false);
    ASSERT_TRUE(dir.has_value());
    const auto progress = dorvane::progressbar::MaybeProgressBar::empty();
    auto into = dorvane::directory::local_target::LocalTarget::over_directory(target);
    ASSERT_TRUE(into.has_value());

    // The copied file replaces the link.
    ASSERT_TRUE(dorvane::subcommands::restore::restore_incremental(*dir, **into, false, progress).has_value());
    // The link has to be gone, not just its destination unharmed: the target must hold a file of
    // its own with the backup's content.
    EXPECT_FALSE(fs::is_symlink(target / "base" / "1" / "16385"));
    EXPECT_EQ(read_file(target / "base" / "1" / "16385"), page('n'));
    EXPECT_EQ(read_file(outside / "other"), "other");

    // An increment whose file is a link in the target is refused.
    write_file(backup / "base" / "1" / "16384_incremental", increment({{1, 'b'}}));
    // The increment replaces page 1 of "16384", which is now a link to a relation outside the
    // target.
    fs::create_symlink(outside / "relation", target / "base" / "1" / "16384");
    const auto refused = dorvane::subcommands::restore::restore_incremental(*dir, **into, false, progress);
    ASSERT_FALSE(refused.has_value());
    // Had the link been followed, bytes 8192 to 16383 of this file would be 'b' instead of 'o'.
    EXPECT_EQ(read_file(outside / "relation"), page('o') + page('o'));
}

}  // namespace
