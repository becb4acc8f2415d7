/*
 * Tests how relation files are found, split into pages and checked, on trees and pages the tests
 * build themselves. Tablespace directory names are matched to a release, a tree is listed as
 * relation files, their pages are read with block numbers, and a page is sorted into a
 * `PageState`. Block numbers tie the last two steps together, because a page's checksum verifies
 * only under the number it was made with. The last test runs a callback over a file list in a pool
 * of four.
 */
#include "subcommands/validate/validate_utils.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "fs_utils/pool.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/tree_fixture.hpp"
#include "incremental/pages.hpp"

namespace {

namespace fs = std::filesystem;
namespace vu = dorvane::subcommands::validate::validate_utils;
namespace pages = dorvane::testing::pages;
using nxdx::pure::page::Lsn;
using nxdx::pure::page::PAGE_SIZE;
using vu::PageState;

// A data directory's file, opened by its path.
vu::RelationFile plain_file(const fs::path& path) { return vu::RelationFile{path, {}, 0, {}}; }

// A 14 directory passes under either major tried with it, while a 15 one needs the major to be
// exactly "15": "" and "1" fail. `PG_150_1` fails under "15" because the number must end at the
// underscore, and `PG_15` fails because nothing follows the number.
TEST(TablespaceVersionName, NxdPrefixAndTheClusterRelease) {
    struct Case {
        const char* name;
        const char* major;
        bool expected;
    };
    const Case cases[] = {
        {"PG_14_202107181", "", true},   {"PG_14_202107181", "15", true}, {"PG_15_202209061", "15", true},
        {"PG_15_202209061", "", false},  {"PG_15_202209061", "1", false}, {"PG_150_1", "15", false},
        {"PG_15", "15", false},          {"pg_15_1", "15", false},        {"base", "15", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dorvane::fs_utils::is_tablespace_version_name(c.name, c.major), c.expected) << c.name << " " << c.major;
    }
}

TEST(CheckPage, EachStateOfAPage) {
    const std::uint32_t block = 7;
    const auto valid = pages::make_page(Lsn{1, 2}, 0x5A, block);
    struct Case {
        const char* name;
        std::function<void(pages::Page&)> change;
        PageState expected;
    };
    const auto set16 = [](pages::Page& p, std::size_t offset, std::uint16_t value) {
        std::memcpy(p.data() + offset, &value, sizeof value);
    };
    // 8200 is a multiple of 8 but lies past the 8192 bytes of a page, and 8190 lies inside but is
    // not a multiple of 8, so the two special-offset cases test the bound and the alignment apart.
    // The XOR with 0xFF changes the byte whatever it held and touches only the body, so the header
    // still passes.
    const Case cases[] = {
        {"valid", [](pages::Page&) {}, PageState::Valid},
        {"all zero", [](pages::Page& p) { p.fill(std::byte{0}); }, PageState::AllZero},
        // Outside the page layout (size-and-version not 8196): possibly encrypted.
        {"one byte in a zero page", [](pages::Page& p) { p.fill(std::byte{0}); p[5000] = std::byte{1}; },
         PageState::PossiblyEncrypted},
        {"random bytes", [](pages::Page& p) { for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::byte(i * 131 + 7); },
         PageState::PossiblyEncrypted},
        {"no checksum", [](pages::Page& p) { nxdx::pure::page::set_page_checksum(p, 0); }, PageState::NoChecksum},
        {"body changed", [](pages::Page& p) { p[8100] ^= std::byte{0xFF}; }, PageState::ChecksumMismatch},
        {"size-version", [&](pages::Page& p) { set16(p, nxdx::pure::page::PD_PAGESIZE_VERSION_OFFSET, 8195); },
         PageState::PossiblyEncrypted},
        {"upper 0", [&](pages::Page& p) { set16(p, nxdx::pure::page::PD_UPPER_OFFSET, 0); }, PageState::InvalidHeader},
        {"lower above upper", [&](pages::Page& p) { set16(p, 12, 8100); }, PageState::InvalidHeader},
        {"special past the page", [&](pages::Page& p) { set16(p, 16, 8200); }, PageState::InvalidHeader},
        {"special unaligned", [&](pages::Page& p) { set16(p, 16, 8190); }, PageState::InvalidHeader},
        {"unknown flag", [&](pages::Page& p) { set16(p, 10, 0x0008); }, PageState::InvalidHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages::Page page = valid;
        c.change(page);
        const vu::PageCheck check = vu::check_page(page, block);
        EXPECT_EQ(check.state, c.expected);
        if (c.expected == PageState::Valid || c.expected == PageState::ChecksumMismatch) {
            EXPECT_EQ(check.computed, nxd_checksums::checksum::nxd_checksum_page(page, block));
        }
        // The header test alone agrees, short of the checksum.
        const PageState header = vu::check_page_header(page);
        // A page without a checksum or with a wrong one still has a valid header: "body changed"
        // gives ChecksumMismatch from `check_page` and Valid from `check_page_header`.
        const bool header_only = c.expected == PageState::AllZero || c.expected == PageState::InvalidHeader ||
                                 c.expected == PageState::PossiblyEncrypted;
        EXPECT_EQ(header, header_only ? c.expected : PageState::Valid);
    }
    // The block number is part of the checksum: the same page elsewhere does not verify.
    EXPECT_EQ(vu::check_page(valid, block + 1).state, PageState::ChecksumMismatch);
}

// A data directory and a plain backup list the same relation files under the same
// relative paths; skip files, temporary files, other releases' tablespace directories
// and files below a link are left out.
TEST(RelationFiles, BaseGlobalAndTablespacesOfADataDirectoryAndABackup) {
    fs_test::TempDir tmp;
    const auto page = pages::concat({pages::make_page(Lsn{0, 1}, 1, 0)});
    // Two pages make this the largest file in the tree, so the front of the list, which is ordered
    // by size, is known for certain; the one-page files tie.
    const auto big = pages::concat({pages::make_page(Lsn{0, 1}, 1, 0), pages::make_page(Lsn{0, 1}, 1, 1)});
    // Fills a tree with files to be listed and files to be left out. Some of the latter, such as
    // the WAL segment and the release 16 file, hold a well-formed page, so their place or name
    // must exclude them and not their content. With `PG_VERSION` at 15, the 14 and 15 tablespace
    // directories are listed and 16 is not.
    const auto make_cluster = [&](const fs::path& root, const fs::path& tablespace_location) {
        fs_test::write_file(root / "PG_VERSION", "15\n");
        pages::write_file(root / "global/1262", page);
        fs_test::write_file(root / "global/pg_control", "x");
        fs_test::write_file(root / "global/pg_filenode.map", "x");
        pages::write_file(root / "base/5/16384", page);
        pages::write_file(root / "base/5/16384.1", big);
        pages::write_file(root / "base/5/16384_vm", page);
        fs_test::write_file(root / "base/5/PG_VERSION", "15\n");
        fs_test::write_file(root / "base/5/pg_internal.init", "x");
        fs_test::write_file(root / "base/pgsql_tmp/pgsql_tmp123.0", "x");
        fs::create_directories(root / "pg_wal");
        pages::write_file(root / "pg_wal/000000010000000000000001", page);
        pages::write_file(tablespace_location / "PG_15_202209061/5/16390", page);
        pages::write_file(tablespace_location / "PG_14_202107181/5/16391", page);
        pages::write_file(tablespace_location / "PG_16_202307071/5/16392", page);
        fs::create_directories(root / "pg_tblspc");
    };
    // The data directory links its tablespace; the backup holds the copied directory.
    const fs::path data = tmp / "data";
    make_cluster(data, tmp / "location");
    fs::create_directory_symlink(tmp / "location", data / "pg_tblspc/16389");
    // Following this link would add `base/linked/16390` to the list and break the comparison with
    // `expected`.
    fs::create_directory_symlink(tmp / "location/PG_15_202209061/5", data / "base/linked");
    const fs::path backup = tmp / "backup";
    make_cluster(backup, backup / "pg_tblspc/16389");

    const std::vector<std::string> expected = {
        "base/5/16384",
        "base/5/16384.1",
        "base/5/16384_vm",
        "global/1262",
        "pg_tblspc/16389/PG_14_202107181/5/16391",
        "pg_tblspc/16389/PG_15_202209061/5/16390",
    };
    for (const fs::path& root : {data, backup}) {
        SCOPED_TRACE(root.string());
        const auto files = vu::relation_files(root, root == data ? vu::Tree::DataDirectory : vu::Tree::Backup);
        ASSERT_TRUE(files.has_value()) << errors::chain_text(files.error());
        std::vector<std::string> relative;
        for (const vu::RelationFile& file : *files) {
            relative.push_back(file.relative.string());
            EXPECT_EQ(file.size, fs::file_size(file.path)) << file.path;
            // For the data directory `relative` runs through the tablespace link, so the two paths
            // may be spelled differently and are compared as files, not as text.
            EXPECT_TRUE(fs::equivalent(file.path, root / file.relative)) << file.path;
        }
        ASSERT_FALSE(files->empty());
        EXPECT_EQ(files->front().relative, "base/5/16384.1");  // largest first
        std::sort(relative.begin(), relative.end());
        EXPECT_EQ(relative, expected);
    }

    // A backup keeps its tablespaces as directories: a link in their place is refused.
    fs::rename(backup / "pg_tblspc/16389", tmp / "moved");
    // The same files stay reachable through the link, so the refusal is due to the link alone.
    fs::create_directory_symlink(tmp / "moved", backup / "pg_tblspc/16389");
    const auto linked = vu::relation_files(backup, vu::Tree::Backup);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind(), dorvane::common_errors::Kind::BackupEntryRefused);
    EXPECT_EQ(linked.error().arg("path"), (backup / "pg_tblspc/16389").string());

    // Without "pg_tblspc" there are no tablespaces; a dangling tablespace link fails.
    fs::remove_all(backup / "pg_tblspc");
    // Four of the six remain: three under `base/5`, and `global/1262`.
    EXPECT_EQ(vu::relation_files(backup, vu::Tree::Backup).value().size(), 4u);
    // Removes the link and not the directory it points to; `gone` is never created, so the new
    // link has no target.
    fs::remove(data / "pg_tblspc/16389");
    fs::create_directory_symlink(tmp / "gone", data / "pg_tblspc/16389");
    EXPECT_FALSE(vu::relation_files(data, vu::Tree::DataDirectory).has_value());
}

TEST(ForEachPage, PagesWithTheirBlockNumbersAndATornTail) {
    fs_test::TempDir tmp;
    namespace cf = nxd_checksums::checksum_file;
    const auto two = pages::concat({pages::make_page(Lsn{0, 1}, 1, 0), pages::make_page(Lsn{0, 1}, 2, 1)});
    pages::write_file(tmp / "16384.2", two);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    const auto record = [&](std::uint32_t index, std::uint32_t block, vu::PageBytes) { seen.emplace_back(index, block); };
    ASSERT_TRUE(vu::for_each_page(plain_file(tmp / "16384.2"), record).has_value());
    // The suffix `.2` names the third segment, so its blocks start after two full segments while
    // the index still starts at 0.
    const std::uint32_t first = 2 * nxdx::pure::page::RELSEG_SIZE;
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, first}, {1, first + 1}}));
    EXPECT_EQ(vu::first_block_number(tmp / "16384.2").value(), first);

    seen.clear();
    fs_test::write_file(tmp / "empty", "");
    EXPECT_TRUE(vu::for_each_page(plain_file(tmp / "empty"), record).has_value());
    EXPECT_TRUE(seen.empty());

    auto torn = two;
    // One whole page and 100 bytes of the second: the error carries the length of the tail, not of
    // the file.
    torn.resize(PAGE_SIZE + 100);
    pages::write_file(tmp / "16385", torn);
    const auto result = vu::for_each_page(plain_file(tmp / "16385"), record);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), cf::ErrorKind::ShortChecksumBlock);
    EXPECT_EQ(result.error().arg("num"), "100");
    EXPECT_EQ(seen.size(), 1u);  // the whole page came first

    // Across chunks: every page once, in order, then the torn tail.
    std::vector<pages::Page> many;
    // Without a suffix the file is segment 0, so index, block and the number given to `make_page`
    // agree for each of the 150 pages.
    for (std::uint32_t i = 0; i < 150; ++i) {
        many.push_back(pages::make_page(Lsn{0, i}, static_cast<std::uint8_t>(i), i));
    }
    auto long_torn = pages::concat(many);
    long_torn.resize(long_torn.size() + 10);
    pages::write_file(tmp / "16387", long_torn);
    seen.clear();
    std::uint32_t valid = 0;
    const auto long_result = vu::for_each_page(plain_file(tmp / "16387"), [&](std::uint32_t index, std::uint32_t block, vu::PageBytes page) {
        seen.emplace_back(index, block);
        // A page is Valid only under its own block number, so 150 valid pages show that bytes and
        // numbers arrive together.
        valid += vu::check_page(page, block).state == PageState::Valid ? 1 : 0;
    });
    EXPECT_EQ(long_result.error().arg("num"), "10");
    ASSERT_EQ(seen.size(), 150u);
    EXPECT_EQ(seen.back(), (std::pair<std::uint32_t, std::uint32_t>{149, 149}));
    EXPECT_EQ(valid, 150u);

    // Cut into parts, the same pages with the same numbers, each once; only the last
    // part meets the torn tail.
    const std::vector<vu::RelationFile> long_file{{tmp / "16387", {}, long_torn.size(), {}}};
    // 150 pages and 10 bytes in steps of 64 pages give parts of 64, 64 and 22 pages, the last one
    // with the tail.
    const auto parts = vu::page_ranges(long_file, 64 * PAGE_SIZE);
    ASSERT_EQ(parts.size(), 3u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> in_parts;
    for (const vu::PageRange& part : parts) {
        const auto read = vu::for_each_page(part, [&](std::uint32_t index, std::uint32_t block, vu::PageBytes) {
            in_parts.emplace_back(index, block);
        });
        EXPECT_EQ(read.has_value(), !part.last());
        if (part.last()) {
            EXPECT_EQ(read.error().arg("num"), "10");
        }
    }
    // Equal to the run over the whole file, so a part reports an index counted from the start of
    // the file and not from its own first page.
    EXPECT_EQ(in_parts, seen);
    // A file exactly as long as the limit makes one part, with no empty second one.
    EXPECT_EQ(vu::page_ranges({vu::RelationFile{tmp / "16384.2", {}, 2 * PAGE_SIZE, {}}}, 2 * PAGE_SIZE).size(), 1u);

    // A writable file writes a changed chunk back in place; the length stays.
    auto file = vu::PageFile::open(plain_file(tmp / "16387"), true);
    ASSERT_TRUE(file.has_value());
    // `next` hands out the chunk in memory, the edit changes it there, and `write_back` puts that
    // chunk back, so the calls must keep this order. The edit hits byte 100 of the second page.
    auto chunk = file->next();
    ASSERT_TRUE(chunk.has_value());
    (*chunk)[PAGE_SIZE + 100] = std::byte{0x77};
    ASSERT_TRUE(file->write_back().has_value());
    ASSERT_TRUE(file->sync().has_value());
    const std::string bytes = fs_test::read_file(tmp / "16387");
    EXPECT_EQ(bytes.size(), long_torn.size());
    EXPECT_EQ(bytes[PAGE_SIZE + 100], '\x77');
    EXPECT_EQ(bytes.substr(2 * PAGE_SIZE), std::string(reinterpret_cast<const char*>(long_torn.data()) + 2 * PAGE_SIZE,
                                                       long_torn.size() - 2 * PAGE_SIZE));

    pages::write_file(tmp / "16386.x", two);
    // An extension that is not a number gives no segment, and so no first block number, which
    // fails the read.
    EXPECT_EQ(vu::for_each_page(plain_file(tmp / "16386.x"), record).error().kind(), cf::ErrorKind::FileExtension);
}

TEST(ForEachFile, EveryFileOnceAndTheFirstErrorStops) {
    std::vector<vu::RelationFile> files;
    for (int i = 0; i < 200; ++i) {
        files.push_back(vu::RelationFile{std::to_string(i), std::to_string(i), 0, {}});
    }
    // Atomic because the pool's threads may run the callback at the same time.
    std::atomic<int> visited{0};
    const auto all = dorvane::fs_utils::run_in_pool(4, [&] {
        return vu::for_each_file(files, [&](const vu::RelationFile&) -> std::expected<void, std::string> {
            ++visited;
            return {};
        });
    });
    EXPECT_TRUE(all.has_value());
    EXPECT_EQ(visited.load(), 200);

    const auto failed = dorvane::fs_utils::run_in_pool(4, [&] {
        return vu::for_each_file(files, [&](const vu::RelationFile& file) -> std::expected<void, std::string> {
            // A single file fails, so the error to expect is the same whichever thread gets to it.
            if (file.relative == "3") {
                return std::unexpected("stop at " + file.relative.string());
            }
            return {};
        });
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "stop at 3");
}

}  // namespace
