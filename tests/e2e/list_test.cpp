// `list` and the catalog as a user meets them through the real binary: unfinished
// backups cancelled only by a process that holds the lock, and a damaged catalog left
// exactly as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/catalog_lock.hpp"
#include "catalog/catalog.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::write_file;
using dorvane::catalog::Catalog;
using dorvane::catalog::backup::Backup;
using dorvane::catalog::backup::CopyKind;
using dorvane::catalog::backup::Kind;

dorvane::testing::CommandResult dorvane_run(std::vector<std::string> args) {
    args.insert(args.begin(), DORVANE_BINARY);
    return dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
}

// A catalog holding one backup that never finished.
void write_catalog_with_unfinished_backup(const fs::path& dir) {
    auto catalog = Catalog::with_directory(dir);
    ASSERT_TRUE(catalog.has_value());
    const auto start = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1700000000));
    auto backup = Backup::start(dorvane::catalog::backup::Base36Encoder::encode(start), start, Kind::full(CopyKind::Direct), false, false);
    ASSERT_TRUE(catalog->add_backup(std::move(backup)).has_value());
    ASSERT_TRUE(catalog->save().has_value());
}

TEST(ListE2e, UnfinishedBackupIsCancelledOnlyUnderTheLock) {
    dorvane::testing::TempDir tmp;
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);
    write_catalog_with_unfinished_backup(backups);
    const std::string before = read_file(backups / "catalog.json");
    ASSERT_NE(before.find("\"InProgress\""), std::string::npos) << before;

    {
        // Another process (a running backup) holds the lock: list shows the backup as it is.
        auto held = dorvane::app::catalog_lock::CatalogLock::try_acquire(
            dorvane::app::catalog_lock::lock_name(fs::canonical(backups)));
        ASSERT_TRUE(held && held->has_value());
        const auto listed = dorvane_run({"list", "-B", backups.string(), "--json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_NE(listed.out.find("InProgress"), std::string::npos) << listed.out;
        EXPECT_EQ(read_file(backups / "catalog.json"), before);
    }

    const auto listed = dorvane_run({"list", "-B", backups.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("Cancelled"), std::string::npos) << listed.out;
    const std::string after = read_file(backups / "catalog.json");
    EXPECT_EQ(after.find("\"InProgress\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"Cancelled\""), std::string::npos) << after;
}

TEST(ListE2e, DamagedCatalogIsAnErrorAndStaysAsItWas) {
    dorvane::testing::TempDir tmp;
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);
    for (const std::string& damaged : {std::string("{\"catalog_dir\": {\"inner\": "), std::string("not json at all"),
                                      std::string("{\"catalog_dir\":{\"inner\":\"/x\"},\"backups\":{\"../../etc\":{}},"
                                                  "\"dorvane_version\":\"0.1.0\"}")}) {
        SCOPED_TRACE(damaged);
        {
            write_file(backups / "catalog.json", damaged);
        }
        const auto listed = dorvane_run({"list", "-B", backups.string()});
        EXPECT_EQ(listed.exit_code, 1);
        EXPECT_NE(listed.err.find("Could not load catalog from \"" + fs::canonical(backups).string() + "\""),
                  std::string::npos)
            << listed.err;
        EXPECT_EQ(read_file(backups / "catalog.json"), damaged);
    }
}

}  // namespace
