#include "directory/directory.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "directory/database_directory.hpp"
#include "directory/empty_directory.hpp"
#include "directory/remove_directory.hpp"
#include "directory/restore_directory.hpp"
#include "files/files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tolmen/tolmen.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::directory::Directory;
using dorvane::directory::ErrorKind;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;
namespace directory = dorvane::directory;
namespace files = dorvane::files;

static_assert(directory::GenericDirectory<Directory>);
static_assert(directory::GenericDirectory<directory::database_directory::DatabaseDir>);
static_assert(directory::GenericDirectory<directory::restore_directory::RestoreDir>);
static_assert(directory::GenericDirectory<directory::empty_directory::EmptyDir>);
static_assert(directory::GenericDirectory<directory::remove_directory::RemoveDir>);
static_assert(files::GenericFile<files::File>);

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(Directory, CreatesMissingParentsWithTheMode) {
    TempDir tmp;
    const fs::path target = tmp.path() / "a" / "b" / "c";
    const mode_t old_mask = ::umask(022);
    auto dir = Directory::new_(target);
    ::umask(old_mask);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->as_path(), target);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), fs::perms(0750));
    EXPECT_EQ(mode_of(target), fs::perms(0750));
}

TEST(Directory, RefusesWhatIsNotADirectory) {
    TempDir tmp;
    write_file(tmp.path() / "file", "keep");

    auto on_file = Directory::new_(tmp.path() / "file");
    ASSERT_FALSE(on_file.has_value());
    EXPECT_EQ(on_file.error().kind(), ErrorKind::IsNotADirectory);
    EXPECT_EQ(on_file.error().arg("path"), (tmp.path() / "file").string());
    EXPECT_EQ(dorvane::testing::read_file(tmp.path() / "file"), "keep");

    auto missing = Directory::new_internal(tmp.path() / "missing", false, 0750);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::IsNotADirectory);
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));

    auto below_file = Directory::new_(tmp.path() / "file" / "sub");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().kind(), ErrorKind::CommonError);
    EXPECT_EQ(below_file.error().text(), "CommonError");
}

TEST(Directory, KeepsTheLinkPath) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    auto dir = Directory::new_(tmp.path() / "link");
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->inner(), tmp.path() / "link");
    EXPECT_TRUE(dir->metadata().has_value());
    EXPECT_EQ(dir->join("x/y"), tmp.path() / "link" / "x" / "y");
    EXPECT_EQ(dir->join("/abs"), fs::path("/abs"));
}

TEST(Directory, StubsAreNotChecked) {
    const Directory stub = Directory::new_stub("/does/not/exist");
    EXPECT_EQ(stub.as_path(), fs::path("/does/not/exist"));
    auto status = stub.metadata();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), ErrorKind::CommonError);
    EXPECT_EQ(directory::empty_directory::EmptyDir::new_stub("/x").as_path(), fs::path("/x"));
    EXPECT_EQ(std::move(directory::empty_directory::EmptyDir::new_stub("/x")).into_path(), fs::path("/x"));
    EXPECT_EQ(Directory::new_stub(std::string("a\xff")).to_string(), "a\xEF\xBF\xBD");
}

TEST(Directory, TablespacePathTests) {
    struct Case {
        const char* path;
        const char* root;
        bool tablespaces_dir;
        bool in_tablespace;
    };
    for (const Case& c : {Case{"/data/pg_tblspc", "/", false, false}, Case{"/data/pg_tblspc/16384", "/", true, false},
                          Case{"/data/pg_tblspc_old/x", "/", true, false}, Case{"/data/base", "/", false, false},
                          Case{"/t/PG_14_202107181/16384", "/", false, true},
                          Case{"/t/PG_15_202209061/16384", "/", false, false}, Case{"/t/PG_14/1", "/", false, false},
                          Case{"/t/PG_14_", "/", false, true},
                          // Only the names below the data or backup directory count.
                          Case{"/srv/pg_tblspc_disk/data/base/1", "/srv/pg_tblspc_disk/data", false, false},
                          Case{"/srv/pg_tblspc_disk/data/pg_tblspc/16384", "/srv/pg_tblspc_disk/data", true, false},
                          Case{"/mnt/PG_14_old/backup/base/1", "/mnt/PG_14_old/backup", false, false},
                          Case{"/mnt/PG_14_old/backup/PG_14_202107181/5", "/mnt/PG_14_old/backup", false, true},
                          Case{"/elsewhere/pg_tblspc/1/PG_14_2/5", "/data", false, false}}) {
        const Directory dir = Directory::new_stub(c.path);
        EXPECT_EQ(dir.is_tablespaces_dir(c.root), c.tablespaces_dir) << c.path;
        EXPECT_EQ(dir.belongs_to_tablespace(c.root), c.in_tablespace) << c.path;
    }
}

TEST(Directory, StoredFormAndErrorTexts) {
    EXPECT_EQ(dorvane::catalog::json_support::pretty(directory::to_json(Directory::new_stub("/var/backups"))),
              "{\n  \"inner\": \"/var/backups\"\n}");
    EXPECT_EQ(directory::read_directory(nlohmann::ordered_json::parse(R"({"inner": "/x", "y": 1})")).as_path(),
              fs::path("/x"));

    tolmen::reset_for_tests();
    ASSERT_TRUE(tolmen::Tolmen::add_resource(
        "en", "invalid_empty_dir = \"{$path}\" is not a valid directory to restore to (not empty)\n"
              "file_name_missing = Could not separate file name from path: \"{$path}\"\n"));
    EXPECT_EQ(directory::invalid_empty_dir("/srv/backups/x").text(),
              "\"/srv/backups/x\" is not a valid directory to restore to (not empty)");
    EXPECT_EQ(directory::description(directory::invalid_empty_dir("/x")), "Error :: InvalidEmptyDir");
    EXPECT_EQ(files::file_name_missing("/a/..").text(), "Could not separate file name from path: \"/a/..\"");
    tolmen::reset_for_tests();
}

TEST(Files, RegularFilesOnly) {
    TempDir tmp;
    write_file(tmp.path() / "f", "12345");
    fs::create_symlink(tmp.path() / "f", tmp.path() / "l");
    auto file = files::File::new_(tmp.path() / "l");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 5U);
    for (const fs::path& bad : {tmp.path(), tmp.path() / "missing"}) {
        auto refused = files::File::new_(bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), files::ErrorKind::IsNotAFile);
        EXPECT_EQ(refused.error().arg("path"), bad.string());
    }
    fs::remove(tmp.path() / "f");
    auto gone = file->size();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), files::ErrorKind::CommonError);
}

TEST(Files, ComponentSuffixAndTablespace) {
    const auto file = [](const char* path) {
        struct Stub : files::GenericFileOps<Stub> {
            fs::path path;
            [[nodiscard]] const fs::path& as_path() const { return path; }
        };
        Stub stub;
        stub.path = path;
        return stub;
    };
    EXPECT_TRUE(file("/d/base/5/1259_vm").ends_with("1259_vm"));
    EXPECT_TRUE(file("/d/base/5/1259_vm").ends_with("5/1259_vm"));
    EXPECT_FALSE(file("/d/base/5/1259_vm").ends_with("_vm"));
    EXPECT_FALSE(file("/d/base/5/1259_vm").ends_with("4/1259_vm"));
    EXPECT_TRUE(file("/t/PG_14_202107181/16384/1").belongs_to_tablespace("/"));
    EXPECT_FALSE(file("/d/base/16384/1").belongs_to_tablespace("/"));
    EXPECT_FALSE(file("/t/PG_14/1").belongs_to_tablespace("/"));
    EXPECT_FALSE(file("/PG_14_x/d/base/16384/1").belongs_to_tablespace("/PG_14_x/d"));
    EXPECT_TRUE(file("/PG_14_x/d/PG_14_2021/16384/1").belongs_to_tablespace("/PG_14_x/d"));
}

}  // namespace
