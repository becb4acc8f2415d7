#include "app/opt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::app::opt {
namespace {

namespace backup = subcommands::backup;
namespace restore = subcommands::restore;

// Clears every variable the command line falls back to, then sets the given ones;
// restores the previous values when released.
class Environment {
public:
    explicit Environment(std::map<std::string, std::string> set = {}) {
        for (const char* name : {"BACKUPS_DIR", "PGDATA", "DORVANE_HOST", "DORVANE_USER", "DORVANE_PORT",
                                 "DORVANE_DBNAME", "DORVANE_PASSWORD"}) {
            if (const char* value = std::getenv(name)) {
                saved_[name] = value;
            }
            ::unsetenv(name);
        }
        for (const auto& [name, value] : set) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~Environment() {
        for (const char* name : {"BACKUPS_DIR", "PGDATA", "DORVANE_HOST", "DORVANE_USER", "DORVANE_PORT",
                                 "DORVANE_DBNAME", "DORVANE_PASSWORD"}) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    std::map<std::string, std::string> saved_;
};

std::expected<Opt, ParseExit> run(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"dorvane"};
    argv.insert(argv.end(), args);
    return parse(argv);
}

template <class T>
T command(std::initializer_list<std::string> args) {
    auto parsed = run(args);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().err);
    if (!parsed) {
        return T{};
    }
    EXPECT_TRUE(std::holds_alternative<T>(parsed->command));
    return std::get<T>(parsed->command);
}

struct Rejection {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message_part;  // expected in the error text; empty: any
};

TEST(OptTest, RejectedCommandLinesExitWithTwoAndUsage) {
    const std::vector<Rejection> cases{
        {{}, {}, ""},
        {{"backup", "--bogus", "-B", "/b"}, {}, "--bogus"},
        {{"backup"}, {}, "--backups-dir"},
        {{"backup", "-B", "/b", "--direct", "-i", "-D", "/d"}, {}, "--direct"},
        {{"backup", "-B", "/b", "-i", "-F", "X", "--direct"}, {{"PGDATA", "/d"}}, "--direct"},
        {{"backup", "-B", "/b", "--direct"}, {}, "--database-dir"},
        {{"backup", "-B", "/b", "--direct", "-D", "/d", "-r", "1M"}, {},
         "--max-rate: it limits the transfer rate of a streamed backup only and cannot be used with --direct"},
        {{"backup", "-B", "/b", "--max-rate=64k", "--direct"}, {{"PGDATA", "/d"}}, "cannot be used with --direct"},
        {{"backup", "-B", "/b", "-F", "X"}, {}, "--incremental"},
        {{"backup", "-B", "/b", "-X", "sideways"}, {}, "sideways"},
        {{"backup", "-B", "/b", "-j", "-1"}, {}, ""},
        {{"backup", "-B", "/b", "--compress-level", "256"}, {}, ""},
        {{"backup", "-B", "/b", "-r", "31"}, {}, "31 is outside of the valid range [32..1048576 kB/s (1024 M/s)]"},
        {{"backup", "-B", "/b", "-r", "10K"}, {}, "Unsupported suffix 'K'"},
        {{"backup", "-B", "/b", "-v", "-v"}, {}, ""},
        {{"replica"}, {}, "--database-dir"},
        // A port is 1 to 65535, or several separated by commas; nothing else becomes 5432.
        {{"backup", "-B", "/b", "-p", "54x3"}, {}, "invalid port '54x3'"},
        {{"backup", "-B", "/b", "-p", ""}, {}, "invalid port ''"},
        {{"backup", "-B", "/b", "-p", "65536"}, {}, "invalid port '65536'"},
        {{"backup", "-B", "/b", "-p", "+5433"}, {}, "invalid port '+5433'"},
        {{"backup", "-B", "/b", "-p", "5433,,5434"}, {}, "an empty port"},
        {{"replica", "-D", "/d"}, {{"DORVANE_PORT", "abc"}}, "invalid port 'abc'"},
        {{"replica", "-D", "/d", "-T", "/a"}, {}, "Incorrect option argument format"},
        {{"restore", "-B", "/b", "-D", "/d"}, {}, "--identifier"},
        {{"restore", "-B", "/b", "-i", "X", "-D", "/d", "--target-name", "n", "--target-xid", "5"}, {}, ""},
        {{"restore", "-B", "/b", "-i", "X", "-D", "/d", "--immediate", "--target-lsn", "latest"}, {}, ""},
        {{"restore", "-B", "/b", "-i", "X", "-D", "/d", "--inclusive", "ON"}, {}, "ON"},
        {{"restore", "-B", "/b", "-i", "X", "-i", "Y", "-D", "/d"}, {}, ""},
        {{"restore", "-B", "/b", "-i", "X", "-D", "/d", "-T", "/a=/b=/c"}, {}, "Incorrect option argument format"},
        {{"restore", "-B", "/b", "-i", "X", "-D", "/d", "--no-checksum", "--no-checksum"}, {}, ""},
        // Nothing to remove named: both ways of naming it are shown.
        {{"remove", "-B", "/b", "-y"}, {}, "One of -i,--identifier (the backups to remove) and --prune (all backups) is required"},
        {{"validate", "-B", "/b", "-i", "X", "-t", "Checksum"}, {}, "Checksum"},
        {{"validate", "-B", "/b"}, {}, "--identifier"},
        {{"list"}, {}, "--backups-dir"},
        {{"backup-wal", "-B", "/b", "-p", "/w"}, {}, "--wal-file-name"},
        {{"restore-wal", "-p", "x"}, {}, "--source-wal-file-path"},
        {{"apply-inc"}, {}, "--increment-file"},
    };
    for (const auto& c : cases) {
        Environment env(c.env);
        std::vector<std::string> argv{"dorvane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse(argv);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        ASSERT_FALSE(parsed.has_value()) << shown;
        EXPECT_EQ(parsed.error().status, 2) << shown;
        EXPECT_TRUE(parsed.error().out.empty()) << shown;
        EXPECT_NE(parsed.error().err.find("Usage: dorvane"), std::string::npos) << shown << parsed.error().err;
        EXPECT_NE(parsed.error().err.find(c.message_part), std::string::npos) << shown << parsed.error().err;
    }
}

TEST(OptTest, PasswordsNeverAppearInParserErrors) {
    {
        Environment env;
        auto parsed = run({"backup", "-B", "/b", "-w", "-W", "s3cret-value"});
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 2);
        EXPECT_EQ(parsed.error().err.find("s3cret-value"), std::string::npos) << parsed.error().err;
    }
    {
        // A password from the environment counts as given.
        Environment env(std::map<std::string, std::string>{{"DORVANE_PASSWORD", "env-s3cret"}});
        auto parsed = run({"replica", "-D", "/d", "--no-password"});
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 2);
        EXPECT_EQ(parsed.error().err.find("env-s3cret"), std::string::npos) << parsed.error().err;
    }
    {
        Environment env;
        auto parsed = run({"backup", "-B", "/b", "--password=pw-typed", "--unexpected=pw-typed"});
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().err.find("pw-typed"), std::string::npos) << parsed.error().err;
    }
}

// A connection string given where a database name or a host belongs, on the command
// line or through the environment, is refused with its password masked (or, when it
// cannot be read, without the text at all); names and socket directories pass.
TEST(OptTest, ConnectionStringsInDatabaseNameAndHostAreRefusedMasked) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string shown;  // expected in the message; empty: the text is not shown
    };
    const std::vector<Case> cases{
        {{"--db-name", "dbname=nxd password=S3cretPw"}, {}, "(password='********' dbname='nxd')"},
        {{"--db-name=postgresql://nxd:S3cretPw@db1/nxd"}, {}, "password='********'"},
        {{}, {{"DORVANE_DBNAME", "host=db1 password=S3cretPw"}}, "password='********'"},
        {{"--db-name", "dbname=nxd password='S3cretPw"}, {}, ""},
        {{"-h", "postgresql://nxd:S3cretPw@db1/nxd"}, {}, "host='db1'"},
        {{"-h", "host=db1 password=S3cretPw"}, {}, "password='********'"},
        {{"-h", "nxd:S3cretPw@db1"}, {}, "(nxd:********@db1)"},
        {{}, {{"DORVANE_HOST", "postgres://nxd:S3cretPw@db1"}}, "password='********'"},
    };
    for (const std::string command : {"backup", "replica"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(command + " " + (c.args.empty() ? c.env.begin()->second : c.args.back()));
            Environment env(c.env);
            std::vector<std::string> argv{"dorvane", command, command == "backup" ? "-B" : "-D", "/d"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            auto parsed = parse(argv);
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().status, 2);
            const std::string& err = parsed.error().err;
            EXPECT_EQ(err.find("S3cret"), std::string::npos) << err;
            EXPECT_NE(err.find("not a connection"), std::string::npos) << err;
            if (!c.shown.empty()) {
                EXPECT_NE(err.find(c.shown), std::string::npos) << err;
            }
        }
    }
    Environment env;
    const auto options = command<backup::BackupOpt>(
        {"backup", "-B", "/b", "--db-name", "my db", "-h", "db1,/var/run/postgresql"}).connection_options;
    EXPECT_EQ(options.db_name, "my db");
    EXPECT_EQ(options.host, "db1,/var/run/postgresql");
}

TEST(OptTest, PasswordMaskLeavesOtherWordsAlone) {
    struct Case {
        std::string password;  // DORVANE_PASSWORD
        std::vector<std::string> args;
        std::string shown;   // expected in the error text
        std::string hidden;  // never in it; empty: nothing to check
    };
    const std::vector<Case> cases{
        // A short password never rewrites a message, whatever letters it shares with it.
        {"x", {"backup", "-B", "/b", "-w"}, "--password excludes --no-password", ""},
        {"no", {"backup", "-B", "/b", "-w"}, "--password excludes --no-password", ""},
        // A longer one inside an option's name is not its value.
        {"pass", {"backup", "-B", "/b", "-w"}, "--password excludes --no-password", ""},
        {"word", {"backup", "-B", "/b", "-w"}, "--password excludes --no-password", ""},
        // Where it is a value of its own, it is masked.
        {"", {"backup", "-B", "/b", "-W", "pw-typed", "--unexpected=pw-typed"}, "--unexpected=***", "pw-typed"},
        {"", {"backup", "-B", "/b", "-W", "pw-typed", "pw-typed"}, "***", "pw-typed"},
    };
    for (const auto& c : cases) {
        Environment env(c.password.empty() ? std::map<std::string, std::string>{}
                                           : std::map<std::string, std::string>{{"DORVANE_PASSWORD", c.password}});
        std::vector<std::string> argv{"dorvane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse(argv);
        ASSERT_FALSE(parsed.has_value()) << c.password;
        EXPECT_NE(parsed.error().err.find(c.shown), std::string::npos) << c.password << ": " << parsed.error().err;
        if (!c.hidden.empty()) {
            EXPECT_EQ(parsed.error().err.find(c.hidden), std::string::npos) << parsed.error().err;
        }
    }
}

TEST(OptTest, ConnectionPasswordIsHiddenFromErrorsAndTheArgumentVector) {
    {
        Environment env;
        auto parsed = run({"restore", "-B", "/b", "-i", "X", "-D", "/d", "-C", "u:pw:with@colon@h:22", "--bogus"});
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().err.find("pw:with"), std::string::npos) << parsed.error().err;
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> hidden;
    };
    const std::vector<Case> cases = {
        {{"dorvane", "restore", "-C", "u:secret@h:22", "-D", "/d"}, {"dorvane", "restore", "-C", "u:******@h:22", "-D", "/d"}},
        {{"dorvane", "restore", "--connection=u:a:b@c@h"}, {"dorvane", "restore", "--connection=u:*****@h"}},
        {{"dorvane", "restore", "-C", "nxd:S3c@ret:x@h:22"}, {"dorvane", "restore", "-C", "nxd:*********@h:22"}},
        {{"dorvane", "restore", "-Cu:pw@h"}, {"dorvane", "restore", "-Cu:**@h"}},
        // No password, an empty one, or another subcommand's -C (a backup comment).
        {{"dorvane", "restore", "-C", "u@h", "-C", "u:@h"}, {"dorvane", "restore", "-C", "u@h", "-C", "u:@h"}},
        {{"dorvane", "backup", "-C", "note:kept@here"}, {"dorvane", "backup", "-C", "note:kept@here"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (auto& arg : storage) {
            argv.push_back(arg.data());
        }
        hide_passwords(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> seen(argv.begin(), argv.end());
        EXPECT_EQ(seen, c.hidden);
    }
}

// The value of -W/--password is masked in the argument vector in every form the parser
// takes it, and only what the parser took: the masked bytes are exactly the password
// that the parsed options hold.
TEST(OptTest, PasswordOptionIsHiddenInTheArgumentVectorAsTheParserReadsIt) {
    struct Case {
        std::vector<std::string> args;    // after the program name
        std::vector<std::string> hidden;  // the same arguments as they are left
        std::optional<std::string> password;  // as parsed; none: the parser rejects the line
    };
    const std::vector<std::string> backup{"backup", "-B", "/b"};
    const std::vector<std::string> replica{"replica", "-D", "/d"};
    const auto with = [](std::vector<std::string> head, std::initializer_list<std::string> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    std::vector<Case> cases;
    for (const auto& head : {backup, replica}) {
        cases.push_back({with(head, {"-W", "S3cretPw"}), with(head, {"-W", "********"}), "S3cretPw"});
        cases.push_back({with(head, {"-WS3cretPw"}), with(head, {"-W********"}), "S3cretPw"});
        cases.push_back({with(head, {"--password", "S3cretPw"}), with(head, {"--password", "********"}), "S3cretPw"});
        cases.push_back({with(head, {"--password=S3cretPw"}), with(head, {"--password=********"}), "S3cretPw"});
    }
    const std::vector<Case> more = {
        // After a run of flags, joined or apart.
        {with(backup, {"-vWS3cretPw"}), with(backup, {"-vW********"}), "S3cretPw"},
        {with(replica, {"-fvW", "S3cretPw"}), with(replica, {"-fvW", "********"}), "S3cretPw"},
        // CLI11 keeps the "=" of a short option and takes the word after an empty "--password=".
        {with(backup, {"-W=pw"}), with(backup, {"-W***"}), "=pw"},
        {with(backup, {"--password=", "pw"}), with(backup, {"--password=", "**"}), "pw"},
        // Arguments with the password's text that are no password stay.
        {{"backup", "-B", "S3cretPw", "-C", "S3cretPw", "-S", "S3cretPw", "-W", "S3cretPw", "-u", "S3cretPw"},
         {"backup", "-B", "S3cretPw", "-C", "S3cretPw", "-S", "S3cretPw", "-W", "********", "-u", "S3cretPw"},
         "S3cretPw"},
        // A required value is taken whatever it looks like: the comment "-W", the password "-C".
        {with(backup, {"-C", "-W", "-W", "pw"}), with(backup, {"-C", "-W", "-W", "**"}), "pw"},
        {with(backup, {"-W", "-C"}), with(backup, {"-W", "**"}), "-C"},
        {with(backup, {"-W", "--password"}), with(backup, {"-W", "**********"}), "--password"},
        // An empty password leaves nothing to hide.
        {with(backup, {"-W", ""}), with(backup, {"-W", ""}), ""},
        // Where the parser takes no password there is none to hide (and it rejects the line).
        {{"-W", "pw", "backup", "-B", "/b"}, {"-W", "pw", "backup", "-B", "/b"}, std::nullopt},
        {with(backup, {"--", "-W", "pw"}), with(backup, {"--", "-W", "pw"}), std::nullopt},
        {{"restore", "-B", "/b", "-i", "X", "-D", "/d", "-W", "pw"},
         {"restore", "-B", "/b", "-i", "X", "-D", "/d", "-W", "pw"},
         std::nullopt},
        {{"list", "-B", "/b", "--password=pw"}, {"list", "-B", "/b", "--password=pw"}, std::nullopt},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Environment env;
        std::vector<std::string> storage{"dorvane"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        auto parsed = parse(storage);
        ASSERT_EQ(parsed.has_value(), c.password.has_value()) << (parsed ? "" : parsed.error().err);
        if (parsed) {
            const auto& options = std::visit(
                [](const auto& o) -> const client::ConnectionOptions& {
                    if constexpr (requires { o.connection_options; }) {
                        return o.connection_options;
                    } else {
                        static const client::ConnectionOptions none;
                        return none;
                    }
                },
                parsed->command);
            EXPECT_EQ(options.password, c.password);
            EXPECT_EQ(options.password_on_command_line, !c.password->empty());
        }
        std::vector<char*> argv;
        for (auto& arg : storage) {
            argv.push_back(arg.data());
        }
        hide_passwords(static_cast<int>(argv.size()), argv.data());
        const std::vector<std::string> seen(argv.begin() + 1, argv.end());
        EXPECT_EQ(seen, c.hidden);
    }
}

// A password from DORVANE_PASSWORD is not on the command line: nothing to hide or warn
// about, even where an argument holds the same text.
TEST(OptTest, PasswordFromTheEnvironmentIsNotOnTheCommandLine) {
    Environment env(std::map<std::string, std::string>{{"DORVANE_PASSWORD", "S3cretPw"}});
    auto o = command<backup::BackupOpt>({"backup", "-B", "/b", "-C", "S3cretPw"});
    EXPECT_EQ(o.connection_options.password, "S3cretPw");
    EXPECT_FALSE(o.connection_options.password_on_command_line);
    std::vector<std::string> storage{"dorvane", "backup", "-B", "/b", "-C", "S3cretPw"};
    std::vector<char*> argv;
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    hide_passwords(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(std::string(argv[5]), "S3cretPw");
}

TEST(OptTest, BackupDefaultsAndValues) {
    Environment env;
    auto o = command<backup::BackupOpt>({"backup", "-B", "/b"});
    EXPECT_EQ(o.catalog_dir, "/b");
    EXPECT_EQ(o.wal_method, backup::WalMethod::Stream);
    EXPECT_FALSE(o.database_dir || o.from || o.compress_level || o.jobs || o.max_rate || o.slot_name || o.comment);
    EXPECT_FALSE(o.incremental || o.compress || o.direct || o.fast_checkpoint || o.skip_broken);
    EXPECT_FALSE(o.connection_options.host || o.connection_options.password || o.connection_options.no_password);

    o = command<backup::BackupOpt>({"backup", "-B", "/b", "-X", "Fetch", "-h", "db1", "-p", "5433", "-r", "1024M",
                                    "-j", "+8", "--compress-level", "255", "-i", "-F", "PARENT", "-v"});
    EXPECT_EQ(o.wal_method, backup::WalMethod::Fetch);
    EXPECT_EQ(o.connection_options.host, "db1");
    EXPECT_EQ(o.connection_options.port, "5433");
    ASSERT_TRUE(o.max_rate);
    EXPECT_EQ(o.max_rate->value(), 1048576u);
    EXPECT_EQ(o.jobs, 8u);
    EXPECT_EQ(o.compress_level, 255);
    EXPECT_TRUE(o.incremental);
    EXPECT_EQ(o.from, "PARENT");
    EXPECT_TRUE(o.param.verbose);
    EXPECT_FALSE(o.param.progress);

    EXPECT_EQ(command<backup::BackupOpt>({"backup", "-B", "/b", "-X", "STREAM"}).wal_method, backup::WalMethod::Stream);
}

TEST(OptTest, EnvironmentFallbacksAndCommandLinePrecedence) {
    Environment env({{"BACKUPS_DIR", "/env/b"},
                     {"PGDATA", "/env/d"},
                     {"DORVANE_PORT", "6000"},
                     {"DORVANE_USER", "envuser"},
                     {"DORVANE_PASSWORD", "pw"}});
    // --direct's data directory may come from PGDATA.
    auto b = command<backup::BackupOpt>({"backup", "--direct", "-p", "5433"});
    EXPECT_EQ(b.catalog_dir, "/env/b");
    EXPECT_EQ(b.database_dir, std::filesystem::path("/env/d"));
    EXPECT_TRUE(b.direct);
    EXPECT_EQ(b.connection_options.port, "5433");
    EXPECT_EQ(b.connection_options.user, "envuser");
    EXPECT_EQ(b.connection_options.password, "pw");

    auto r = command<restore::RestoreOpt>({"restore", "-i", "X", "-B", "/cli/b"});
    EXPECT_EQ(r.catalog_dir, "/cli/b");
    EXPECT_EQ(r.database_dir, "/env/d");
}

TEST(OptTest, RestoreOptions) {
    Environment env;
    auto o = command<restore::RestoreOpt>({"restore", "-B", "/b", "-i", "X", "-D", "/d"});
    EXPECT_EQ(o.identifier, "X");
    EXPECT_FALSE(o.connection || o.tablespace_mapping || o.jobs || o.wal_directory);
    EXPECT_FALSE(o.no_checksum || o.pitr_target.immediate);
    EXPECT_FALSE(o.pitr_target.target_name || o.pitr_target.target_time || o.pitr_target.target_xid ||
                 o.pitr_target.target_lsn);
    EXPECT_FALSE(o.pitr_settings.inclusive || o.pitr_settings.timeline || o.pitr_settings.action);

    o = command<restore::RestoreOpt>({"restore", "-B", "/b", "-i", "X", "-D", "/d", "-T", "/a=/b", "-T", "/c=/d=",
                                      "--immediate", "--inclusive", "off", "--timeline", "latest", "--action",
                                      "whatever"});
    ASSERT_TRUE(o.tablespace_mapping);
    ASSERT_EQ(o.tablespace_mapping->size(), 2u);
    EXPECT_EQ((*o.tablespace_mapping)[0], (subcommands::TablespaceMapping{"/a", "/b"}));
    EXPECT_EQ((*o.tablespace_mapping)[1], (subcommands::TablespaceMapping{"/c", "/d"}));
    EXPECT_TRUE(o.pitr_target.immediate);
    EXPECT_EQ(o.pitr_settings.inclusive, restore::pitr_utils::InclusiveSwitch::Off);
    EXPECT_EQ(o.pitr_settings.timeline, "latest");
    EXPECT_EQ(o.pitr_settings.action, "whatever");

    o = command<restore::RestoreOpt>({"restore", "-B", "/b", "-i", "X", "-D", "/d", "--target-lsn", "LATEST", "-T",
                                      "=/new"});
    EXPECT_EQ(o.pitr_target.target_lsn, "LATEST");
    EXPECT_EQ((*o.tablespace_mapping)[0], (subcommands::TablespaceMapping{"", "/new"}));
}

TEST(OptTest, OtherSubcommands) {
    Environment env;
    auto remove = command<subcommands::remove::RemoveOpt>({"remove", "-B", "/b", "-i", "A", "-i", "B", "--prune"});
    EXPECT_EQ(remove.identifier, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(remove.prune);
    EXPECT_FALSE(remove.single || remove.yes);

    auto validate = command<subcommands::validate::ValidateOpt>({"validate", "-B", "/b", "-i", "X"});
    EXPECT_EQ(validate.check_type, subcommands::validate::ValidationType::Checksum);
    validate = command<subcommands::validate::ValidateOpt>(
        {"validate", "-B", "/b", "-i", "X", "-t", "nxd-checksum", "-e", "-y", "-j", "0", "-P"});
    EXPECT_EQ(validate.check_type, subcommands::validate::ValidationType::NxdChecksum);
    EXPECT_EQ(validate.jobs, 0u);
    EXPECT_TRUE(validate.enable_checksum && validate.yes && validate.param.progress);

    auto list = command<backup::backups_list::BackupsListOpt>({"list", "-B", "/b", "--json"});
    EXPECT_TRUE(list.json_output);

    auto wal = command<backup::backup_wal::BackupWalOpt>(
        {"backup-wal", "-B", "/b", "-p", "pg_wal/X", "-f", "X", "-c", "--compress-level", "3"});
    EXPECT_EQ(wal.wal_file_path, "pg_wal/X");
    EXPECT_EQ(wal.wal_file_name, "X");
    EXPECT_EQ(wal.compress_level, 3);

    auto rw = command<restore::restore_wal::RestoreWalOpt>({"restore-wal", "-p", "pg_wal/RECOVERYXLOG", "-f", "/w/S"});
    EXPECT_EQ(rw.destination_wal_file_path, "pg_wal/RECOVERYXLOG");
    EXPECT_EQ(rw.source_wal_file_path, "/w/S");
}

TEST(OptTest, HelpAndVersionExitWithZero) {
    Environment env;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--version"}, {"apply-inc", "--version"}, {"backup", "--help"}, {"list", "-h"}}) {
        std::vector<std::string> argv{"dorvane"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto parsed = parse(argv);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 0);
        EXPECT_TRUE(parsed.error().err.empty());
        EXPECT_FALSE(parsed.error().out.empty());
    }
    auto version = run({"apply-inc", "--version"});
    EXPECT_NE(version.error().out.find(release_text()), std::string::npos);
}

// Each help says what its option does: the type of a check and its values, that -e
// rewrites the backup, what -C connects to, which directory --wal-directory names.
TEST(OptTest, HelpTextsSayWhatTheOptionsDo) {
    Environment env;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases{
        {{"validate", "--help"},
         {"Type of the check: checksum (", "nxd-checksum (", "database (", "(this rewrites the backup)",
          "Don't ask before repairing the data directory (-t database)"}},
        {{"restore", "--help"},
         {"SSH connection to the host that receives the restore, as [user[:password]@]host[:port]",
          "The directory that holds the WAL archive in its `wal` subdirectory"}},
        {{"list", "--help"}, {"Absolute path to the backups directory"}},
        {{"backup", "--help"}, {"limits a streamed backup only, not with --direct", "Deprecated, has no effect"}},
        {{"--help"},
         {"Apply increment file to its base file", "Deletes backups: their files and their catalog records"}},
        {{"backup", "--help"},
         {"The username to authenticate with [unset - nxd]", "none takes no WAL", "fetch has the server send",
          "stream (the default) streams", "Each port is a whole number from 1 to 65535"}},
        {{"restore", "--help"}, {"\"YYYY-MM-DD HH:MM:SS\"", "without an offset it is local time"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"dorvane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse(argv);
        ASSERT_FALSE(parsed.has_value());
        const std::string& help = parsed.error().out;
        for (const std::string& text : c.shown) {
            EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
        }
        for (const char* wrong : {"Connection params to", "Identifier of the backup to validate (", "before restore",
                                  "Input directory", "which contain"}) {
            EXPECT_EQ(help.find(wrong), std::string::npos) << wrong << "\n" << help;
        }
    }
}

TEST(OptTest, CatalogPathPerSubcommand) {
    Environment env;
    struct Case {
        std::vector<std::string> args;
        std::filesystem::path path;
        bool uses_catalog;
        bool requires_lock;
        bool creates = false;
    };
    const std::vector<Case> cases{
        {{"backup", "-B", "/b"}, "/b", true, true, true},
        {{"replica", "-D", "/d"}, "", false, false},
        {{"restore", "-B", "/b", "-i", "X", "-D", "/d"}, "/b", true, true},
        {{"remove", "-B", "/b", "--prune"}, "/b", true, true},
        {{"list", "-B", "/b"}, "/b", true, false},
        {{"validate", "-B", "/b", "-i", "X"}, "/b", true, true},
        {{"backup-wal", "-B", "/b", "-p", "p", "-f", "f"}, "/b", false, true},
        {{"restore-wal", "-p", "p", "-f", "f"}, "", false, false},
        {{"apply-inc", "-i", "x_incremental"}, "", false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"dorvane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse(argv);
        ASSERT_TRUE(parsed.has_value()) << c.args[0];
        const CatalogPath location = parsed->catalog_path();
        EXPECT_EQ(location.path, c.path) << c.args[0];
        EXPECT_EQ(location.uses_catalog, c.uses_catalog) << c.args[0];
        EXPECT_EQ(location.requires_lock, c.requires_lock) << c.args[0];
        EXPECT_EQ(location.creates, c.creates) << c.args[0];
    }
}

}  // namespace
}  // namespace dorvane::app::opt
