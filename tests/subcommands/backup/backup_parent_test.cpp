// The parent an incremental backup is based on, as `incremental_info` picks it.
#include <gtest/gtest.h>

#include "support/backup_chains.hpp"
#include "support/temp_dir.hpp"
#include "subcommands/backup/backup.hpp"

namespace {

using namespace dorvane;
using catalog::backup::Status;
using subcommands::backup::BackupOpt;
using subcommands::backup::ErrorKind;

// Full backups F (Done), then G with the status of the case, an hour later.
struct Rig {
    dorvane::testing::TempDir dir;
    catalog::Catalog catalog = catalog::Catalog::new_stub(dir.path());
    std::vector<std::pair<std::string, catalog::Backup>> records = dorvane::testing::branching_chains();
    // These references point into records, so the vector must not grow or be replaced while the
    // Rig is in use.
    catalog::Backup& f = records[0].second;  // F
    catalog::Backup& g = records[4].second;  // G, the newest
    // The new backup that looks for a parent; it is passed to incremental_info and is not put into
    // the catalog here.
    catalog::Backup& record = records[1].second;

    // F is always in the catalog. With nullopt G stays out of it, and its start position and
    // status are not set here either.
    explicit Rig(std::optional<Status> g_status) {
        f.set_start_lsn_value(nxdx::pure::page::Lsn::new_(0, 0x3000028));
        f.finish(Status::done(), f.start_time());
        catalog.backups.emplace(f.identifier(), f);
        if (g_status) {
            g.set_start_lsn_value(nxdx::pure::page::Lsn::new_(0, 0x5000028));
            g.finish(*g_status, g.start_time());
            catalog.backups.emplace(g.identifier(), g);
        }
        // Cleared so that a parent seen after the call can only have been set by incremental_info.
        record.parent.reset();
    }
};

TEST(IncrementalInfo, PicksTheParentOrRefusesItByItsStatus) {
    struct Case {
        const char* name;
        std::optional<Status> g_status;
        bool from_g;
        bool skip_broken;
        std::optional<ErrorKind> refused;  // none: F is the parent
    };
    // Skipping broken backups helps only when the parent is searched for: the failed newest G is
    // then passed over in favour of F. A backup named by the user is refused for its status even
    // with skip_broken set, and each status has its own error kind.
    const Case cases[] = {
        {"newest Done", Status::done(), false, false, std::nullopt},
        {"newest in error", Status::error("boom"), false, false, ErrorKind::PreviousBackupIsErr},
        {"newest in error, skipped", Status::error("boom"), false, true, std::nullopt},
        {"named in progress", Status::in_progress(), true, false, ErrorKind::PreviousBackupIsInProgress},
        {"named cancelled", Status::cancelled(), true, true, ErrorKind::PreviousBackupCancelled},
        {"named in error", Status::error("boom"), true, true, ErrorKind::PreviousBackupIsErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.g_status);
        BackupOpt opt;
        opt.incremental = true;
        opt.skip_broken = c.skip_broken;
        if (c.from_g) {
            // Without this the newest backup is the candidate.
            opt.from = rig.g.identifier().text();
        }
        auto parent = opt.incremental_info(rig.catalog, rig.record);
        if (c.refused) {
            ASSERT_FALSE(parent);
            EXPECT_EQ(parent.error().kind(), *c.refused);
            // A refusal must leave the record without a parent, as it was.
            EXPECT_FALSE(rig.record.parent.has_value());
            continue;
        }
        ASSERT_TRUE(parent) << parent.error().text();
        ASSERT_TRUE(parent->has_value());
        const auto& expected = c.g_status && c.g_status->is_done() ? rig.g : rig.f;
        EXPECT_EQ((*parent)->identifier, expected.identifier());
        EXPECT_EQ(rig.record.parent, std::optional(expected.identifier()));
        // The chain ends at the start position of the parent, not at its end: 0/5000028 for G and
        // 0/3000028 for F.
        EXPECT_EQ((*parent)->chain.last_lsn(), *expected.start_lsn_value());
    }
}

TEST(IncrementalInfo, FullBackupsNoParentAndAParentWithoutStart) {
    {
        Rig rig(std::nullopt);
        BackupOpt opt;
        // Success with an empty optional means a full backup; F is ready in the catalog, yet it is
        // not taken because incremental was not asked for.
        auto none = opt.incremental_info(rig.catalog, rig.record);
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->has_value());
    }
    {
        dorvane::testing::TempDir dir;
        auto empty = catalog::Catalog::new_stub(dir.path());
        // Supplies only the record; the search runs in the empty catalog above, not in the one of
        // the Rig.
        Rig rig(std::nullopt);
        BackupOpt opt;
        opt.incremental = true;
        auto parent = opt.incremental_info(empty, rig.record);
        ASSERT_FALSE(parent);
        EXPECT_EQ(parent.error().kind(), ErrorKind::NoPreviousBackup);
    }
    {
        // A finished parent with no start position cannot be built on.
        Rig rig(std::nullopt);
        // G becomes Done here without a start position being set. As the newest backup it is still
        // the one chosen, and the call fails rather than falling back to F.
        rig.g.finish(Status::done(), rig.g.start_time());
        rig.catalog.backups.emplace(rig.g.identifier(), rig.g);
        BackupOpt opt;
        opt.incremental = true;
        auto parent = opt.incremental_info(rig.catalog, rig.record);
        ASSERT_FALSE(parent);
        EXPECT_EQ(parent.error().kind(), ErrorKind::IncrementalError);
    }
}

}  // namespace
