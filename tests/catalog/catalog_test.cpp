/*
 * Checks the catalog, the JSON file that lists the backups of one directory, from loading and
 * saving to chains of parent links and the files behind them. load_or_create takes the directory,
 * whether the caller holds the lock, and whether creating a missing catalog is refused. Repairs,
 * such as cancelling an unfinished backup, are left to the lock holder. A save goes through
 * catalog.json.tmp, which then replaces catalog.json, so a failed save leaves the old file whole.
 * Tests of loading and saving work in a TempDir; the chain tests use new_stub and need no files.
 */
#include "catalog/catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/backward_compatibility/backward_compatibility.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::catalog;
using namespace dorvane::catalog::backup;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;
namespace bc = dorvane::catalog::backward_compatibility;

DateTime at_seconds(long long seconds, long long ns = 0) {
    return DateTime(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(ns);
}

// The status is set with set_status, not finish, so the end time stays empty whatever the status.
// Without a parent argument the link is left unset, even for an incremental kind, which the tests
// of incomplete chains use. The start time matters where backups are compared by age; otherwise it
// is 0.
Backup record(const char* id, Kind kind, Status status, const char* parent = nullptr, long long start = 0) {
    Backup backup = Backup::start(Identifier(id), at_seconds(start), kind, false, false);
    backup.set_status(std::move(status));
    if (parent != nullptr) {
        backup.parent = Identifier(parent);
    }
    return backup;
}

std::vector<std::string> ids(const std::optional<std::vector<const Backup*>>& list) {
    std::vector<std::string> out;
    // value() throws on an empty optional, so a chain that was refused fails the test instead of
    // passing for an empty list.
    for (const Backup* backup : list.value()) {
        out.push_back(backup->identifier().text());
    }
    return out;
}

// The chain of the message that reached the caller, one text per link.
std::vector<std::string> chain_of(const ::errors::Base& error) {
    std::vector<std::string> out;
    // The walk goes from the outermost error to its first cause, so index 0 holds what the caller
    // sees first and back() holds the root reason.
    for (const ::errors::Base* link = &error; link != nullptr; link = link->cause()) {
        out.push_back(link->text());
    }
    return out;
}

// Doubled braces are fmt's way to write one brace. The result has seven lines and no line break at
// the end. The path goes in without JSON escaping, so it must not contain quotes or backslashes.
std::string empty_catalog_text(const fs::path& dir) {
    return fmt::format("{{\n  \"catalog_dir\": {{\n    \"inner\": \"{}\"\n  }},\n  \"backups\": {{}},\n  \"dorvane_version\": \"{}\"\n}}",
                       dir.string(), DorvaneVersion::current().to_string());
}

// A current-format file with one record, written compactly so that a rewrite shows.
std::string compact_catalog(const fs::path& dir, const std::string& id, const std::string& status,
                            const std::string& key = "") {
    // The status goes in as raw JSON, so callers pass its quotes too. The key of the entry is the
    // identifier unless a different one is given, which lets a test make the two disagree.
    // Optional keys are left out and stop_lsn is an empty object, so the text also relies on the
    // reader's defaults.
    return fmt::format(
        R"({{"catalog_dir":{{"inner":"{}"}},"backups":{{"{}":{{"identifier":"{}","status":{},"size":0,"archived":false,"kind":{{"Full":"Direct"}},"stream":false,"start_lsn":{{"lsn":null,"timeline":null}},"stop_lsn":{{}},"start_time":"2024-01-01 00:00:00.000000000 +00:00","end_time":null,"cluster_version":0,"base_version":"Undefined"}}}},"dorvane_version":"0.1.0"}})",
        dir.string(), key.empty() ? id : key, id, status);
}

TEST(CatalogLoad, CreatesTheEmptyCatalogOfSevenLines) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "a" / "backups";
    // Neither "a" nor "backups" exists yet, so the load has to create the whole path as well as
    // the file. The call succeeds without the lock: creating a missing catalog is not reserved for
    // the lock holder.
    auto catalog = Catalog::load_or_create(dir, false, false);
    ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());
    EXPECT_EQ(read_file(dir / "catalog.json"), empty_catalog_text(dir));
    EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms(0750) & ~fs::perms(::umask(::umask(0))));
    EXPECT_TRUE(catalog->backups.empty());
    EXPECT_EQ(catalog->catalog_dir.as_path(), dir);
}

TEST(CatalogLoad, RefusesToCreateWhenAsked) {
    TempDir tmp;
    // The third argument forbids creation, so a missing file is an error even for the lock holder,
    // and nothing may be left on disk.
    auto catalog = Catalog::load_or_create(tmp.path(), true, true);
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error().kind(), ErrorKind::RefuseToCreateCatalog);
    EXPECT_FALSE(fs::exists(tmp.path() / "catalog.json"));
}

TEST(CatalogLoad, CancelsInProgressOnlyForTheLockHolder) {
    TempDir tmp;
    const fs::path file = tmp.path() / "catalog.json";
    const std::string text = compact_catalog(tmp.path(), "A1", "\"InProgress\"");

    // A reader cannot tell a dead backup from one that another process is still writing, so it
    // reports the status as stored and leaves the file alone. The compact text would come back
    // indented from a save, so equality shows that no save took place.
    write_file(file, text);
    auto reader = Catalog::load_or_create(tmp.path(), false, false);
    ASSERT_TRUE(reader.has_value()) << chain_text(reader.error());
    EXPECT_EQ(reader->backup(Identifier("A1"))->status(), Status::in_progress());
    EXPECT_EQ(read_file(file), text);

    // The lock holder may conclude that the process behind the entry is gone and marks it
    // cancelled. The end time stays empty, since nobody recorded when it stopped. The later load
    // without the lock makes no repairs, so the status it sees must have come from disk.
    auto holder = Catalog::load_or_create(tmp.path(), true, true);
    ASSERT_TRUE(holder.has_value()) << chain_text(holder.error());
    EXPECT_EQ(holder->backup(Identifier("A1"))->status(), Status::cancelled());
    EXPECT_EQ(holder->backup(Identifier("A1"))->end_time(), std::nullopt);
    auto reread = Catalog::load_or_create(tmp.path(), false, true);
    EXPECT_EQ(reread->backup(Identifier("A1"))->status(), Status::cancelled());
    EXPECT_NE(read_file(file), text);
}

// A backup left `Changing` by a rewrite cut short stays so for the lock holder: the
// command that began the change completes it when run again.
TEST(CatalogLoad, LeavesAChangingBackupForItsRerun) {
    TempDir tmp;
    const fs::path file = tmp.path() / "catalog.json";
    const std::string text = compact_catalog(tmp.path(), "A1", "\"Changing\"");
    write_file(file, text);
    auto holder = Catalog::load_or_create(tmp.path(), true, true);
    ASSERT_TRUE(holder.has_value()) << chain_text(holder.error());
    // Cancelling applies to InProgress alone. Were Changing treated the same way, the rerun could
    // no longer recognise the backup it has to complete.
    EXPECT_EQ(holder->backup(Identifier("A1"))->status(), Status::changing());
    EXPECT_EQ(read_file(file), text);
}

TEST(CatalogLoad, ALoadThatChangesNothingWritesNothing) {
    TempDir tmp;
    const fs::path file = tmp.path() / "catalog.json";
    const std::string text = compact_catalog(tmp.path(), "A1", "\"Done\"");
    write_file(file, text);
    // A save puts a new file in place of the old one, which changes the inode number even if the
    // bytes are equal. Comparing inodes before and after therefore catches a rewrite that a
    // comparison of the text could miss.
    struct ::stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // No lock holder rewrites a file that loads unchanged, restore or not: on a full
    // disk the rewrite would fail every command.
    for (const bool no_create : {true, false}) {
        ASSERT_TRUE(Catalog::load_or_create(tmp.path(), true, no_create).has_value());
        ASSERT_TRUE(Catalog::load_or_create(tmp.path(), false, no_create).has_value());
    }
    struct ::stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(read_file(file), text);
    EXPECT_FALSE(fs::exists(tmp.path() / "catalog.json.tmp"));
}

TEST(CatalogLoad, WhatIsNotARegularFileIsRefusedUnread) {
    TempDir tmp;
    const fs::path file = tmp.path() / "catalog.json";
    // Each entry is made by a callable, because the four need different system calls. An ASSERT
    // inside one of them returns from that callable, not from the test, so a failed setup is
    // recorded but the checks after it still run.
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        // A FIFO would block the load for ever, a device would feed it without end.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
             fs::create_symlink(tmp.path() / "fifo", file);
         }},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", file); }},
        {"a directory", [&] { fs::create_directory(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a link itself and not its target, so clearing the link to /dev/zero
        // leaves the device alone. The FIFO behind the second case has its own name and is removed
        // separately, or a repeated mkfifo would fail.
        fs::remove_all(file);
        fs::remove_all(tmp.path() / "fifo");
        c.make();
        for (const bool holder : {false, true}) {
            auto catalog = Catalog::load_or_create(tmp.path(), holder, false);
            ASSERT_FALSE(catalog.has_value());
            // The kind is CatalogLoadError because the refusal comes before any content is parsed;
            // damaged text gives CatalogUpdateError instead. The root text below differs for
            // links, where the refusal is the system's own error for a link that may not be
            // followed.
            EXPECT_EQ(catalog.error().kind(), ErrorKind::CatalogLoadError);
            // A link at the catalog's name is refused as a link, never followed.
            EXPECT_EQ(chain_of(catalog.error()).back(), std::string(c.what).starts_with("a link")
                                                            ? "Too many levels of symbolic links (os error 40)"
                                                            : "not a regular file");
        }
    }
}

TEST(CatalogLoad, NestingDeeperThanAnyFormatIsRefused) {
    TempDir tmp;
    const fs::path file = tmp.path() / "catalog.json";
    // The first text never closes its brackets, the second does, and the third is valid JSON with
    // an ordinary key. With 100 arrays inside one object it passes the limit of 64, so the limit
    // holds for well-formed text too. Without it, 80000 levels could exhaust the stack of a parser
    // that calls itself for each level.
    for (const std::string& text : {std::string(80000, '['), std::string(80000, '[') + std::string(80000, ']'),
                                    "{\"backups\": " + std::string(100, '[') + std::string(100, ']') + "}"}) {
        write_file(file, text);
        auto catalog = Catalog::load_or_create(tmp.path(), true, false);
        ASSERT_FALSE(catalog.has_value());
        EXPECT_EQ(catalog.error().kind(), ErrorKind::CatalogUpdateError);
        EXPECT_NE(chain_text(catalog.error()).find("nesting deeper than 64 levels"), std::string::npos)
            << chain_text(catalog.error());
        EXPECT_EQ(read_file(file), text);
    }
}

TEST(CatalogLoad, TheLockHolderFinishesDeletionsCutShort) {
    TempDir tmp;
    // `remove` renamed A0 and was killed before it saved the catalog without A0.
    write_file(tmp.path() / "catalog.json", compact_catalog(tmp.path(), "A0", "\"Done\""));
    // The directory name is the identifier plus ".removing", which is how a load matches the
    // remains to the record A0. The other entries are there to be kept: a backup directory without
    // a record, the wal directory, and a plain file that merely has the same ending.
    write_file(tmp.path() / "A0.removing" / "base" / "1" / "1259", "half deleted");
    write_file(tmp.path() / "A1" / "PG_VERSION", "15");
    write_file(tmp.path() / "wal" / "000000010000000000000001", "wal");
    write_file(tmp.path() / "note.removing", "a file, not a directory");

    // Without the lock nothing is deleted: another process may be deleting it now.
    auto reader = Catalog::load_or_create(tmp.path(), false, false);
    ASSERT_TRUE(reader.has_value());
    EXPECT_NE(reader->backup(Identifier("A0")), nullptr);
    EXPECT_TRUE(fs::exists(tmp.path() / "A0.removing" / "base" / "1" / "1259"));

    // With the lock, the load deletes the renamed directory and drops its record, then saves. If
    // the record stayed, the catalog would still list A0 as Done with no data behind it.
    auto holder = Catalog::load_or_create(tmp.path(), true, false);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->backup(Identifier("A0")), nullptr);
    EXPECT_FALSE(fs::exists(tmp.path() / "A0.removing"));
    auto reread = Catalog::load_or_create(tmp.path(), false, true);
    ASSERT_TRUE(reread.has_value());
    EXPECT_TRUE(reread->backups.empty()) << "the change was saved";
    EXPECT_EQ(read_file(tmp.path() / "A1" / "PG_VERSION"), "15");
    EXPECT_EQ(read_file(tmp.path() / "wal" / "000000010000000000000001"), "wal");
    EXPECT_EQ(read_file(tmp.path() / "note.removing"), "a file, not a directory");
}

TEST(CatalogLoad, TheRecordedDirectoryIsReplaced) {
    TempDir tmp;
    write_file(tmp.path() / "catalog.json", compact_catalog("/somewhere/else", "A1", "\"Done\""));
    auto catalog = Catalog::load_or_create(tmp.path(), false, false);
    ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());
    // The directory given to the load wins over the recorded one, so a backup directory can be
    // moved as a whole and backup_path still points into it. The explicit save then writes the new
    // location to the file.
    EXPECT_EQ(catalog->catalog_dir.as_path(), tmp.path());
    EXPECT_EQ(catalog->backup_path(Identifier("A1")), tmp.path() / "A1");
    ASSERT_TRUE(catalog->save().has_value());
    EXPECT_NE(read_file(tmp.path() / "catalog.json").find(fmt::format("\"inner\": \"{}\"", tmp.path().string())),
              std::string::npos);
}

TEST(CatalogLoad, AnOlderVersionTextWithoutBackupsLoadsAsCurrent) {
    TempDir tmp;
    write_file(tmp.path() / "catalog.json",
               R"({"catalog_dir": {"inner": "/x"}, "backups": {}, "dorvane_version": "1.4.0"})");
    auto catalog = Catalog::load_or_create(tmp.path(), false, false);
    ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());
    // The version text read from the file is kept, not raised to the running version, both in
    // memory and on disk.
    EXPECT_EQ(catalog->dorvane_version.to_string(), "1.4.0");
    EXPECT_NE(read_file(tmp.path() / "catalog.json").find("\"dorvane_version\": \"1.4.0\""), std::string::npos);
}

TEST(CatalogLoad, DamagedFilesAreReportedAndLeftAlone) {
    TempDir tmp;
    const fs::path file = tmp.path() / "catalog.json";
    const std::string valid = compact_catalog(tmp.path(), "A1", "\"Done\"");
    std::string missing_key = valid;
    // The text of the size key with its comma is nine characters long, so the erase removes
    // exactly that pair and leaves valid JSON that lacks one required key.
    missing_key.erase(missing_key.find(R"("size":0,)"), 9);
    std::string status_twice = valid;
    // The second status has the same value as the first and is still refused. A parser that
    // silently kept one of them would hide the damage.
    status_twice.insert(status_twice.find(R"("size":0)"), R"("status":"Done",)");
    for (const std::string& text :
         {std::string(), std::string("not json"), valid.substr(0, valid.size() / 2), valid + " x", missing_key,
          status_twice, std::string(R"({"catalog_dir": {"inner": "/x"}, "catalog_dir": {"inner": "/y"}, "backups": {}, "dorvane_version": "1.0.0"})"),
          std::string(R"({"catalog_dir": {"inner": "/x"}, "backups": {}, "dorvane_version": "one"})")}) {
        write_file(file, text);
        for (const bool holder : {false, true}) {
            auto catalog = Catalog::load_or_create(tmp.path(), holder, false);
            ASSERT_FALSE(catalog.has_value()) << text;
            EXPECT_EQ(catalog.error().kind(), ErrorKind::CatalogUpdateError);
            // The chain has at least three links: the catalog's own error, the error from the
            // version-by-version reading, and a reason below it. The cast checks the type of the
            // middle one, so a caller can tell a file no known version can read from other
            // failures.
            const auto chain = chain_of(catalog.error());
            ASSERT_GE(chain.size(), 3U);
            EXPECT_EQ(chain[0], "CatalogUpdateError");
            const auto* cause = dynamic_cast<const bc::Error*>(catalog.error().cause());
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(cause->kind(), bc::ErrorKind::CanNotParseCatalogWithinKnownVersions);
            EXPECT_EQ(read_file(file), text) << "the damaged file must stay as it was";
            EXPECT_FALSE(fs::exists(tmp.path() / "catalog.json.tmp"));
        }
    }
    // Trailing white space is fine.
    write_file(file, valid + " \n\t");
    EXPECT_TRUE(Catalog::load_or_create(tmp.path(), false, true).has_value());
}

TEST(CatalogLoad, IdentifiersThatAreNotBase36NamesAreRefused) {
    TempDir tmp;
    const fs::path file = tmp.path() / "catalog.json";
    struct Case {
        std::string text;
        std::string named;
    };
    std::string bad_parent = compact_catalog(tmp.path(), "A1", "\"Done\"");
    // The parent is inserted into otherwise valid text, so this case fails for the parent alone.
    // Parents need the check as much as identifiers, because following a link leads to a name that
    // is joined to the catalog directory.
    bad_parent.insert(bad_parent.find(R"("size":0)"), R"("parent":"../../etc",)");
    // In the fifth case the key is bad and the identifier is fine, and in the sixth it is the
    // other way round, so both are checked on their own. The sixth is also InProgress, which a
    // lock holder would cancel and save; the unchanged file shows that the refusal comes first.
    for (const Case& c : {Case{compact_catalog(tmp.path(), "../../etc", "\"Done\""), "../../etc"},
                          Case{compact_catalog(tmp.path(), "abc", "\"Done\""), "abc"},
                          Case{compact_catalog(tmp.path(), "/tmp", "\"Done\""), "/tmp"},
                          Case{compact_catalog(tmp.path(), "", "\"Done\""), ""},
                          Case{compact_catalog(tmp.path(), "A1", "\"Done\"", "A/B"), "A/B"},
                          Case{compact_catalog(tmp.path(), "..", "\"InProgress\"", "A1"), ".."},
                          Case{bad_parent, "../../etc"}}) {
        write_file(file, c.text);
        auto catalog = Catalog::load_or_create(tmp.path(), true, false);
        ASSERT_FALSE(catalog.has_value()) << c.text;
        EXPECT_EQ(catalog.error().kind(), ErrorKind::InvalidBackupIdentifier);
        EXPECT_EQ(catalog.error().arg("identifier"), c.named);
        EXPECT_EQ(catalog.error().arg("path"), file.string());
        EXPECT_EQ(read_file(file), c.text);
    }
}

TEST(CatalogSave, RoundTripAndOrderByIdentifier) {
    TempDir tmp;
    auto catalog = Catalog::load_or_create(tmp.path(), false, false).value();
    // B2 is added before its parent A1 exists, which insertion allows: links are resolved when a
    // chain is walked, not when a record is added. Adding in reverse order also shows that the
    // file is sorted by identifier and not by time of insertion.
    Backup b = record("B2", Kind::incremental(CopyKind::Stream), Status::error("x\ny"), "A1", 20);
    b.set_checksum(Checksum{7});
    ASSERT_TRUE(catalog.add_and_save_backup(b).has_value());
    ASSERT_TRUE(catalog.add_and_save_backup(record("A1", Kind::full(CopyKind::Direct), Status::done())).has_value());
    const std::string text = read_file(tmp.path() / "catalog.json");
    EXPECT_LT(text.find("\"A1\": {"), text.find("\"B2\": {"));
    EXPECT_NE(text.back(), '\n');

    // Writing the loaded catalog again must give the same bytes, line break in the error text
    // included. This would fail if a field were read but not written, or the reverse.
    auto loaded = Catalog::load_or_create(tmp.path(), false, true).value();
    EXPECT_EQ(loaded.backups, catalog.backups);
    EXPECT_EQ(loaded.to_text().value(), text);
}

// The catalog is open to no other user, whatever mode an older version or the umask
// gave it, and keeps its owner: a save by root leaves it to the backups directory's
// user.
TEST(CatalogSave, NeverOpensTheCatalogToOthersAndKeepsItsOwner) {
    struct Case {
        fs::perms before;
        fs::perms after;
    };
    // The three results equal the old mode masked with 0640: 0644 loses read access for others,
    // 0666 also loses write access for the group, and 0600 is not widened.
    for (const Case& c : {Case{fs::perms(0600), fs::perms(0600)}, Case{fs::perms(0644), fs::perms(0640)},
                          Case{fs::perms(0666), fs::perms(0640)}}) {
        TempDir tmp;
        auto catalog = Catalog::load_or_create(tmp.path(), false, false).value();
        const fs::path file = tmp.path() / "catalog.json";
        fs::permissions(file, c.before);
        ASSERT_TRUE(catalog.add_and_save_backup(record("A1", Kind::full(CopyKind::Direct), Status::done())).has_value());
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, c.after) << fmt::format("{:o}", int(c.before));
    }
    TempDir fresh;
    // With the umask at 0 the mode of the new file comes from the code alone. The mask belongs to
    // the whole process, so it is put back before the ASSERT, which could leave the test early.
    const mode_t mask = ::umask(0);
    const auto made = Catalog::load_or_create(fresh.path(), false, false);
    ::umask(mask);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(fs::status(fresh.path() / "catalog.json").permissions() & fs::perms::all, fs::perms(0640));

    // Giving a directory to another user needs root, so this part is skipped for ordinary users.
    // The file was made by root above, so its owner can only change through the save.
    if (::geteuid() == 0) {
        // Root saving the catalog of a directory another user owns hands it to them.
        ASSERT_EQ(::chown(fresh.path().c_str(), 65534, 65534), 0);
        auto catalog = Catalog::load_or_create(fresh.path(), false, true).value();
        ASSERT_TRUE(catalog.add_and_save_backup(record("A1", Kind::full(CopyKind::Direct), Status::done())).has_value());
        struct ::stat st {};
        ASSERT_EQ(::stat((fresh.path() / "catalog.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

TEST(CatalogSave, ReplacesTheFileAtomicallyAndKeepsItsMode) {
    TempDir tmp;
    auto catalog = Catalog::load_or_create(tmp.path(), false, false).value();
    const fs::path file = tmp.path() / "catalog.json";
    fs::permissions(file, fs::perms(0640));
    ASSERT_TRUE(catalog.add_and_save_backup(record("A1", Kind::full(CopyKind::Direct), Status::done())).has_value());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_FALSE(fs::exists(tmp.path() / "catalog.json.tmp"));

    // A save that cannot write leaves the previous catalog whole.
    const std::string before = read_file(file);
    // A directory cannot be replaced by the temporary file, so the save fails before catalog.json
    // is touched. The record is already in memory by then and is not taken back, so after a failed
    // save the object and the file differ.
    fs::create_directory(tmp.path() / "catalog.json.tmp");
    auto failed = catalog.update_and_save_backup(record("A2", Kind::full(CopyKind::Direct), Status::done()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::CatalogSaveError);
    EXPECT_EQ(failed.error().arg("path"), file.string());
    EXPECT_EQ(read_file(file), before);
    EXPECT_NE(catalog.backup(Identifier("A2")), nullptr) << "the change stays in memory";
}

// Whatever someone put at the temporary name (a link to a file elsewhere, another name
// of it, a FIFO) is replaced, never written through or waited on.
TEST(CatalogSave, AnEntryAtTheTemporaryNameIsReplacedNotFollowed) {
    TempDir tmp;
    auto catalog = Catalog::load_or_create(tmp.path() / "backups", false, false).value();
    const fs::path outside = tmp / "outside";
    const fs::path temporary = tmp / "backups" / "catalog.json.tmp";
    for (const auto& plant : dorvane::testing::planted_entries()) {
        SCOPED_TRACE(plant.name);
        // The outside file is written anew for each planted entry, so damage from one case cannot
        // carry over into the next.
        write_file(outside, "outside");
        ASSERT_TRUE(plant.plant(temporary, outside));
        ASSERT_TRUE(catalog.save().has_value());
        EXPECT_EQ(read_file(outside), "outside");
        // A count of 1 shows that a planted hard link was removed. symlink_status on the next line
        // does not follow links, so a dangling link left behind would be noticed too.
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        EXPECT_TRUE(Catalog::load_or_create(tmp.path() / "backups", false, true).has_value());
    }
}

TEST(CatalogSave, APathThatIsNotUtf8CannotBeWritten) {
    TempDir tmp;
    // The byte 0xff cannot occur in UTF-8, and JSON text must be UTF-8, so the directory cannot be
    // recorded. The text is produced before the file is opened, hence no partial catalog.json.
    const fs::path dir = tmp.path() / std::string("bad\xff");
    auto catalog = Catalog::load_or_create(dir, false, false);
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error().kind(), ErrorKind::CatalogSerializationError);
    EXPECT_FALSE(fs::exists(dir / "catalog.json"));
}

TEST(CatalogOperations, IdentifiersAndInsertion) {
    Catalog catalog = Catalog::new_stub("/nowhere");
    const DateTime t = at_seconds(1704067200);  // 2024-01-01 00:00:00 UTC
    // A taken identifier moves the time on by one second until a free one is found. With 00:00:00
    // and 00:00:01 both taken, the third call gives the identifier of 00:00:02.
    EXPECT_EQ(catalog.free_identifier(t).text(), "LQU5M2O0");
    ASSERT_TRUE(catalog.add_backup(record("LQU5M2O0", Kind::full(CopyKind::Direct), Status::done())).has_value());
    EXPECT_EQ(catalog.free_identifier(t).text(), "LQU5M3FS");
    ASSERT_TRUE(catalog.add_backup(record("LQU5M3FS", Kind::full(CopyKind::Direct), Status::done())).has_value());
    EXPECT_EQ(catalog.free_identifier(t), Base36Encoder::encode(t + std::chrono::seconds(2)));

    auto again = catalog.add_backup(record("LQU5M2O0", Kind::full(CopyKind::Direct), Status::error("other")));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ErrorKind::BackupIdentifierExists);
    EXPECT_EQ(again.error().arg("identifier"), "LQU5M2O0");
    // The refused insertion must not overwrite: the record still has the status Done, not the new
    // error. backup_path below only joins names, so X need not be in the catalog.
    EXPECT_EQ(catalog.backup(Identifier("LQU5M2O0"))->status(), Status::done());
    EXPECT_EQ(catalog.backup_path(Identifier("X")), fs::path("/nowhere/X"));
    EXPECT_EQ(catalog.catalog_file_path(), fs::path("/nowhere/catalog.json"));
}

TEST(CatalogOperations, AddAndSaveOfATakenIdentifierWritesNothing) {
    TempDir tmp;
    auto catalog = Catalog::load_or_create(tmp.path(), false, false).value();
    // update_and_save_backup inserts the record when it is absent and replaces it when present,
    // whereas add_and_save_backup refuses a taken identifier. The file therefore changes on the
    // last update but not on the refused add.
    ASSERT_TRUE(catalog.update_and_save_backup(record("A1", Kind::full(CopyKind::Direct), Status::in_progress())).has_value());
    const std::string before = read_file(tmp.path() / "catalog.json");
    EXPECT_FALSE(catalog.add_and_save_backup(record("A1", Kind::full(CopyKind::Direct), Status::done())).has_value());
    EXPECT_EQ(read_file(tmp.path() / "catalog.json"), before);
    ASSERT_TRUE(catalog.update_and_save_backup(record("A1", Kind::full(CopyKind::Direct), Status::done())).has_value());
    EXPECT_NE(read_file(tmp.path() / "catalog.json"), before);
}

class Chains : public ::testing::Test {
protected:
    // Returns nothing because ASSERT needs a void function. A failure ends only this helper; the
    // test that called it goes on.
    void add(Backup backup) { ASSERT_TRUE(catalog.add_backup(std::move(backup)).has_value()); }

    Catalog catalog = Catalog::new_stub("/b");
};

TEST_F(Chains, RestoreChainSkipsUnfinishedAncestors) {
    // The walk follows parent links from the requested backup and the result is turned round,
    // oldest first. I1 failed, so it is left out, but its link still leads to F. I3 is kept
    // although it is in progress, because the status filter applies to ancestors and not to the
    // backup asked for.
    add(record("F", Kind::full(CopyKind::Direct), Status::done()));
    add(record("I1", Kind::incremental(CopyKind::Direct), Status::error("e"), "F"));
    add(record("I2", Kind::incremental(CopyKind::Direct), Status::done(), "I1"));
    add(record("I3", Kind::incremental(CopyKind::Direct), Status::in_progress(), "I2"));
    EXPECT_EQ(ids(catalog.backups_chain(Identifier("I3"))), (std::vector<std::string>{"F", "I2", "I3"}));
    EXPECT_EQ(ids(catalog.backups_chain(Identifier("F"))), (std::vector<std::string>{"F"}));
    EXPECT_FALSE(catalog.backups_chain(Identifier("NOPE")).has_value());
    EXPECT_EQ(catalog.progenitor_backup(Identifier("I3"))->identifier().text(), "F");
    EXPECT_EQ(catalog.backup_progenitor(Identifier("NOPE")), nullptr);

    catalog.backup_mut(Identifier("F"))->set_status(Status::error("e"));
    EXPECT_EQ(ids(catalog.backups_chain(Identifier("I3"))), (std::vector<std::string>{"I2", "I3"}));
    catalog.backup_mut(Identifier("F"))->set_status(Status::done());
    // With I1 gone, the link from I2 leads nowhere and the walk stops there. F is still in the
    // catalog but cannot be reached, so the result is shorter without an error.
    // complete_backups_chain is the call that refuses such a gap.
    catalog.backups.erase(Identifier("I1"));
    EXPECT_EQ(ids(catalog.backups_chain(Identifier("I3"))), (std::vector<std::string>{"I2", "I3"}));
}

TEST_F(Chains, DescendantsDeepestFirst) {
    add(record("F", Kind::full(CopyKind::Direct), Status::done()));
    add(record("I1", Kind::incremental(CopyKind::Direct), Status::done(), "F"));
    add(record("I2", Kind::incremental(CopyKind::Direct), Status::cancelled(), "I1"));
    // This walk goes the other way, from a backup to those built on it, and puts the backup itself
    // last. No status filter applies: the cancelled I2 is listed too. Handled in this order, a
    // backup comes after the ones that depend on it.
    EXPECT_EQ(ids(catalog.older_backups_chain(Identifier("F"))), (std::vector<std::string>{"I2", "I1", "F"}));
    EXPECT_EQ(ids(catalog.older_backups_chain(Identifier("I2"))), (std::vector<std::string>{"I2"}));
    EXPECT_FALSE(catalog.older_backups_chain(Identifier("X")).has_value());
    EXPECT_EQ(catalog.backup_child(*catalog.backup(Identifier("I1")))->identifier().text(), "I2");
    EXPECT_EQ(catalog.backup_parent(*catalog.backup(Identifier("F"))), nullptr);
}

TEST_F(Chains, ACycleOfParentsEndsTheWalk) {
    add(record("A", Kind::incremental(CopyKind::Direct), Status::done(), "B"));
    add(record("B", Kind::incremental(CopyKind::Direct), Status::done(), "A"));
    // From A the link leads to B and back to A, which has been seen, so the walk stops with two
    // entries. Without that stop a damaged catalog would keep the program in a loop.
    EXPECT_EQ(ids(catalog.backups_chain(Identifier("A"))), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(ids(catalog.older_backups_chain(Identifier("A"))), (std::vector<std::string>{"B", "A"}));
}

// A restore or a validation needs the whole chain down to a finished full backup.
TEST_F(Chains, OnlyAChainReachingADoneFullBackupIsComplete) {
    add(record("F", Kind::full(CopyKind::Direct), Status::done()));
    add(record("I1", Kind::incremental(CopyKind::Direct), Status::done(), "F"));
    add(record("I2", Kind::incremental(CopyKind::Direct), Status::done(), "I1"));
    add(record("E", Kind::full(CopyKind::Direct), Status::error("e")));
    add(record("J1", Kind::incremental(CopyKind::Direct), Status::done(), "E"));
    add(record("O1", Kind::incremental(CopyKind::Direct), Status::done(), "GONE"));
    add(record("O2", Kind::incremental(CopyKind::Direct), Status::done(), "O1"));
    add(record("C1", Kind::incremental(CopyKind::Direct), Status::done(), "C2"));
    add(record("C2", Kind::incremental(CopyKind::Direct), Status::done(), "C1"));
    add(record("N", Kind::incremental(CopyKind::Direct), Status::done()));

    struct Case {
        const char* identifier;
        // An empty vector can mark a refusal because a chain that is accepted contains at least
        // the backup itself.
        std::vector<std::string> chain;  // empty: refused
    };
    const Case cases[] = {
        {"F", {"F"}},
        {"I2", {"F", "I1", "I2"}},
        {"J1", {}},  // its full backup failed
        {"O1", {}},  // its parent is not in the catalog
        {"O2", {}},  // an ancestor's parent is not in the catalog
        {"C1", {}},  // parents in a loop
        {"N", {}},   // an incremental backup without parent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto chain = catalog.complete_backups_chain(Identifier(c.identifier));
        if (c.chain.empty()) {
            ASSERT_FALSE(chain.has_value());
            EXPECT_EQ(chain.error().kind(), ErrorKind::IncompleteBackupChain);
            EXPECT_EQ(chain.error().arg("identifier"), c.identifier);
        } else {
            ASSERT_TRUE(chain.has_value()) << chain_text(chain.error());
            EXPECT_EQ(ids(*chain), c.chain);
        }
    }
}

TEST_F(Chains, LastBackup) {
    EXPECT_EQ(catalog.last_backup(false), nullptr);
    // The start times are out of step with the names: B is the latest at 30, although C sorts
    // last. The expected B therefore shows that time decides, and with the argument true the
    // failed B is passed over for C at 20.
    add(record("A", Kind::full(CopyKind::Direct), Status::done(), nullptr, 10));
    add(record("B", Kind::full(CopyKind::Direct), Status::error("e"), nullptr, 30));
    add(record("C", Kind::full(CopyKind::Direct), Status::done(), nullptr, 20));
    EXPECT_EQ(catalog.last_backup(false)->identifier().text(), "B");
    EXPECT_EQ(catalog.last_backup(true)->identifier().text(), "C");
    catalog.backups.erase(Identifier("A"));
    catalog.backups.erase(Identifier("C"));
    EXPECT_EQ(catalog.last_backup(true), nullptr);
}

TEST(CatalogFiles, FileChainAlongTheChain) {
    TempDir tmp;
    Catalog catalog = Catalog::new_stub(tmp.path());
    Backup full = record("F", Kind::full(CopyKind::Direct), Status::done());
    full.set_compressed_size(Size{10});
    Backup i1 = record("I1", Kind::incremental(CopyKind::Direct), Status::done(), "F");
    Backup i2 = record("I2", Kind::incremental(CopyKind::Direct), Status::done(), "I1");
    Backup plain = record("P", Kind::full(CopyKind::Direct), Status::done());
    fs::create_directories(tmp.path() / "I1" / "base" / "5");
    write_file(tmp.path() / "I1" / "base" / "5" / "1259_incremental", "x");
    // The chain holds plain pointers, so the backups it points to must outlive it. It is ordered
    // oldest first, and the places come back in the same order.
    const std::vector<const Backup*> chain{&full, &i1, &i2};
    const auto places = catalog.get_backup_file_chain(chain, "base/5/1259");
    // Three backups give two places. F has a compressed size, so its place is inside the archive,
    // though no archive exists here. I1 has the file with the _incremental ending on disk. I2 has
    // nothing for this path and is left out. P below has no compressed size and gets a plain path,
    // also without a check on disk.
    ASSERT_EQ(places.size(), 2U);
    EXPECT_EQ(places[0], (FileChain{FileChain::Archived{tmp.path() / "F" / "F.tar.lz4", "base/5/1259"}}));
    EXPECT_EQ(places[0].to_string(), (tmp.path() / "F" / "F.tar.lz4").string() + ":base/5/1259");
    EXPECT_EQ(places[1], (FileChain{FileChain::Incremental{tmp.path() / "I1" / "base" / "5" / "1259_incremental"}}));
    const std::vector<const Backup*> plain_chain{&plain};
    EXPECT_EQ(catalog.get_backup_file_chain(plain_chain, "base/5/1259")[0],
              (FileChain{FileChain::Plain{tmp.path() / "P" / "base/5/1259"}}));
}

TEST(CatalogFiles, WriteToBackupAddsTheBytesToTheSize) {
    TempDir tmp;
    Catalog catalog = Catalog::new_stub(tmp.path());
    Backup backup = record("A1", Kind::full(CopyKind::Direct), Status::in_progress());
    auto dir = dorvane::fs_utils::TargetTree::make_new(tmp.path(), "A1", 0750);
    ASSERT_TRUE(dir.has_value());
    // Ten bytes are in place before a write of five. A write that did not cut the file would leave
    // START56789.
    write_file(tmp.path() / "A1" / "backup_label", "0123456789");
    const std::string label = "START";
    // The backup's own copy of the data directory's label is replaced whole: no tail
    // of the longer copy stays behind the server's label.
    ASSERT_TRUE(catalog.write_to_backup(backup, **dir, "backup_label", std::as_bytes(std::span(label))).has_value());
    EXPECT_EQ(read_file(tmp.path() / "A1" / "backup_label"), "START");
    // The size grows by the five bytes written; the ten that were replaced are neither counted nor
    // subtracted.
    EXPECT_EQ(backup.size().bytes(), 5U);

    // Anything else at the name was not written by the backup: refused, not followed.
    const fs::path outside = tmp / "outside";
    for (const auto& plant : dorvane::testing::planted_entries()) {
        SCOPED_TRACE(plant.name);
        write_file(outside, "outside");
        const fs::path at = tmp.path() / "A1" / "tablespace_map";
        ASSERT_TRUE(plant.plant(at, outside));
        auto refused = catalog.write_to_backup(backup, **dir, "tablespace_map", std::as_bytes(std::span(label)));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ErrorKind::CommonError);
        const std::string text = ::errors::chain_text(refused.error());
        EXPECT_NE(text.find("File exists"), std::string::npos) << text;
        EXPECT_EQ(read_file(outside), "outside");
        // remove deletes the planted entry itself and not what a link points to, which frees the
        // name for the next case.
        fs::remove(at);
    }
    // The refused writes must not count, or the recorded size would exceed what the backup wrote.
    EXPECT_EQ(backup.size().bytes(), 5U);

    // A link at a directory's name is not gone through.
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", tmp.path() / "A1" / "x");
    // The link sits in the middle of the path, not at its end, so checking the last name would not
    // be enough. The empty target directory shows that no file was created through it.
    auto through = catalog.write_to_backup(backup, **dir, "x/y", std::as_bytes(std::span(label)));
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().kind(), ErrorKind::CommonError);
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
    EXPECT_EQ(backup.size().bytes(), 5U);
}

}  // namespace
