#include "app/app.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace dorvane::app {
namespace {

namespace fs = std::filesystem;

class ResolveBackupsDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dorvane-app-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ResolveBackupsDirTest, CreatesMissingDirectoriesAndCanonicalises) {
    auto created = resolve_backups_dir(dir_ / "a" / "b" / "", true);
    ASSERT_TRUE(created.has_value()) << errors::chain_text(created.error());
    EXPECT_EQ(*created, fs::canonical(dir_ / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(*created));

    fs::create_symlink(dir_ / "a", dir_ / "link");
    auto linked = resolve_backups_dir(dir_ / "link" / "." / "b", true);
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(*linked, *created);
}

TEST_F(ResolveBackupsDirTest, FailuresNameThePathAsGiven) {
    std::ofstream(dir_ / "file") << "x";
    // Below a regular file nothing can be created, and canonicalising fails with
    // "not a directory" rather than "missing".
    const fs::path below_file = dir_ / "file" / "backups";
    auto result = resolve_backups_dir(below_file, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::CanonicalizePathError);
    EXPECT_EQ(result.error().arg("path"), below_file.string());
    EXPECT_NE(result.error().arg("error").find("os error 20"), std::string::npos) << result.error().arg("error");
    ASSERT_NE(result.error().cause(), nullptr);

}

TEST_F(ResolveBackupsDirTest, WithoutCreateAMissingDirectoryIsNamedAndNotMade) {
    const fs::path missing = dir_ / "backupz" / "";
    auto result = resolve_backups_dir(missing, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::BackupsDirNotFound);
    EXPECT_EQ(result.error().arg("path"), missing.string());
    EXPECT_FALSE(fs::exists(dir_ / "backupz"));
}

TEST_F(ResolveBackupsDirTest, UncreatableDirectoryIsACreateError) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    ::chmod(dir_.c_str(), 0500);
    auto denied = resolve_backups_dir(dir_ / "new" / "backups", true);
    ::chmod(dir_.c_str(), 0700);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().kind(), ErrorKind::CreateCatalogPathError);
    EXPECT_EQ(denied.error().arg("path"), (dir_ / "new" / "backups").string());
}

TEST(AppErrorTest, ListErrorRepeatsItsCause) {
    const auto error = backup_list_error(errors::share(errors::TextError("Could not serialize catalog info")));
    EXPECT_EQ(errors::chain_text(error),
              "BackupListError: Could not serialize catalog info\nCaused by:\n  -> Could not serialize catalog info");
    EXPECT_EQ(errors::chain_text(catalog_locked("/b")).find("Caused by"), std::string::npos);
}

}  // namespace
}  // namespace dorvane::app
