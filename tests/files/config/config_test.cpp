#include "files/config/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "tolmen/tolmen.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::files::config::ConfigOptions;
using dorvane::files::config::ErrorKind;
using dorvane::files::config::PrimaryConnection;
using dorvane::files::config::VConfig;

constexpr std::string_view TAIL =
    " sslmode=disable sslcompression=0 gssencmode=disable krbsrvname=postgres target_session_attrs=any";

struct CapturingSink : logging::Sink {
    std::vector<std::string> lines;
    void write(logging::Level level, std::string_view target, std::string_view message) override {
        lines.push_back(std::string(logging::level_name(level)) + " " + std::string(target) + " " +
                        std::string(message));
    }
};

using dorvane::testing::EnvGuard;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dorvane-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        tolmen::reset_for_tests();  // a catalog an earlier test registered would refuse the key
        ASSERT_TRUE(tolmen::Tolmen::add_resource("en", "create_file_msg = Writing the new settings file \"{$path}\"\n")
                        .has_value());
        sink = std::make_shared<CapturingSink>();
        ASSERT_TRUE(logging::set_sink(sink, logging::Level::Info));
    }
    void TearDown() override {
        logging::reset_for_tests();
        tolmen::reset_for_tests();
        fs::remove_all(dir);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static mode_t mode_of(const fs::path& path) {
        struct ::stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::string creating_line(const fs::path& path) const {
        return "INFO dorvane::files::config Writing the new settings file \"" + path.string() + "\"";
    }

    fs::path dir;
    std::shared_ptr<CapturingSink> sink;
};

// Writes one set into a fresh file and returns the text in memory.
std::string appended(const fs::path& dir, ConfigOptions options) {
    auto config = VConfig::load_or_create(dir, "t.conf", true).value();
    EXPECT_TRUE(config.write_options(std::move(options)).has_value());
    return config.content();
}

TEST_F(ConfigTest, ValuesAreQuotedForTheServerOnce) {
    struct Case {
        std::string value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"plain", "s = 'plain'\n"},
        {"", "s = ''\n"},
        {"it's", "s = 'it''s'\n"},
        {R"(C:\wal)", R"(s = 'C:\\wal')" "\n"},
        {R"(a'\b)", R"(s = 'a''\\b')" "\n"},
        {"cp %p '/wal dir/%f'", "s = 'cp %p ''/wal dir/%f'''\n"},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "t.conf");
        EXPECT_EQ(appended(dir, ConfigOptions("s", c.value)), c.line) << c.value;
    }
}

TEST_F(ConfigTest, ValuesThatCannotStandOnOneLineAreRefusedWhole) {
    for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        auto config = VConfig::load_or_create(dir, "t.conf", true).value();
        ConfigOptions options("a_good", "fine");
        options.append("restore_command", bad);
        auto written = config.write_options(std::move(options));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), ErrorKind::ConfigValueError);
        EXPECT_EQ(written.error().key(), "config_value_error");
        EXPECT_EQ(written.error().arg("name"), "restore_command");
        EXPECT_EQ(written.error().arg("path"), (dir / "t.conf").string());
        EXPECT_EQ(config.content(), "");
    }
}

TEST_F(ConfigTest, SetsAppendOneLinePerNameAndNothingWhenEmpty) {
    ConfigOptions options("recovery_target_lsn", "0/3000000");
    options.append("recovery_target_action", "pause");
    options.append("recovery_target_action", "promote");
    EXPECT_EQ(options.options().size(), 2u);

    write(dir / "t.conf", "port = 5432");
    auto config = VConfig::load_or_create(dir, "t.conf", true).value();
    ASSERT_TRUE(config.write_options(ConfigOptions()).has_value());
    EXPECT_EQ(config.content(), "port = 5432");
    ASSERT_TRUE(config.write_options(std::move(options)).has_value());
    const std::string text = config.content();
    EXPECT_TRUE(text.starts_with("port = 5432\n")) << text;
    EXPECT_NE(text.find("\nrecovery_target_lsn = '0/3000000'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nrecovery_target_action = 'promote'\n"), std::string::npos) << text;
    EXPECT_EQ(text.size(), std::string("port = 5432\nrecovery_target_lsn = '0/3000000'\n"
                                       "recovery_target_action = 'promote'\n").size());
}

TEST_F(ConfigTest, IncludeOnAMissingFileCreatesItAndLogs) {
    ASSERT_TRUE(VConfig::write_include(dir, false).has_value());
    EXPECT_EQ(read(dir / "nxd.auto.conf"), "include = 'dorvane.conf'\n");
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], creating_line(dir / "nxd.auto.conf"));
}

// However many restores a cluster went through, its copy reads "dorvane.conf" once,
// after every setting of the file.
TEST_F(ConfigTest, IncludeStartsOnItsOwnLineAndStaysOneLineAtTheEnd) {
    write(dir / "nxd.auto.conf", "# Do not edit this file manually!\nwork_mem = '64MB'");
    ASSERT_TRUE(VConfig::write_include(dir, false).has_value());
    ASSERT_TRUE(VConfig::write_include(dir, false).has_value());
    EXPECT_EQ(read(dir / "nxd.auto.conf"),
              "# Do not edit this file manually!\nwork_mem = '64MB'\ninclude = 'dorvane.conf'\n");
    // A standby made of a restored cluster appended its own settings after the line:
    // its copy is no standby, and they go.
    write(dir / "nxd.auto.conf", "include = 'dorvane.conf'\nprimary_conninfo = 'host=a'\n"
                                 "work_mem = '64MB'\ninclude_if_exists = './dorvane.conf' # older\n"
                                 "Primary_Slot_Name = 'a_slot'\n");
    ASSERT_TRUE(VConfig::write_include(dir, false).has_value());
    EXPECT_EQ(read(dir / "nxd.auto.conf"), "work_mem = '64MB'\ninclude = 'dorvane.conf'\n");
    EXPECT_TRUE(sink->lines.empty());
}

TEST_F(ConfigTest, LoadOrCreate) {
    // A missing file is created empty, logged unless quiet, and not read.
    auto created = VConfig::load_or_create(dir, "dorvane.conf", false);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->content(), "");
    EXPECT_EQ(created->path(), dir / "dorvane.conf");
    EXPECT_TRUE(fs::is_regular_file(dir / "dorvane.conf"));
    EXPECT_EQ(fs::file_size(dir / "dorvane.conf"), 0u);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], creating_line(dir / "dorvane.conf"));

    ASSERT_TRUE(VConfig::load_or_create(dir, "quiet.conf", true).has_value());
    EXPECT_EQ(sink->lines.size(), 1u);

    // An existing file is returned unchanged, without a trailing line feed added.
    write(dir / "kept.conf", "a = 'b'\n# \xD0\x96\nc = 'd'");
    EXPECT_EQ(VConfig::load_or_create(dir, "kept.conf", false)->content(), "a = 'b'\n# \xD0\x96\nc = 'd'");

    write(dir / "bad.conf", "a = '\xff'\n");
    auto bad = VConfig::load_or_create(dir, "bad.conf", false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::ConfigReadError);
    EXPECT_EQ(bad.error().arg("path"), (dir / "bad.conf").string());

    auto nowhere = VConfig::load_or_create(dir / "missing", "x.conf", true);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().kind(), ErrorKind::ConfigLoadError);
    EXPECT_NE(nowhere.error().source(), nullptr);
}

TEST_F(ConfigTest, CreateStartsTheFileAnew) {
    // A settings file that came inside the backup is dropped, not appended to.
    write(dir / "dorvane.conf", "recovery_target_lsn = '0/1000000'\n");
    auto config = VConfig::create(dir, "dorvane.conf", false);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->content(), "");
    EXPECT_EQ(fs::file_size(dir / "dorvane.conf"), 0u);
    EXPECT_TRUE(sink->lines.empty());
    ASSERT_TRUE(config->write_options(ConfigOptions("recovery_target_lsn", "0/3000000")).has_value());
    ASSERT_TRUE(config->save().has_value());
    EXPECT_EQ(read(dir / "dorvane.conf"), "recovery_target_lsn = '0/3000000'\n");

    // A link at that name is replaced; what it pointed at is left alone.
    write(dir / "outside.conf", "keep me\n");
    fs::create_symlink(dir / "outside.conf", dir / "linked.conf");
    ASSERT_TRUE(VConfig::create(dir, "linked.conf", true).has_value());
    EXPECT_FALSE(fs::is_symlink(dir / "linked.conf"));
    EXPECT_EQ(read(dir / "outside.conf"), "keep me\n");

    ASSERT_TRUE(VConfig::create(dir, "fresh.conf", false).has_value());
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], creating_line(dir / "fresh.conf"));

    auto nowhere = VConfig::create(dir / "missing", "x.conf", true);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().kind(), ErrorKind::PgConfigCreateError);
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeKeepingItsMode) {
    write(dir / "nxd.auto.conf", "old\n");
    ::chmod((dir / "nxd.auto.conf").c_str(), 0600);
    auto config = VConfig::load_or_create(dir, "nxd.auto.conf", true).value();
    ASSERT_TRUE(config.write_options(ConfigOptions("primary_slot_name", "slot")).has_value());
    ASSERT_TRUE(config.save().has_value());
    EXPECT_EQ(read(dir / "nxd.auto.conf"), "old\nprimary_slot_name = 'slot'\n");
    EXPECT_EQ(mode_of(dir / "nxd.auto.conf"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "nxd.auto.conf.tmp"));

    // Removed meanwhile: written again whole.
    fs::remove(dir / "nxd.auto.conf");
    ASSERT_TRUE(config.save().has_value());
    EXPECT_EQ(read(dir / "nxd.auto.conf"), "old\nprimary_slot_name = 'slot'\n");

    fs::create_directory(dir / "gone");
    auto orphan = VConfig::load_or_create(dir / "gone", "x.conf", true).value();
    fs::remove_all(dir / "gone");
    auto failed = orphan.save();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::ConfigLoadError);
    EXPECT_EQ(failed.error().arg("path"), (dir / "gone" / "x.conf").string());
}

// Whatever was planted at a settings file's name (a link, another name of a file
// outside, a FIFO) is neither read, written through nor waited on: the file is made
// anew in the directory and the outside file keeps its text.
TEST_F(ConfigTest, PlantedEntriesAreReplacedNeverReadWrittenThroughOrWaitedOn) {
    const fs::path outside = dir / "outside";
    for (const auto& plant : dorvane::testing::planted_entries()) {
        SCOPED_TRACE(plant.name);
        const fs::path data = dir / "data";
        fs::remove_all(data);
        fs::create_directories(data);
        write(outside, "secret_setting = 'outside'\n");
        for (const char* name : {"nxd.auto.conf", "dorvane.conf", "dorvane.pgpass"}) {
            ASSERT_TRUE(plant.plant(data / name, outside));
        }

        ASSERT_TRUE(VConfig::write_include(data, true).has_value());
        auto settings = VConfig::create(data, "dorvane.conf", true);
        ASSERT_TRUE(settings.has_value());
        ASSERT_TRUE(settings->write_options(ConfigOptions("recovery_target_action", "promote")).has_value());
        ASSERT_TRUE(settings->save().has_value());
        PrimaryConnection connection;
        connection.host = "primary";
        ASSERT_TRUE(dorvane::files::config::write_replica_config(data, connection, std::string("pw"), std::nullopt)
                        .has_value());

        EXPECT_EQ(read(outside), "secret_setting = 'outside'\n");
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        const std::string auto_conf = read(data / "nxd.auto.conf");
        EXPECT_EQ(auto_conf.find("outside"), std::string::npos) << auto_conf;
        EXPECT_TRUE(auto_conf.starts_with("include = 'dorvane.conf'\n")) << auto_conf;
        EXPECT_EQ(read(data / "dorvane.conf"), "recovery_target_action = 'promote'\n");
        for (const char* name : {"nxd.auto.conf", "dorvane.conf", "dorvane.pgpass"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / name)));
            EXPECT_EQ(fs::hard_link_count(data / name), 1u);
        }
        EXPECT_EQ(mode_of(data / "dorvane.pgpass"), 0600u);
        fs::remove(outside);
    }
}

TEST(PrimaryConninfo, TextFromTheConnectionFields) {
    struct Case {
        PrimaryConnection connection;
        std::optional<fs::path> password_file;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"rep", "db1", "5433", std::nullopt}, fs::path("/etc/pgpass"),
         "user=rep passfile='/etc/pgpass' host=db1 port=5433"},
        {{std::nullopt, "db1", std::nullopt, std::nullopt}, std::nullopt, " host=db1"},
        {{}, std::nullopt, ""},
        {{"u", "a b", "5432,5433", "my db"}, fs::path("/home/o'neil/.pgpass"),
         R"(user=u passfile='/home/o\'neil/.pgpass' host='a b' port=5432,5433 dbname='my db')"},
        {{R"(we\ird)", "", std::nullopt, "d"}, std::nullopt, R"(user='we\\ird' host='' dbname=d)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dorvane::files::config::primary_conninfo(c.connection, c.password_file), c.text + std::string(TAIL));
    }
}

TEST(PrimaryConninfo, PasswordFileFromTheEnvironment) {
    using dorvane::files::config::password_file_path;
    EXPECT_EQ(password_file_path("/etc/pgpass", "/home/u"), fs::path("/etc/pgpass"));
    EXPECT_EQ(password_file_path(std::nullopt, "/home/u"), fs::path("/home/u/.pgpass"));
    EXPECT_EQ(password_file_path(std::nullopt, std::nullopt), std::nullopt);

    const PrimaryConnection connection{"rep", "db1", "5433", std::nullopt};
    auto line_with = [&](std::optional<std::string> pgpassfile, std::optional<std::string> home) {
        EnvGuard p("PGPASSFILE", std::move(pgpassfile));
        EnvGuard h("HOME", std::move(home));
        const auto options = dorvane::files::config::primary_conninfo_options(connection);
        std::string text;
        for (const auto& [name, value] : options.options()) {
            text += name + " = '" + dorvane::files::config::escape_value(value) + "'\n";
        }
        return text;
    };
    EXPECT_EQ(line_with("/etc/pgpass", "/home/u"),
              "primary_conninfo = 'user=rep passfile=''/etc/pgpass'' host=db1 port=5433" + std::string(TAIL) + "'\n");
    EXPECT_EQ(line_with(std::nullopt, "/home/u"),
              "primary_conninfo = 'user=rep passfile=''/home/u/.pgpass'' host=db1 port=5433" + std::string(TAIL) +
                  "'\n");
    EXPECT_EQ(line_with(std::nullopt, std::nullopt),
              "primary_conninfo = 'user=rep host=db1 port=5433" + std::string(TAIL) + "'\n");
}

TEST_F(ConfigTest, ReplicaSettingsLandAfterExistingOnes) {
    EnvGuard p("PGPASSFILE", "/etc/pgpass");
    write(dir / "nxd.auto.conf", "primary_conninfo = 'host=old'\n");
    auto config = VConfig::load_or_create(dir, "nxd.auto.conf", false).value();
    ASSERT_TRUE(config.write_primary_connection_info({"rep", "db1", "5433", std::nullopt}).has_value());
    ASSERT_TRUE(config.write_options(ConfigOptions::new_("primary_slot_name", "slot_1")).has_value());
    ASSERT_TRUE(config.save().has_value());
    EXPECT_EQ(read(dir / "nxd.auto.conf"),
              "primary_conninfo = 'host=old'\n"
              "primary_conninfo = 'user=rep passfile=''/etc/pgpass'' host=db1 port=5433" +
                  std::string(TAIL) + "'\nprimary_slot_name = 'slot_1'\n");
}

TEST(PasswordFile, EntryEscapesTheFieldSeparatorAndTheEscape) {
    using dorvane::files::config::password_file_entry;
    EXPECT_EQ(password_file_entry("rep", "secret"), "*:*:*:rep:secret\n");
    EXPECT_EQ(password_file_entry(std::nullopt, "secret"), "*:*:*:*:secret\n");
    EXPECT_EQ(password_file_entry(R"(we:ird\)", R"(a:b\c::\\)"), R"(*:*:*:we\:ird\\:a\:b\\c\:\:\\\\)" "\n");
}

TEST_F(ConfigTest, PasswordFileIsMadeNewOwnerOnlyAndNamedInTheSetting) {
    EnvGuard p("PGPASSFILE", "/somewhere/else/pgpass");
    const fs::path outside = dir / "outside";
    write(outside, "keep me\n");
    ::chmod(outside.c_str(), 0644);
    // What the base backup brought under the file's name is replaced, and a link there
    // is never written through.
    fs::create_symlink(outside, dir / "dorvane.pgpass");
    const mode_t old_mask = ::umask(0);
    auto config = VConfig::load_or_create(dir, "nxd.auto.conf", true).value();
    const auto written = config.write_primary_connection_info({"rep", "db1", "5433", std::nullopt}, R"(p:w\d)");
    ::umask(old_mask);
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(config.save().has_value());

    const fs::path password_file = dir / "dorvane.pgpass";
    EXPECT_FALSE(fs::is_symlink(password_file));
    EXPECT_EQ(read(outside), "keep me\n");
    EXPECT_EQ(read(password_file), R"(*:*:*:rep:p\:w\\d)" "\n");
    struct ::stat st {};
    ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    const std::string content = read(dir / "nxd.auto.conf");
    EXPECT_EQ(content, "primary_conninfo = 'user=rep passfile=''" + password_file.string() +
                           "'' host=db1 port=5433" + std::string(TAIL) + "'\n");
    EXPECT_EQ(content.find("p:w"), std::string::npos);
}

TEST_F(ConfigTest, PasswordThatCannotStandOnOneLineIsRefusedWithoutShowingIt) {
    auto config = VConfig::load_or_create(dir, "nxd.auto.conf", true).value();
    for (const std::string& password : {std::string("top\nsecret"), std::string("top\rsecret"),
                                       std::string("top\0secret", 10)}) {
        const auto written = config.write_primary_connection_info({"rep", "db1", "5433", std::nullopt}, password);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), ErrorKind::ConfigValueError);
        EXPECT_EQ(written.error().arg("path"), (dir / "dorvane.pgpass").string());
        EXPECT_EQ(written.error().arg("name"), "password");
        EXPECT_FALSE(fs::exists(dir / "dorvane.pgpass"));
        EXPECT_EQ(config.content(), "");
    }
}

TEST_F(ConfigTest, ReplicaConfigAppendsConnectionAndSlot) {
    // The standby settings of a source that was a standby itself go first.
    write(dir / "nxd.auto.conf", "wal_level = 'replica'\nprimary_conninfo = 'host=old'\nprimary_slot_name = 'old'");
    ASSERT_TRUE(dorvane::files::config::write_replica_config(dir, {"rep", "db1", "5433", std::nullopt}, "pw",
                                                             "myslot")
                    .has_value());
    EXPECT_EQ(read(dir / "nxd.auto.conf"), "wal_level = 'replica'\nprimary_conninfo = 'user=rep passfile=''" +
                                               (dir / "dorvane.pgpass").string() + "'' host=db1 port=5433" +
                                               std::string(TAIL) + "'\nprimary_slot_name = 'myslot'\n");
}

// The server's own parser reads back what the writer quoted: run the installed
// server binary with -C on a directory holding only configuration files.
std::optional<fs::path> server_binary() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const fs::path binary = entry.path() / "bin" / "postgres";
        if (fs::exists(binary)) {
            return binary;
        }
    }
    return std::nullopt;
}

std::string server_setting(const fs::path& binary, const fs::path& data_dir, const std::string& name) {
    std::string command = binary.string() + " -D " + data_dir.string() + " -C " + name + " 2>&1";
    if (::geteuid() == 0) {
        command = "runuser -u postgres -- " + command;
    }
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
            out.append(buf, n);
        }
        ::pclose(pipe);
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST_F(ConfigTest, TheServerReadsBackTheRawValues) {
    const auto binary = server_binary();
    const struct ::passwd* server_user = ::getpwnam("postgres");
    if (!binary || (::geteuid() == 0 && server_user == nullptr)) {
        GTEST_SKIP() << "no server binary to parse configuration files";
    }
    write(dir / "PG_VERSION", "15\n");
    write(dir / "postgresql.conf", "");
    const std::string restore_command = R"(cp '/wal dir/%f' "%p" \\x\ 'it''s')";
    const PrimaryConnection connection{"rep", "db 1", "5433,5434", R"(o'ne\two)"};
    const auto conninfo = dorvane::files::config::primary_conninfo(connection, fs::path("/home/o'neil/.pgpass"));
    {
        EnvGuard p("PGPASSFILE", "/home/o'neil/.pgpass");
        auto config = VConfig::load_or_create(dir, "postgresql.auto.conf", true).value();
        ASSERT_TRUE(config.write_options(ConfigOptions("restore_command", restore_command)).has_value());
        ASSERT_TRUE(config.write_primary_connection_info(connection).has_value());
        ASSERT_TRUE(config.save().has_value());
    }
    ::chmod(dir.c_str(), 0700);
    if (::geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            ASSERT_EQ(::chown(entry.path().c_str(), server_user->pw_uid, server_user->pw_gid), 0);
        }
        ASSERT_EQ(::chown(dir.c_str(), server_user->pw_uid, server_user->pw_gid), 0);
    }
    EXPECT_EQ(server_setting(*binary, dir, "restore_command"), restore_command);
    EXPECT_EQ(server_setting(*binary, dir, "primary_conninfo"), conninfo);
}

}  // namespace
