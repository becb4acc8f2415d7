#include "subcommands/validate/database_repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "incremental/bitmap.hpp"
#include "support/temp_dir.hpp"
#include "incremental/pages.hpp"

namespace {

namespace fs = std::filesystem;
namespace repair = dorvane::subcommands::validate::database_repair;
namespace pages = dorvane::testing::pages;
using dorvane::subcommands::validate::chain_pages::ChainMember;
using dorvane::subcommands::validate::validate_utils::RelationFile;
using nxdx::pure::page::Lsn;
using nxdx::pure::page::PAGE_SIZE;
using pages::make_page;
using pages::Page;
using repair::Unrepairable;

// A page whose body was overwritten after its checksum was set.
Page damaged(Page page) {
    std::fill(page.begin() + 4000, page.begin() + 4016, std::byte{0xAB});
    return page;
}

Page zero_page() { return Page{}; }

std::uint16_t checksum_of(const Page& page, std::uint32_t block) {
    return *dorvane::incremental::bitmap::checksum_block(page, block);
}

// A data directory "data" with one relation file, a full backup "full" and an
// incremental one "inc" holding the pages the case gives.
class DatabaseRepairTest : public ::testing::Test {
protected:
    fs::path data() const { return tmp_ / "data"; }
    fs::path full() const { return tmp_ / "full"; }
    fs::path inc() const { return tmp_ / "inc"; }
    const fs::path rel_ = "base/5/16390";

    std::vector<ChainMember> chain(std::optional<Lsn> inc_start = std::nullopt) const {
        return {ChainMember{full(), "FULL", true, std::nullopt, std::nullopt},
                ChainMember{inc(), "INC", false, inc_start, std::nullopt}};
    }

    repair::CheckResult check(bool checksums_on, std::optional<Lsn> inc_start = std::nullopt) {
        const std::vector<RelationFile> files{RelationFile{data() / rel_, rel_, fs::file_size(data() / rel_), {}}};
        const auto members = chain(inc_start);
        auto result = repair::check_pages(files, members, checksums_on);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        return result ? std::move(*result) : repair::CheckResult{};
    }

    dorvane::testing::TempDir tmp_;
};

// Each data page against the chain's newest copy of it: only the same log position
// from a sound copy is repaired, and from the increment when it holds the page.
TEST_F(DatabaseRepairTest, JudgesEachPageAgainstTheNewestCopy) {
    const Lsn old_lsn{1, 100};
    const Lsn new_lsn{1, 900};
    std::vector<Page> data_pages;
    std::vector<Page> full_pages;
    std::vector<dorvane::incremental::bitmap::SerializedPage> records;
    // 0: damaged, full copy at the same position: repaired from the full backup.
    data_pages.push_back(damaged(make_page(old_lsn, 1, 0)));
    full_pages.push_back(make_page(old_lsn, 1, 0));
    // 1: damaged, the increment holds the page at its position: repaired from it.
    data_pages.push_back(damaged(make_page(new_lsn, 2, 1)));
    full_pages.push_back(make_page(old_lsn, 9, 1));
    records.push_back(pages::record_of(1, make_page(new_lsn, 2, 1), checksum_of(make_page(new_lsn, 2, 1), 1)));
    // 2: damaged and changed after the backup.
    data_pages.push_back(damaged(make_page(new_lsn, 3, 2)));
    full_pages.push_back(make_page(old_lsn, 3, 2));
    // 3: same position, other bytes (hint bits), checksum fine: no damage.
    data_pages.push_back(make_page(old_lsn, 4, 3));
    full_pages.push_back(make_page(old_lsn, 5, 3));
    // 4: damaged, and the copy is damaged too: reported in the backup.
    data_pages.push_back(damaged(make_page(old_lsn, 6, 4)));
    full_pages.push_back(damaged(make_page(old_lsn, 6, 4)));
    // 5: all zeros while the copy is not: a warning only.
    data_pages.push_back(zero_page());
    full_pages.push_back(make_page(old_lsn, 7, 5));
    // 6: damaged at log position 0 (unlogged): not repaired.
    data_pages.push_back(damaged(make_page(Lsn{}, 8, 6)));
    full_pages.push_back(make_page(Lsn{}, 8, 6));
    // 7: damaged, past the end of every copy.
    data_pages.push_back(damaged(make_page(old_lsn, 9, 7)));
    pages::write_pages(data() / rel_, data_pages);
    pages::write_pages(full() / rel_, full_pages);
    pages::write_increment(inc() / (rel_.string() + "_incremental"), records);

    const auto result = check(true);
    EXPECT_EQ(result.files, 1u);
    EXPECT_EQ(result.pages, 8u);
    ASSERT_EQ(result.repairs.size(), 2u);
    EXPECT_EQ(result.repairs[0].index, 0u);
    EXPECT_EQ(result.repairs[0].source, full() / rel_);
    EXPECT_EQ(result.repairs[0].good, make_page(old_lsn, 1, 0));
    EXPECT_EQ(result.repairs[1].index, 1u);
    EXPECT_EQ(result.repairs[1].source, inc() / (rel_.string() + "_incremental"));
    EXPECT_EQ(result.repairs[1].good, make_page(new_lsn, 2, 1));

    std::map<std::uint64_t, Unrepairable> reasons;
    for (const auto& page : result.unrepairable) {
        reasons[page.index] = page.reason;
    }
    const std::map<std::uint64_t, Unrepairable> expected{{2, Unrepairable::LsnDiffers},
                                                         {4, Unrepairable::CopyDamaged},
                                                         {6, Unrepairable::NoLsn},
                                                         {7, Unrepairable::NoCopy}};
    EXPECT_EQ(reasons, expected);
    ASSERT_EQ(result.backup_damage.size(), 1u);
    EXPECT_EQ(result.backup_damage[0].path, full() / rel_);
    EXPECT_EQ(result.backup_damage[0].block, 4u);
    ASSERT_EQ(result.zero_pages.size(), 1u);
    EXPECT_EQ(result.zero_pages[0].block, 5u);
}

// Without data checksums only an invalid header is damage; a copy taken while the
// cluster ran may be torn at or after its backup's start and is then not used.
TEST_F(DatabaseRepairTest, ChecksumsOffJudgesHeadersAndDistrustsCopiesTakenDuringTheBackup) {
    const Lsn before_start{1, 100};
    const Lsn after_start{1, 900};
    auto broken_header = [](Page page) {
        std::fill(page.begin() + 10, page.begin() + 16, std::byte{0xFF});
        return page;
    };
    std::vector<Page> data_pages{damaged(make_page(before_start, 1, 0, false)),
                                 broken_header(make_page(before_start, 2, 1, false)),
                                 broken_header(make_page(after_start, 3, 2, false))};
    pages::write_pages(data() / rel_, data_pages);
    pages::write_pages(full() / rel_, {make_page(before_start, 0, 0, false)});
    pages::write_increment(inc() / (rel_.string() + "_incremental"),
                           {pages::record_of(1, make_page(before_start, 2, 1, false), 0),
                            pages::record_of(2, make_page(after_start, 3, 2, false), 0)});

    const auto result = check(false, Lsn{1, 500});
    EXPECT_EQ(result.pages, 3u);
    ASSERT_EQ(result.repairs.size(), 1u);
    EXPECT_EQ(result.repairs[0].index, 1u);
    ASSERT_EQ(result.unrepairable.size(), 1u);
    EXPECT_EQ(result.unrepairable[0].index, 2u);
    EXPECT_EQ(result.unrepairable[0].reason, Unrepairable::CopyMayBeTorn);
    EXPECT_TRUE(result.backup_damage.empty());
}

// A page outside the page layout (possibly encrypted) is neither damage nor a copy to
// repair from, with data checksums on and off; a copy in that layout is no damage of
// the backup either.
TEST_F(DatabaseRepairTest, PossiblyEncryptedPagesAreCountedAndNeverRepaired) {
    const Lsn lsn{1, 100};
    Page foreign{};
    for (std::size_t i = 0; i < foreign.size(); ++i) {
        foreign[i] = std::byte(static_cast<unsigned char>((i * 131 + 7) % 251));
    }
    for (const bool checksums_on : {true, false}) {
        SCOPED_TRACE(checksums_on);
        // 0: the data page is foreign, its copy sound; 1: the data page damaged, its copy foreign.
        pages::write_pages(data() / rel_, {foreign, damaged(make_page(lsn, 2, 1, checksums_on))});
        pages::write_pages(full() / rel_, {make_page(lsn, 1, 0, checksums_on), foreign});
        if (!checksums_on) {
            // Without checksums only a header shows damage.
            auto broken = make_page(lsn, 2, 1, false);
            std::fill(broken.begin() + 10, broken.begin() + 16, std::byte{0xFF});
            pages::write_pages(data() / rel_, {foreign, broken});
        }
        const auto result = check(checksums_on);
        EXPECT_EQ(result.pages, 2u);
        ASSERT_EQ(result.encrypted.size(), 1u);
        EXPECT_EQ(result.encrypted[0].index, 0u);
        EXPECT_TRUE(result.repairs.empty());
        ASSERT_EQ(result.unrepairable.size(), 1u);
        EXPECT_EQ(result.unrepairable[0].index, 1u);
        EXPECT_EQ(result.unrepairable[0].reason, Unrepairable::CopyEncrypted);
        EXPECT_TRUE(result.backup_damage.empty());
    }
}

// A whole copy in an incremental backup is the file's newest copy for every page: a
// page it does not hold has no copy, whatever the full backup holds.
TEST_F(DatabaseRepairTest, WholeCopyInAnIncrementDecidesForTheFile) {
    const Lsn lsn{1, 100};
    pages::write_pages(data() / rel_, {damaged(make_page(lsn, 1, 0)), damaged(make_page(lsn, 2, 1))});
    pages::write_pages(full() / rel_, {make_page(Lsn{1, 50}, 1, 0), make_page(lsn, 2, 1)});
    pages::write_pages(inc() / rel_, {make_page(lsn, 1, 0)});

    const auto result = check(true);
    ASSERT_EQ(result.repairs.size(), 1u);
    EXPECT_EQ(result.repairs[0].source, inc() / rel_);
    ASSERT_EQ(result.unrepairable.size(), 1u);
    EXPECT_EQ(result.unrepairable[0].index, 1u);
    EXPECT_EQ(result.unrepairable[0].reason, Unrepairable::NoCopy);
}

// The writes touch exactly the listed pages of the existing file, keep its length,
// owner and mode, and skip a page that changed since it was judged.
TEST_F(DatabaseRepairTest, WritesOnlyThePagesStillDamaged) {
    const Lsn lsn{1, 100};
    const std::vector<Page> good{make_page(lsn, 1, 0), make_page(lsn, 2, 1), make_page(lsn, 3, 2)};
    pages::write_pages(data() / rel_, {damaged(good[0]), good[1], damaged(good[2])});
    pages::write_pages(full() / rel_, good);
    ASSERT_EQ(::chmod((data() / rel_).c_str(), 0600), 0);

    auto result = check(true);
    ASSERT_EQ(result.repairs.size(), 2u);
    // Someone writes page 2 between the check and the repair.
    const Page other = make_page(Lsn{2, 0}, 7, 2);
    auto bytes = pages::read_file(data() / rel_);
    std::copy(other.begin(), other.end(), bytes.begin() + 2 * PAGE_SIZE);
    pages::write_file(data() / rel_, bytes);
    ASSERT_EQ(::chmod((data() / rel_).c_str(), 0600), 0);

    std::uint64_t changed = 0;
    const auto written = repair::write_repairs(data(), result.repairs, changed);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(*written, 1u);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(pages::read_file(data() / rel_), pages::concat({good[0], good[1], other}));
    struct ::stat st {};
    ASSERT_EQ(::stat((data() / rel_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A data file that is gone is not made again.
    fs::remove(data() / rel_);
    EXPECT_FALSE(repair::write_repairs(data(), result.repairs, changed).has_value());
    EXPECT_FALSE(fs::exists(data() / rel_));
}

TEST(RepairQuestion, ListsEveryPageWithoutATrailingComma) {
    std::vector<repair::PageRepair> repairs(2);
    repairs[0].relative = "base/5/1";
    repairs[0].block = 3;
    repairs[0].source = "/b/X/base/5/1";
    repairs[1].relative = "base/5/2.1";
    repairs[1].block = 131072;
    repairs[1].source = "/b/Y/base/5/2.1_incremental";
    EXPECT_EQ(repair::repair_question("/d", repairs),
              "You are going to restore\n"
              "page 3 of /b/X/base/5/1 into /d/base/5/1,\n"
              "page 131072 of /b/Y/base/5/2.1_incremental into /d/base/5/2.1\n");
}

}  // namespace
