// A copy's configuration read as its server reads it, and the recovery settings of it
// that would win over those a restore or replica wrote into its own files.
#include "files/config/server_configuration.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/config/copy_settings.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::files::config::CopyCommand;
using dorvane::files::config::directory_files;
using dorvane::files::config::overriding_settings;
using dorvane::files::config::read_server_configuration;
using dorvane::files::config::SettingLine;
using dorvane::files::config::settle_copy_configuration;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

std::string where(const SettingLine& setting) {
    return setting.file.string() + ":" + std::to_string(setting.line) + " " + setting.name;
}

std::vector<std::string> where(const std::vector<SettingLine>& settings) {
    std::vector<std::string> out;
    for (const SettingLine& setting : settings) {
        out.push_back(where(setting));
    }
    return out;
}

// A restored copy whose configuration sets recovery settings in every place the
// server reads, before and after the restore's own, and includes what it cannot
// read: a file outside, a link, a file that includes itself.
void write_copy(const fs::path& data) {
    write_file(data / "postgresql.conf",
               "port = 5433\n"
               "restore_command = 'before the include'\n"
               "include_if_exists = 'nxd.auto.conf'\n"
               "Include 'extra.conf'   # the site's\n"
               "include_dir = 'conf.d'\n"
               "include_if_exists = 'missing.conf'\n"
               "include = '/nonexistent/outside.conf'\n"
               "include = '" + (data / "by_path.conf").string() + "'\n"
               "include_if_exists 'loop.conf'\n");
    write_file(data / "nxd.auto.conf", "primary_conninfo = 'ours'\ninclude = 'dorvane.conf'\n");
    write_file(data / "dorvane.conf", "restore_command = 'ours'\nrecovery_target_lsn = '0/3000000'\n");
    write_file(data / "extra.conf", "restore_command = 'theirs'\n# recovery_target = 'immediate'\ninclude 'sub/nested.conf'\n");
    write_file(data / "sub" / "nested.conf", "include '../deeper.conf'\n");
    write_file(data / "deeper.conf", "recovery_target_timeline = 'latest'\n");
    write_file(data / "conf.d" / "20-b.conf", "recovery_target_name = 'b'\n");
    write_file(data / "conf.d" / "10-a.conf", "include = 'inner.part'\nwork_mem = '4MB'\n");
    write_file(data / "conf.d" / "inner.part", "primary_slot_name = 's'\n");
    write_file(data / "conf.d" / ".hidden.conf", "recovery_target_xid = 'hidden'\n");
    write_file(data / "conf.d" / "notes.txt", "recovery_target_xid = 'notes'\n");
    fs::create_directories(data / "conf.d" / "dir.conf");
    fs::create_symlink(data / "extra.conf", data / "conf.d" / "30-link.conf");
    write_file(data / "by_path.conf", "recovery_min_apply_delay = '1min'\n");
    write_file(data / "loop.conf", "recovery_target_xid = '7'\ninclude 'loop.conf'\n");
    write_file(data / "postgresql.auto.conf", "include 'auto_extra.conf'\nwork_mem = '1MB'\n");
    write_file(data / "auto_extra.conf", "recovery_target_action = 'shutdown'\nprimary_conninfo = 'stale'\n");
}

TEST(ServerConfigurationTest, ReadInTheServersOrder) {
    TempDir dir;
    write_copy(dir.path());
    const auto read = read_server_configuration(*directory_files(dir.path()), dir.path());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    std::vector<std::string> expected{
        "postgresql.conf:1 port",
        "postgresql.conf:2 restore_command",
        "nxd.auto.conf:1 primary_conninfo",
        "dorvane.conf:1 restore_command",
        "dorvane.conf:2 recovery_target_lsn",
        "extra.conf:1 restore_command",
        "deeper.conf:1 recovery_target_timeline",
        "conf.d/inner.part:1 primary_slot_name",
        "conf.d/10-a.conf:2 work_mem",
        "conf.d/20-b.conf:1 recovery_target_name",
        "by_path.conf:1 recovery_min_apply_delay",
    };
    // Ten includes deep the server gives up (and does not start).
    for (int i = 0; i < 10; ++i) {
        expected.push_back("loop.conf:1 recovery_target_xid");
    }
    expected.insert(expected.end(), {"auto_extra.conf:1 recovery_target_action", "auto_extra.conf:2 primary_conninfo",
                                     "postgresql.auto.conf:2 work_mem"});
    EXPECT_EQ(where(read->settings), expected);
    ASSERT_EQ(read->unread.size(), 2u);
    EXPECT_EQ(read->unread[0].file, "postgresql.conf");
    EXPECT_EQ(read->unread[0].line, 5u);
    EXPECT_EQ(read->unread[0].names, "conf.d/30-link.conf");
    EXPECT_EQ(read->unread[1].line, 7u);
    EXPECT_EQ(read->unread[1].names, "/nonexistent/outside.conf");
}

TEST(ServerConfigurationTest, WhatWinsOverTheCommandsOwnSettings) {
    TempDir dir;
    write_copy(dir.path());
    const auto read = read_server_configuration(*directory_files(dir.path()), dir.path());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // A setting read before the command's own of the same name loses to it; one read
    // after it, or one the command does not set, wins. A line read ten times is named
    // once.
    EXPECT_EQ(where(overriding_settings(read->settings)),
              (std::vector<std::string>{"extra.conf:1 restore_command", "deeper.conf:1 recovery_target_timeline",
                                        "conf.d/inner.part:1 primary_slot_name", "conf.d/20-b.conf:1 recovery_target_name",
                                        "by_path.conf:1 recovery_min_apply_delay", "loop.conf:1 recovery_target_xid",
                                        "auto_extra.conf:1 recovery_target_action",
                                        "auto_extra.conf:2 primary_conninfo"}));
}

// Each of those lines commented out in its own file, numbered as the file now is;
// a second run finds nothing more.
TEST(ServerConfigurationTest, TheCopyIsSettled) {
    TempDir dir;
    write_copy(dir.path());
    const auto files = directory_files(dir.path());
    const auto done = settle_copy_configuration(*files, dir.path(), CopyCommand::Restore);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(where(done->commented_out),
              (std::vector<std::string>{"auto_extra.conf:2 recovery_target_action", "auto_extra.conf:4 primary_conninfo",
                                        "by_path.conf:2 recovery_min_apply_delay",
                                        "conf.d/20-b.conf:2 recovery_target_name",
                                        "conf.d/inner.part:2 primary_slot_name", "deeper.conf:2 recovery_target_timeline",
                                        "extra.conf:2 restore_command", "loop.conf:2 recovery_target_xid"}));
    EXPECT_EQ(done->unread.size(), 2u);
    const std::string why =
        "# Commented out by dorvane restore: it would override the recovery settings of this restore "
        "(nxd.auto.conf, dorvane.conf).\n";
    EXPECT_EQ(read_file(dir / "extra.conf"),
              why + "#restore_command = 'theirs'\n# recovery_target = 'immediate'\ninclude 'sub/nested.conf'\n");
    EXPECT_EQ(read_file(dir / "auto_extra.conf"),
              why + "#recovery_target_action = 'shutdown'\n" + why + "#primary_conninfo = 'stale'\n");
    // What the server does not read, and what it reads before the restore's own, stays.
    EXPECT_EQ(read_file(dir / "conf.d" / ".hidden.conf"), "recovery_target_xid = 'hidden'\n");
    EXPECT_EQ(read_file(dir / "conf.d" / "notes.txt"), "recovery_target_xid = 'notes'\n");
    EXPECT_NE(read_file(dir / "postgresql.conf").find("\nrestore_command = 'before the include'\n"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir / "conf.d" / "30-link.conf"));

    const auto again = settle_copy_configuration(*files, dir.path(), CopyCommand::Restore);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_TRUE(again->commented_out.empty());
}

// A file below a link, or below a file where a directory belongs, is not there: the
// reading neither follows the link nor puts a directory in its place.
TEST(ServerConfigurationTest, NothingIsMadeOnTheWay) {
    TempDir dir;
    TempDir elsewhere;
    write_file(elsewhere / "x.conf", "primary_conninfo = 'elsewhere'\n");
    fs::create_symlink(elsewhere.path(), dir / "linked");
    write_file(dir / "plain", "not a directory\n");
    write_file(dir / "postgresql.conf",
               "include 'linked/x.conf'\ninclude_dir 'linked'\ninclude 'plain/x.conf'\ninclude_dir 'absent'\n");
    const auto read = read_server_configuration(*directory_files(dir.path()), dir.path());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(read->settings.empty());
    // What stands behind the link is named as not checked.
    std::vector<std::string> unread;
    for (const auto& include : read->unread) {
        unread.push_back(include.names);
    }
    EXPECT_EQ(unread, (std::vector<std::string>{"linked/x.conf", "linked"}));
    EXPECT_TRUE(fs::is_symlink(dir / "linked"));
    EXPECT_TRUE(fs::is_regular_file(dir / "plain"));
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
