// The chain of an incremental backup, the incremental copy of one file, and the
// applying of increment files.
#include "incremental/incremental.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "incremental/pages.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Catalog;
using dorvane::catalog::Identifier;
using dorvane::catalog::backup::Backup;
using dorvane::catalog::backup::CopyKind;
using dorvane::catalog::backup::Kind;
using dorvane::catalog::backup::Status;
using dorvane::directory::Directory;
using dorvane::incremental::ErrorKind;
using dorvane::incremental::FileLocation;
using dorvane::incremental::bitmap::PageSignature;
using dorvane::testing::TempDir;
using namespace dorvane::incremental;
using namespace dorvane::testing::pages;

// Builds a catalog entry. A null `parent` makes the backup the root of a chain, and an empty
// `start` leaves the start position unset, which one case below needs.
Backup record(const char* id, Kind kind, Status status, const char* parent, std::optional<Lsn> start) {
    Backup backup = Backup::start(Identifier(id), {}, kind, false, false);
    backup.set_status(std::move(status));
    if (parent != nullptr) backup.parent = Identifier(parent);
    if (start) backup.set_start_lsn_value(*start);
    return backup;
}

TEST(IncrementalBackupsInfo, ListsTheDoneChainOldestFirst) {
    TempDir dir;
    auto catalog = Catalog::with_directory(dir.path()).value();
    const auto inc = Kind::incremental(CopyKind::Direct);
    ASSERT_TRUE(catalog.add_backup(record("F", Kind::full(CopyKind::Direct), Status::done(), nullptr, Lsn{1, 0})));
    // P names this failed backup as its parent. The walk has to pass through it to reach F, but
    // must not list it, as its files cannot be relied on.
    ASSERT_TRUE(catalog.add_backup(record("I", inc, Status::error("broken"), "F", Lsn{2, 0})));
    ASSERT_TRUE(catalog.add_backup(record("P", inc, Status::done(), "I", Lsn{3, 0x10})));
    ASSERT_TRUE(catalog.add_backup(record("Q", inc, Status::done(), "P", std::nullopt)));

    auto info = IncrementalBackupsInfo::new_(catalog, Identifier("P"));
    ASSERT_TRUE(info.has_value());
    // The walk goes from P back to its oldest ancestor while the list comes out the other way
    // round, which is also the order in which file locations are searched.
    EXPECT_EQ(info->chain(), (std::vector<fs::path>{catalog.backup_path(Identifier("F")),
                                                    catalog.backup_path(Identifier("P"))}));
    // This is the start position of P, the backup asked for, not of F or of the skipped I.
    EXPECT_EQ(info->last_lsn(), (Lsn{3, 0x10}));
    const fs::path f = catalog.backup_path(Identifier("F"));
    const fs::path p = catalog.backup_path(Identifier("P"));
    // Each location joins a backup's root with the same relative directory, and the root is kept
    // beside it so that paths relative to the backup can be formed later.
    EXPECT_EQ(info->file_locations("base/1"),
              (std::vector<FileLocation>{{f, f / "base/1"}, {p, p / "base/1"}}));

    // Q is done and has a sound chain, but without a start position there is no point in the log
    // to count changes from, so the lookup fails as a whole.
    auto missing_lsn = IncrementalBackupsInfo::new_(catalog, Identifier("Q"));
    ASSERT_FALSE(missing_lsn.has_value());
    EXPECT_EQ(missing_lsn.error().kind(), ErrorKind::StartLsnMissing);
    EXPECT_EQ(missing_lsn.error().key(), "start_lsn_missing");
    EXPECT_EQ(missing_lsn.error().arg("identifier"), "Q");

    auto unknown = IncrementalBackupsInfo::new_(catalog, Identifier("X"));
    ASSERT_FALSE(unknown.has_value());
    // An unknown identifier is an error rather than an empty chain, which could be mistaken for a
    // backup without ancestors.
    EXPECT_EQ(unknown.error().kind(), ErrorKind::CommonError);
}

// A match on a prefix or without regard to case would catch other files: the second list has a
// suffix, a trailing space, lower case, a relation and a different prefix.
TEST(ShouldSkipFileIncremental, WholeNamesOnly) {
    for (const char* name : {"PG_VERSION", "pg_control", "pg_filenode.map", "pg_internal.init"}) {
        EXPECT_TRUE(should_skip_file_incremental(name)) << name;
    }
    for (const char* name : {"pg_control.old", "PG_VERSION ", "pg_version", "16390", "NXD_VERSION"}) {
        EXPECT_FALSE(should_skip_file_incremental(name)) << name;
    }
}

class ApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Page i carries log position 1/i and the checksum of block i, so the three pages differ
        // and a swap shows up in comparisons.
        for (std::uint32_t i = 0; i < 3; ++i) base_.push_back(make_page(Lsn{1, i}, 1, i));
        changed_ = make_page(Lsn{7, 1}, 7, 1);
    }
    // An increment holding page 1 changed, cut short inside a second record when `cut`.
    void write_inc(const fs::path& path, bool cut = false) {
        // The same page goes into records 1 and 2, though its checksum is made for block 1.
        // Applying does not judge the page, so this is enough to see both writes.
        write_increment(path, {record_of(1, changed_, 0), record_of(2, changed_, 0)});
        // 100 bytes into the second record are its 26 byte header and 74 bytes of data, so record
        // 1 is whole and record 2 is not.
        if (cut) fs::resize_file(path, bitmap::k_record_size + 100);
    }

    TempDir dir_;
    std::vector<Page> base_;
    Page changed_{};
};

TEST_F(ApplyTest, PatchesTheBaseFileAndRemovesTheIncrement) {
    const fs::path base = dir_ / "base/1/16390";
    write_pages(base, base_);
    write_inc(dir_ / "base/1/16390_incremental");
    // The base file is found by dropping the `_incremental` suffix from the name, in the same
    // directory.
    ASSERT_TRUE(apply_incremental_file(dir_ / "base/1/16390_incremental").has_value());
    EXPECT_EQ(read_file(base), concat({base_[0], changed_, changed_}));
    // The increment is removed once it has been applied, so a restored directory ends up with
    // plain relation files.
    EXPECT_FALSE(fs::exists(dir_ / "base/1/16390_incremental"));

    // A file that is no increment is left alone.
    ASSERT_TRUE(apply_incremental_file(base).has_value());
    EXPECT_EQ(read_file(base), concat({base_[0], changed_, changed_}));
}

TEST_F(ApplyTest, RefusesWhatIsNoIncrementFile) {
    // The directory bears the suffix of an increment: the name alone must not be enough to open or
    // remove it.
    fs::create_directories(dir_ / "d_incremental");
    // A link to an increment elsewhere and a FIFO (which must not block the open).
    fs::create_directories(dir_ / "elsewhere");
    // A sound increment behind the link, so the refusal comes from the link itself and not from
    // bad contents.
    write_inc(dir_ / "elsewhere" / "16390_incremental");
    fs::create_symlink(dir_ / "elsewhere" / "16390_incremental", dir_ / "link_incremental");
    ASSERT_EQ(::mkfifo((dir_ / "fifo_incremental").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        dorvane::files::ErrorKind kind;
    };
    // The first four have a name but are no regular file, a missing one included. The last two
    // paths have no usable file name from which a base name could be made, and that is reported as
    // its own kind.
    for (const Case& c : {Case{dir_ / "d_incremental", dorvane::files::ErrorKind::IsNotAFile},
                          Case{dir_ / "missing_incremental", dorvane::files::ErrorKind::IsNotAFile},
                          Case{dir_ / "link_incremental", dorvane::files::ErrorKind::IsNotAFile},
                          Case{dir_ / "fifo_incremental", dorvane::files::ErrorKind::IsNotAFile},
                          Case{"/", dorvane::files::ErrorKind::FileNameMissing},
                          Case{dir_ / "x/..", dorvane::files::ErrorKind::FileNameMissing}}) {
        auto result = apply_incremental_file(c.path);
        ASSERT_FALSE(result.has_value()) << c.path;
        // The outer error tells the stage that failed; the exact reason is in its cause, which is
        // why the cause is cast to the files error below.
        EXPECT_EQ(result.error().kind(), ErrorKind::FileError);
        EXPECT_EQ(result.error().text(), "FileError");
        const auto* cause = dynamic_cast<const dorvane::files::Error*>(result.error().cause());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->kind(), c.kind) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "d_incremental"));
    // `link` would be the base belonging to `link_incremental`; its absence shows that the refusal
    // came before a base was created.
    EXPECT_FALSE(fs::exists(dir_ / "link"));
    // The increment the link points to is still there, so it was not consumed by way of the link.
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "16390_incremental"));
}

// What was planted at a base file's name (a link or another name of a file outside,
// a FIFO) is never written through nor waited on: the increment is refused there and
// kept, and the file outside is unchanged.
TEST_F(ApplyTest, PlantedBaseIsNeverWrittenThrough) {
    const fs::path outside = dir_ / "outside";
    for (const auto& plant : dorvane::testing::planted_entries()) {
        SCOPED_TRACE(plant.name);
        // A fresh directory for each plant. This also drops the hard link of an earlier round,
        // which the link count below relies on.
        fs::remove_all(dir_ / "base");
        write_pages(outside, base_);
        // Taken before planting, so that any write that goes through the planted name shows as a
        // difference.
        const auto before = read_file(outside);
        fs::create_directories(dir_ / "base/1");
        ASSERT_TRUE(plant.plant(dir_ / "base/1/16390", outside));
        write_inc(dir_ / "base/1/16390_incremental");
        auto result = apply_incremental_file(dir_ / "base/1/16390_incremental");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::CommonError);
        EXPECT_EQ(read_file(outside), before);
        // A hard link must still be there, hence 2: the call refuses the planted name and does not
        // unlink it. The other kinds do not add a name to the file, so it stays at 1.
        EXPECT_EQ(fs::hard_link_count(outside), std::string(plant.name) == "hard link" ? 2u : 1u);
        // A refused increment has to survive, as it is the sole copy of its pages here and a later
        // attempt needs it.
        EXPECT_TRUE(fs::exists(dir_ / "base/1/16390_incremental"));
    }
}

TEST_F(ApplyTest, MissingBaseIsCreatedAndRemovedAgainOnFailure) {
    // No suffix is needed here: restore_incremental_file takes the target as an argument instead
    // of deriving it from the name.
    write_inc(dir_ / "inc_file");
    const fs::path target = dir_ / "new/dir/16390";
    // Neither `new/dir` nor the file exists, so the call has to create the directories as well.
    ASSERT_TRUE(restore_incremental_file(dir_ / "inc_file", target).has_value());
    // The increment holds pages 1 and 2, so page 0 is a gap that reads as zeros.
    EXPECT_EQ(read_file(target), concat({Page{}, changed_, changed_}));

    write_inc(dir_ / "inc_file", true);
    const fs::path other = dir_ / "new/dir/16391";
    auto failed = restore_incremental_file(dir_ / "inc_file", other);
    ASSERT_FALSE(failed.has_value());
    // The failure is wrapped: this level reports a BitmapError and the cut record is named by the
    // cause.
    EXPECT_EQ(failed.error().kind(), ErrorKind::BitmapError);
    const auto* cause = dynamic_cast<const bitmap::Error*>(failed.error().cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->key(), "unexpected_end_of_incremental_file");
    // The call made this file itself, so nothing older is lost by removing it; left in place, it
    // would pass for a relation with most of its pages missing. A base that existed before is
    // treated differently, as the next test shows.
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(ApplyTest, CutShortIncrementFailsForDataAndRemovesAMapFile) {
    // A relation file keeps the whole records applied, the failure is reported and the
    // increment is kept; a map file is dropped and its increment consumed.
    for (const char* name : {"16390", "16390_fsm", "16390_vm", "16390_fsm.1"}) {
        SCOPED_TRACE(name);
        const fs::path base = dir_ / "base/5" / name;
        write_pages(base, base_);
        fs::path increment = base;
        // Appends to the name itself; joining with `/` would make a path below the file.
        increment += "_incremental";
        write_inc(increment, true);
        auto result = apply_incremental_file(increment);
        EXPECT_EQ(fs::exists(increment), std::string(name) == "16390");
        if (std::string(name) == "16390") {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), ErrorKind::BitmapError);
            // Record 1 was whole and is applied; record 2 was cut, so page 2 still has its base
            // contents.
            EXPECT_EQ(read_file(base), concat({base_[0], changed_, base_[2]}));
        } else {
            // A half-applied map is worse than none: the server rebuilds a missing one.
            EXPECT_TRUE(result.has_value());
            EXPECT_FALSE(fs::exists(base));
        }
    }
    // Only the file's own name makes it a map, never a directory above it.
    const fs::path in_vm_dir = dir_ / "cluster_vm/base/5/16390";
    // A directory whose name ends in `_vm` holds an ordinary relation file. Judging by the whole
    // path would take it for a map and delete the relation on failure.
    write_pages(in_vm_dir, base_);
    write_inc(dir_ / "cluster_vm/base/5/16390_incremental", true);
    EXPECT_FALSE(apply_incremental_file(dir_ / "cluster_vm/base/5/16390_incremental").has_value());
    EXPECT_TRUE(fs::exists(in_vm_dir));
}

TEST_F(ApplyTest, ChainRestoreKeepsTheNewestPage) {
    // full, incremental 1, incremental 2: page 1 changed in both, page 2 only in the first.
    const fs::path target = dir_ / "16390";
    write_pages(target, base_);
    // Both versions of page 1 fit block 1 and differ in log position, 2/1 and 3/1, so the final
    // file tells which increment was applied last.
    const Page first = make_page(Lsn{2, 1}, 2, 1);
    const Page second = make_page(Lsn{3, 1}, 3, 1);
    const Page first_2 = make_page(Lsn{2, 2}, 2, 2);
    write_increment(dir_ / "i1", {record_of(1, first, 0), record_of(2, first_2, 0)});
    write_increment(dir_ / "i2", {record_of(1, second, 0)});
    // The order is what makes the result right: pages are overwritten without comparing log
    // positions, so applying i2 before i1 would leave the older page 1.
    ASSERT_TRUE(restore_incremental_file(dir_ / "i1", target).has_value());
    ASSERT_TRUE(restore_incremental_file(dir_ / "i2", target).has_value());
    // Page 2 comes from the first increment, because the second has no record for it and leaves it
    // as it was.
    EXPECT_EQ(read_file(target), concat({base_[0], second, first_2}));
}

// Copies single files from a data directory into a new backup N, judged against a chain of one
// full backup F. Tests look at the returned number and at the files in N together, as 0 alone is
// ambiguous.
class IncrementalCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint32_t i = 0; i < 3; ++i) pages_.push_back(make_page(Lsn{1, i}, 1, i));
        // The new backup's directory has to exist before copy_from opens it as a target tree.
        fs::create_directories(backup_);
    }

    // Returns the number of bytes copied whole. It is 0 both for an unchanged file and for one
    // stored as an increment, so callers also check backup_files().
    std::expected<std::uint64_t, Error> copy(const fs::path& file, const fs::path& relative_dir,
                                             const bitmap::PageMaps* maps = nullptr) {
        return copy_from(file, data_, relative_dir, maps);
    }
    std::expected<std::uint64_t, Error> copy_from(const fs::path& file, const fs::path& root,
                                                  const fs::path& relative_dir, const bitmap::PageMaps* maps) {
        // One location is enough for these tests: F's root with the directory that matches the
        // source file's.
        const std::vector<FileLocation> locations{{full_, full_ / relative_dir}};
        const auto source = dorvane::files::File::new_(file).value();
        return make_incremental_copy(source, Directory::new_stub(root), *dorvane::fs_utils::TargetTree::open_new(backup_).value(), {}, locations,
                                     maps, nullptr);
    }
    // The files the new backup holds, relative to it.
    std::vector<fs::path> backup_files() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(backup_)) {
            // Directories are left out, so an empty list means that no file was written, whether
            // or not a directory was made on the way.
            if (entry.is_regular_file()) out.push_back(entry.path().lexically_relative(backup_));
        }
        // Directory iteration has no fixed order; sorting lets the result be compared with a
        // literal list, which therefore must be sorted too.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first because the paths below are built from it, and members are initialised in the
    // order of their declaration.
    TempDir dir_;
    fs::path data_ = dir_ / "data";
    fs::path full_ = dir_ / "F";
    fs::path backup_ = dir_ / "N";
    std::vector<Page> pages_;
};

TEST_F(IncrementalCopyTest, UnchangedFileLeavesNothingAndOneChangedPageOneRecord) {
    write_pages(full_ / "base/5/16390", pages_);
    write_pages(data_ / "base/5/16390", pages_);
    // Each page's signature matches the one in F, so the copy leaves no file at all, not even an
    // empty increment.
    EXPECT_EQ(copy(data_ / "base/5/16390", "base/5").value(), 0u);
    EXPECT_TRUE(backup_files().empty());

    auto changed = pages_;
    changed[2] = make_page(Lsn{2, 0}, 2, 2);
    write_pages(data_ / "base/5/16390", changed);
    // Still 0, although a file is written now: records in an increment do not count as bytes
    // copied whole.
    EXPECT_EQ(copy(data_ / "base/5/16390", "base/5").value(), 0u);
    EXPECT_EQ(backup_files(), std::vector<fs::path>{"base/5/16390_incremental"});
    const auto read = read_increment(backup_ / "base/5/16390_incremental");
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].page_number, 2u);
    EXPECT_EQ(read.records[0].data, changed[2]);
}

TEST_F(IncrementalCopyTest, FilesTheChainCannotVouchForAreCopiedWhole) {
    write_pages(full_ / "base/5/16390", pages_);
    write_file(data_ / "PG_VERSION", {std::byte{'1'}, std::byte{'4'}});
    write_file(data_ / "postgresql.conf", {std::byte{'#'}});
    // An empty file has no pages to compare. It must still appear in the backup, or a restore
    // would not bring it back.
    write_file(data_ / "base/5/16399", {});
    auto grown = pages_;
    grown.push_back(make_page(Lsn{1, 3}, 1, 3));
    write_pages(data_ / "base/5/16390", grown);  // page 3 is in no backup
    write_pages(data_ / "base/5/16391", pages_);  // a file no backup holds

    EXPECT_EQ(copy(data_ / "PG_VERSION", "").value(), 2u);
    EXPECT_EQ(copy(data_ / "postgresql.conf", "").value(), 1u);
    // 0 bytes here means an empty file copied whole; the list below has `16399` without the
    // suffix, which sets it apart from an unchanged file.
    EXPECT_EQ(copy(data_ / "base/5/16399", "base/5").value(), 0u);
    // Pages 0 to 2 are the same as in F, but the one unknown page makes the whole file be copied:
    // 4 * 8192 = 32768 bytes.
    EXPECT_EQ(copy(data_ / "base/5/16390", "base/5").value(), 4 * PAGE_SIZE);
    EXPECT_EQ(copy(data_ / "base/5/16391", "base/5").value(), 3 * PAGE_SIZE);
    // None of the names has the `_incremental` suffix, so no file was stored both ways.
    EXPECT_EQ(backup_files(), (std::vector<fs::path>{"PG_VERSION", "base/5/16390", "base/5/16391", "base/5/16399",
                                                     "postgresql.conf"}));
    EXPECT_EQ(read_file(backup_ / "base/5/16390"), concat(grown));
}

TEST_F(IncrementalCopyTest, ShrunkRelationIsCopiedWhole) {
    // Increments never shorten a file, so an increment would restore the old page 2.
    write_pages(full_ / "base/5/16390", pages_);
    // The two remaining pages are unchanged, so comparing pages alone would find nothing to store
    // and the shrinking would be lost.
    const std::vector<Page> shorter(pages_.begin(), pages_.begin() + 2);
    write_pages(data_ / "base/5/16390", shorter);
    EXPECT_EQ(copy(data_ / "base/5/16390", "base/5").value(), 2 * PAGE_SIZE);
    EXPECT_EQ(read_file(backup_ / "base/5/16390"), concat(shorter));

    // The same with page maps, and with the chain's length coming from an increment.
    fs::remove(backup_ / "base/5/16390");
    // F's plain copy now has 1 page, less than the live file's 2. The record for page 2 in the
    // increment puts the chain's length at 3, so the file still counts as shrunk.
    fs::resize_file(full_ / "base/5/16390", PAGE_SIZE);
    write_increment(full_ / "base/5/16390_incremental", {record_of(2, pages_[2], 0)});
    // A map of zeros says that no page changed. The length has to be checked in spite of it, or
    // nothing would be stored for this file.
    const bitmap::PageMaps maps{{data_ / "base/5/16390", std::vector<std::byte>(16384)}};
    EXPECT_EQ(copy(data_ / "base/5/16390", "base/5", &maps).value(), 2 * PAGE_SIZE);
    EXPECT_EQ(backup_files(), std::vector<fs::path>{"base/5/16390"});
}

TEST_F(IncrementalCopyTest, CompressedFullBackupTellsTheLengthThroughItsIndex) {
    // The marker makes F a compressed backup; it has no plain file whose size could be read, so
    // the index is the source of the length.
    write_file(full_ / "archive_info", {});
    write_pages(data_ / "base/5/16390", pages_);
    std::vector<std::byte> map(16384);
    // Page 0 is marked as changed, so a file whose length is in order yields an increment and not
    // an empty result.
    map[0] = std::byte{0x01};
    const bitmap::PageMaps maps{{data_ / "base/5/16390", map}};
    const std::vector<FileLocation> locations{{full_, full_ / "base/5"}};
    const auto source = dorvane::files::File::new_(data_ / "base/5/16390").value();
    // Captured by reference in the index below, so changing it later lengthens the archived copy
    // without building a new index.
    std::uint64_t archived_pages = 3;
    const bitmap::ArchiveIndex index([&](const fs::path& path, std::uint64_t block) -> std::optional<PageSignature> {
        // Answers for this one path and for blocks below the archived length. With 3 pages, blocks
        // 0 to 2 have a signature and block 3 has none.
        if (path != fs::path("base/5/16390") || block >= archived_pages) return std::nullopt;
        return PageSignature{Lsn{1, static_cast<std::uint32_t>(block)}, 0};
    });
    auto copy_with = [&](const bitmap::ArchiveIndex* archive) {
        // Each call starts with an empty backup, so files left by an earlier call cannot hide what
        // this one wrote.
        fs::remove_all(backup_);
        fs::create_directories(backup_);
        return make_incremental_copy(source, Directory::new_stub(data_), *dorvane::fs_utils::TargetTree::open_new(backup_).value(), {}, locations,
                                     &maps, archive)
            .value();
    };
    // Archived and live file both have 3 pages, so the map may be used and page 0 goes into an
    // increment.
    EXPECT_EQ(copy_with(&index), 0u);
    EXPECT_EQ(backup_files(), std::vector<fs::path>{"base/5/16390_incremental"});
    archived_pages = 4;  // the archived copy is longer than the file now
    // The index now answers for block 3 while the live file ends at page 2: the file has shrunk
    // and 3 * 8192 = 24576 bytes are copied.
    EXPECT_EQ(copy_with(&index), 3 * PAGE_SIZE);
    // When the length cannot be learned the whole copy is the fallback, since an increment might
    // bring back pages that the file no longer has.
    EXPECT_EQ(copy_with(nullptr), 3 * PAGE_SIZE);  // nothing tells the archived length
}

TEST_F(IncrementalCopyTest, PageMapsDecideAndABadMapFailsTheCopy) {
    write_pages(data_ / "base/5/16390", pages_);
    write_pages(full_ / "base/5/16390", pages_);
    std::vector<std::byte> map(16384);
    // Byte 0x02 is bit 1, so page 1. The live file equals F's, so a page comparison would find no
    // change: a record for page 1 can come from the map alone.
    map[0] = std::byte{0x02};  // page 1 changed
    bitmap::PageMaps maps{{data_ / "base/5/16390", map}};
    EXPECT_EQ(copy(data_ / "base/5/16390", "base/5", &maps).value(), 0u);
    const auto read = read_increment(backup_ / "base/5/16390_incremental");
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].page_number, 1u);

    write_pages(data_ / "base/5/16391", pages_);
    // Neither the maps nor F know this file, so it is copied whole instead of being reported as an
    // error.
    EXPECT_EQ(copy(data_ / "base/5/16391", "base/5", &maps).value(), 3 * PAGE_SIZE);  // not in the maps

    // One byte short of the 16384 a segment needs. A damaged map fails the copy, with no silent
    // fall back to comparing pages, unlike a file that merely has no map.
    maps[data_ / "base/5/16390"].resize(16383);
    auto bad = copy(data_ / "base/5/16390", "base/5", &maps);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::BitmapError);
}

// Below the tablespace's number the two paths are the same, so a backup that dropped the number
// would write both relations to one place and lose one.
TEST_F(IncrementalCopyTest, TablespaceFilesKeepTheirTablespace) {
    // Two tablespaces holding the same version directory, database and relation.
    const fs::path rel = "PG_14_202107181/5/16390";
    for (const char* oid : {"16400", "16401"}) {
        const fs::path dir = fs::path("pg_tblspc") / oid;
        write_pages(full_ / dir / rel, pages_);
        auto changed = pages_;
        // Tablespace 16400 gets a new page 0 and 16401 a new page 1; the fifth character of the
        // number picks the matching block for the checksum. The page numbers in the increments
        // then tell the two apart.
        changed[std::string(oid) == "16400" ? 0 : 1] = make_page(Lsn{5, 0}, 5, oid[4] == '0' ? 0 : 1);
        write_pages(data_ / dir / rel, changed);
        // The relative directory includes `pg_tblspc` and the number, so each file is compared
        // with F's copy in its own tablespace.
        EXPECT_EQ(copy(data_ / dir / rel, dir / rel.parent_path()).value(), 0u);
    }
    EXPECT_EQ(backup_files(), (std::vector<fs::path>{"pg_tblspc/16400/PG_14_202107181/5/16390_incremental",
                                                     "pg_tblspc/16401/PG_14_202107181/5/16390_incremental"}));
    // With the places swapped or mixed up, the page number here would be 1 and the one below 0.
    EXPECT_EQ(read_increment(backup_ / "pg_tblspc/16400" / (rel.string() + "_incremental")).records.at(0).page_number,
              0u);
    EXPECT_EQ(read_increment(backup_ / "pg_tblspc/16401" / (rel.string() + "_incremental")).records.at(0).page_number,
              1u);

    // The tablespace's link as root gives the same places, whole copies included.
    fs::remove_all(backup_);
    // The directory is made anew, so the files found at the end come from the copies below, not
    // from the first part of the test.
    fs::create_directories(backup_);
    const fs::path link = data_ / "pg_tblspc/16400";
    // The location still spells out the full directory in F, although the source root now starts
    // at the tablespace.
    const std::vector<FileLocation> locations{{full_, full_ / "pg_tblspc/16400/PG_14_202107181/5"}};
    auto source = dorvane::files::File::new_(link / rel).value();
    // The source's path relative to this root has no `pg_tblspc/16400`, so that part must be added
    // again to arrive at the same place in the backup.
    EXPECT_EQ(make_incremental_copy(source, Directory::new_stub(link), *dorvane::fs_utils::TargetTree::open_new(backup_).value(), {}, locations,
                                    nullptr, nullptr)
                  .value(),
              0u);
    // F has no file of this name, so it takes the whole-copy route, and its place in the backup is
    // checked as well as the increment's.
    write_pages(link / "PG_14_202107181/5/16500", pages_);
    source = dorvane::files::File::new_(link / "PG_14_202107181/5/16500").value();
    EXPECT_EQ(make_incremental_copy(source, Directory::new_stub(link), *dorvane::fs_utils::TargetTree::open_new(backup_).value(), {}, locations,
                                    nullptr, nullptr)
                  .value(),
              3 * PAGE_SIZE);
    EXPECT_EQ(backup_files(), (std::vector<fs::path>{"pg_tblspc/16400/PG_14_202107181/5/16390_incremental",
                                                     "pg_tblspc/16400/PG_14_202107181/5/16500"}));
}

}  // namespace
