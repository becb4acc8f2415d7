// The frame as a user meets it: the real binary, its exit statuses, its help, its
// error chain on standard error and the one-process-per-catalog lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/catalog_lock.hpp"
#include "catalog/catalog.hpp"
#include "locale.hpp"
#include "support/files.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/test_server.hpp"
#include "tolmen/tolmen.hpp"

namespace {

namespace fs = std::filesystem;

// Every lookup in this process is English, like the children run with LANG=C.
const bool k_english = [] {
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("HTTP_ACCEPT_LANGUAGE");
    // The value carries nothing; the calls above it matter. SetUp reads the constant, so they have
    // run before a test looks up its first message.
    return true;
}();

// What one child process left behind. The status starts at -1, which no exited process can report,
// so an Outcome that was never filled in cannot pass for a success or an expected failure.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// gtest builds a new fixture object for each test, so each one starts with its own empty temporary
// directory. Tests run the program as a child with run() and compare its output with texts that
// text() looks up in this process.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(k_english);
        // SetUp runs before each test, but the static makes the registration happen once per
        // process. Its result is kept, so a failed registration stops every later test as well as
        // the first.
        static const bool registered = dorvane::locale::setup_tolmen().has_value();
        ASSERT_TRUE(registered);
    }

    // Runs the program with a clean environment: PATH, LANG and the given variables.
    Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        auto result = dorvane::testing::run_dorvane_clean(args, std::move(env));
        return Outcome{result.exit_code, std::move(result.out), std::move(result.err)};
    }

    // Gives the English text of a message with its arguments filled in. Taking the expected words
    // from the message catalog means that a reworded message needs no change here, while a wrong
    // path or value in the program's output still fails the test.
    static std::string text(const std::string& key, const tolmen::Args& args = {}) {
        return tolmen::Tolmen::tolmen(key, args);
    }

    // Must stay declared before dir_: members are initialised in the order of declaration, and
    // dir_ is a reference to the path that this object holds.
    dorvane::testing::TempDir tmp_{"dorvane-cli-"};
    const fs::path& dir_ = tmp_.path();
};

// Standard error is a pipe here: records carry no colour escapes.
const char* const k_error_prefix = "][ERROR] ";

TEST_F(CliTest, HelpListsTheNineSubcommands) {
    const Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // Help that was asked for is a normal result, so it goes to standard output with status 0 and
    // leaves standard error empty.
    EXPECT_TRUE(r.err.empty());
    EXPECT_NE(r.out.find("A utility to make and control backups of NXD database"), std::string::npos);
    for (const char* sub : {"backup", "replica", "restore", "remove", "list", "validate", "backup-wal",
                            "restore-wal", "apply-inc"}) {
        // The blanks on both sides make this a match on the whole word. Without the one at the
        // end, "backup" would also be found in "  backup-wal", and a missing "backup" entry would
        // go unnoticed.
        EXPECT_NE(r.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
    }
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "dorvane 0.1.0\n");
    // The subcommand answers --version by itself. Its line is searched for the number, not
    // compared whole as the program's own line is above.
    const Outcome inc_version = run({"apply-inc", "--version"});
    EXPECT_EQ(inc_version.status, 0);
    EXPECT_TRUE(inc_version.err.empty());
    EXPECT_NE(inc_version.out.find("0.1.0"), std::string::npos);
}

TEST_F(CliTest, BackupHelpShowsEveryOption) {
    const Outcome r = run({"backup", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"-D,--database-dir", "-B,--backups-dir", "-i,--incremental", "-F,--from", "-c,--compress",
          "--compress-level", "-j,--threads", "-f,--fast-checkpoint", "--direct", "-S,--slotname", "-r,--max-rate",
          "-X,--wal-method", "--skip-broken", "-C,--comment", "-h,--host", "-u,--user", "-p,--port", "--db-name",
          "-W,--password", "-w,--no-password", "-v,--verbose", "-P,--progress", "--help"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // -h is the host there, so it asks for a value instead of printing help.
    const Outcome h = run({"backup", "-B", dir_.string(), "-h"});
    // The option stands last with no value after it, so the parser refuses the line. Had it
    // printed help, the status would be 0.
    EXPECT_EQ(h.status, 2);
}

TEST_F(CliTest, RejectedCommandLineExitsWithTwo) {
    const Outcome unknown = run({"list", "-B", dir_.string(), "--no-such-option"});
    // Status 2 means that the command line itself was refused; a command that was understood and
    // then failed exits with 1. The tests below rely on this difference to tell at which stage a
    // run stopped.
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--no-such-option"), std::string::npos) << unknown.err;
    // The usage shown belongs to the subcommand that was typed, not to the program as a whole.
    EXPECT_NE(unknown.err.find("Usage: dorvane list"), std::string::npos) << unknown.err;
    // A refusal writes to standard error alone, so whatever reads the list from a pipe gets
    // nothing to mistake for data.
    EXPECT_TRUE(unknown.out.empty());

    EXPECT_EQ(run({}).status, 2);
    // A known subcommand with known options can still be refused: -p is given here without the -f
    // that restore-wal takes beside it.
    EXPECT_EQ(run({"restore-wal", "-p", "x"}).status, 2);
    // Nothing is created for a command line that is refused.
    EXPECT_EQ(run({"list", "-B", (dir_ / "never").string(), "--bogus"}).status, 2);
    // The run above failed in the parser, before the directory named by -B could be made.
    EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(CliTest, UnknownSubcommandIsNamedWithTheList) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"bogus"}, {"bogus", "-B", dir_.string()}, {"--help", "lsit"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty());
        // The word expected in the message is the first argument, except after --help, where it is
        // the second: {"--help", "lsit"} must complain of 'lsit'. A request for help does not hide
        // a mistyped subcommand.
        const std::string word = args.front() == "--help" ? args[1] : args.front();
        EXPECT_NE(r.err.find("unknown subcommand '" + word + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("backup, replica, restore, remove, list, validate, backup-wal, restore-wal, apply-inc"),
                  std::string::npos)
            << r.err;
        // The parser's general complaint must not appear, because a word was given and calling it
        // missing would mislead the user.
        EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
    }
    // No word at all: the subcommand is missing, and the list says which there are.
    const Outcome none = run({});
    EXPECT_EQ(none.status, 2);
    // The run without arguments gets the same list, but introduced as what may be typed, since
    // there is no word to quote.
    EXPECT_NE(none.err.find("the subcommands are: backup,"), std::string::npos) << none.err;
}

// A port that does not read is refused with the value quoted, from the command line or
// the environment, and nothing is made: it never turns into the default 5432.
TEST_F(CliTest, PortThatDoesNotReadIsRefused) {
    // One way to give a bad port: arguments added to the command, variables for its environment,
    // and the value with the quotes that the message must put around it.
    struct Case {
        std::vector<std::string> port_args;
        std::map<std::string, std::string> env;
        std::string quoted;
    };
    // The values cover text that is no number, an empty value, numbers just or far outside the
    // range (0, 99999, -5433) and lists with a comma. In the last case the variable holds a good
    // port and -p a bad one: the command line is what counts, and the variable does not step in
    // for it.
    const std::vector<Case> cases{
        {{"-p", "54x3"}, {}, "'54x3'"},        {{"-p", "abc"}, {}, "'abc'"},
        {{"-p", "99999"}, {}, "'99999'"},      {{"-p", ""}, {}, "''"},
        {{"-p", "0"}, {}, "'0'"},              {{"-p", "-5433"}, {}, "'-5433'"},
        {{"--port=5433,"}, {}, "'5433,'"},     {{"-p", "5433,x"}, {}, "'5433,x'"},
        {{}, {{"DORVANE_PORT", "abc"}}, "'abc'"}, {{"-p", "x"}, {{"DORVANE_PORT", "5433"}}, "'x'"},
    };
    const fs::path backups = dir_ / "never";
    for (const Case& c : cases) {
        for (const char* command : {"backup", "replica"}) {
            std::vector<std::string> args{command};
            if (std::string(command) == "backup") {
                args.insert(args.end(), {"-B", backups.string()});
            } else {
                // replica has no -B, so the same path is given as its data directory. Either
                // command would have to create that path if it went on, which lets one check on it
                // serve both.
                args.insert(args.end(), {"-D", backups.string()});
            }
            args.insert(args.end(), c.port_args.begin(), c.port_args.end());
            const Outcome r = run(args, c.env);
            EXPECT_EQ(r.status, 2) << command << " " << c.quoted << r.err;
            EXPECT_NE(r.err.find("invalid port " + c.quoted), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("from 1 to 65535"), std::string::npos) << r.err;
            // The path is shared by all the cases, so a directory left by one run would also make
            // the later ones fail; the first failure printed is the one to look at.
            EXPECT_FALSE(fs::exists(backups)) << command << " " << c.quoted;
        }
    }
}

// A backups directory in a data directory would copy itself and leave files in the
// cluster's directory; refused before the directory or its catalog is made.
TEST_F(CliTest, BackupsDirectoryAndDataDirectoryMustNotHoldEachOther) {
    const fs::path data = dir_ / "pgdata";
    // A control file and PG_VERSION give the directory the look of a cluster, so that it can be
    // recognised even when no -D names it.
    dorvane::testing::write_file(data / "global" / "pg_control", std::string(8192, '\0'));
    dorvane::testing::write_file(data / "PG_VERSION", "15\n");
    fs::create_symlink(data, dir_ / "data-link");
    const fs::path backups = dir_ / "backups";
    fs::create_directories(backups);
    // A host that is an absolute path is taken by the client library as the directory of a Unix
    // socket. There is none here, so a run that gets as far as connecting fails without reaching a
    // real server.
    const std::string no_server = (dir_ / "no-socket").string();
    // The message names both directories, and the two paths are kept apart because they may be
    // spelt differently. With -B through data-link, the backups directory appears as it was typed
    // while the data directory appears under its real name.
    struct Case {
        std::vector<std::string> args;
        std::string key;
        fs::path catalog_dir;  // as the message names it
        fs::path data_dir;
    };
    const std::vector<Case> cases{
        // The live data directory given as -B, with or without -D naming it.
        {{"-B", data.string()}, "backups_dir_inside_data_dir", data, data},
        {{"-B", (data / "backups").string()}, "backups_dir_inside_data_dir", data / "backups", data},
        {{"-B", (dir_ / "data-link" / "b").string()}, "backups_dir_inside_data_dir", dir_ / "data-link" / "b", data},
        {{"-B", (data / "a" / "b").string(), "-D", data.string()}, "backups_dir_inside_data_dir", data / "a" / "b",
         data},
        // -D and -B swapped for a direct backup.
        {{"--direct", "-D", backups.string(), "-B", data.string()}, "backups_dir_inside_data_dir", data, data},
        // A data directory that does not look like one yet, named by -D.
        {{"-D", (dir_ / "new").string(), "-B", (dir_ / "new" / "b").string()}, "backups_dir_inside_data_dir",
         dir_ / "new" / "b", dir_ / "new"},
        {{"-D", (backups / "pg").string(), "-B", backups.string()}, "data_dir_inside_backups_dir", backups,
         backups / "pg"},
    };
    for (const Case& c : cases) {
        // The -w keeps a run from stopping to ask for a password, which nobody would type here.
        std::vector<std::string> args{"backup", "-h", no_server, "-w"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 1) << c.catalog_dir;
        const std::string message =
            text(c.key, {{"catalog_dir", c.catalog_dir.string()}, {"data_dir", c.data_dir.string()}});
        EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
        // The five paths are what the cases would have left behind: a catalog in the data
        // directory (the first and the swapped case), data/backups, data/a, the new directory, and
        // a catalog in the backups directory from the last case.
        EXPECT_FALSE(fs::exists(data / "catalog.json"));
        EXPECT_FALSE(fs::exists(data / "backups"));
        EXPECT_FALSE(fs::exists(data / "a"));
        EXPECT_FALSE(fs::exists(dir_ / "new"));
        EXPECT_FALSE(fs::exists(backups / "catalog.json"));
    }
    // Side by side is fine: the command goes on (and fails only for want of a server).
    const Outcome beside = run({"backup", "-h", no_server, "-w", "-D", data.string(), "-B", backups.string()});
    // Status 1 is also what a refusal gives, so it proves little by itself. The catalog file
    // checked next shows that the command got past the comparison of the two directories.
    EXPECT_EQ(beside.status, 1);
    EXPECT_TRUE(fs::exists(backups / "catalog.json")) << beside.err;
}

// Every entry below a directory, links not followed; none for a missing directory.
std::vector<std::string> entries_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // For a missing directory the constructor sets the error code instead of throwing, and the
    // loop does not start. An error on a later step ends the walk with what was gathered up to
    // then.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        out.push_back(it->path().lexically_relative(dir).string());
    }
    // The order in which a directory is read is not specified. Sorting lets two lists taken at
    // different times be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
}

// A restore or a replica into the backups' own tree or the WAL archive, or around
// one, and a restore to a recovery target the server cannot stop at, are refused
// before anything is written: no directory gains an entry and no target is made.
TEST_F(CliTest, RestoreAndReplicaTargetsMustLieOutsideBackupsDirectories) {
    const fs::path backups = dir_ / "backups";
    ASSERT_TRUE(dorvane::catalog::Catalog::load_or_create(backups, false, false).has_value());
    // A backup's own directory and the WAL archive, as they look to the command.
    const std::string id = "SOMEID";
    // The backup exists as a directory but is not recorded in the catalog. A restore that passes
    // the checks on its paths therefore stops with "no backups with identifier SOMEID", which the
    // end of this test uses as proof that it went that far.
    dorvane::testing::write_file(backups / id / "PG_VERSION", "15\n");
    dorvane::testing::write_file(backups / "wal" / "000000010000000000000001", "wal");
    fs::create_symlink(backups, dir_ / "backups-link");
    const fs::path other = dir_ / "other-backups";
    // A second backups directory that no command line names with -B. A target inside it has to be
    // refused for what the directory is, not because it matches an option.
    ASSERT_TRUE(dorvane::catalog::Catalog::load_or_create(other, false, false).has_value());
    // A WAL archive of its own, named with --wal-directory.
    const fs::path archive = dir_ / "archive-parent" / "archive";
    // The option names the parent and the segments lie in its "wal" subdirectory. This is why
    // archive/wal/r is refused below while archive/data, right beside it, is accepted.
    dorvane::testing::write_file(archive / "wal" / "000000010000000000000001", "wal");
    const std::string no_server = (dir_ / "no-socket").string();

    // The environment has a default, so only the cases that depend on a time zone need to give
    // one.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
        std::map<std::string, std::string> env = {};
    };
    // Builds a restore of the unrecorded backup. The catalog is a parameter because one case names
    // it through the link, and further options go at the end.
    const auto restore = [&](const fs::path& target, const fs::path& catalog, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"restore", "-B", catalog.string(), "-i", id, "-D", target.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto replica = [&](const fs::path& target, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"replica", "-h", no_server, "-w", "-D", target.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The expected message repeats the paths as they were typed. A target through backups-link or
    // with ".." in it is compared in its resolved form but reported in the user's own spelling.
    const auto in_backups = [&](const fs::path& target, const fs::path& catalog) {
        return text("target_inside_backups_dir", {{"path", target.string()}, {"catalog_dir", catalog.string()}});
    };
    const auto in_archive = [&](const char* key, const fs::path& target) {
        return text(key, {{"path", target.string()}, {"wal_directory", archive.string()}});
    };
    // The mapping reads old=new. The part before the sign merely names a tablespace location; the
    // part after it is where files would be written, so that is the path to be checked.
    const auto tablespace = [](const fs::path& to) { return std::vector<std::string>{"-T", "/old/ts=" + to.string()}; };
    const fs::path beside = dir_ / "restored";
    const std::vector<std::string> wal_dir{"--wal-directory", archive.string()};
    // The vector is taken by value, so the WAL directory can be appended and the result returned
    // without changing the caller's options.
    const auto with_wal_dir = [&](std::vector<std::string> more) {
        more.insert(more.end(), wal_dir.begin(), wal_dir.end());
        return more;
    };
    const auto target_value = [&](const char* key, const std::string& param) {
        return text(key, {{"param", param}});
    };
    // In this zone the clocks go from 02:00 to 03:00 on 2026-03-08, so 02:30 does not exist that
    // day. On 2026-11-01 they go back from 02:00 to 01:00, so 01:30 comes twice, first at -04 and
    // then at -05.
    const std::map<std::string, std::string> new_york{{"TZ", "America/New_York"}};
    // Each case pairs a command with the full message it must give. A negative transaction is
    // joined to its option with "=", so that its minus sign is not read as the start of another
    // option. The name of 64 letters is one longer than the 63 that the message allows.
    const std::vector<Case> cases{
        {"a new directory there", restore(backups / "restored", backups), in_backups(backups / "restored", backups)},
        {"the WAL archive", restore(backups / "wal" / "restored", backups),
         in_backups(backups / "wal" / "restored", backups)},
        {"the backup's own directory", restore(backups / id, backups), in_backups(backups / id, backups)},
        {"the backups directory itself", restore(backups, backups), in_backups(backups, backups)},
        {"through a link", restore(dir_ / "backups-link" / "restored", backups),
         in_backups(dir_ / "backups-link" / "restored", backups)},
        {"named through a link", restore(backups / "restored", dir_ / "backups-link"),
         in_backups(backups / "restored", dir_ / "backups-link")},
        {"with dots", restore(dir_ / "x" / ".." / "backups" / "restored", backups),
         in_backups(dir_ / "x" / ".." / "backups" / "restored", backups)},
        {"the backups directory inside the target", restore(dir_, backups),
         text("backups_dir_inside_target", {{"path", dir_.string()}, {"catalog_dir", backups.string()}})},
        {"another backups directory", restore(other / "restored", backups), in_backups(other / "restored", other)},
        {"a tablespace in the backups directory", restore(beside, backups, tablespace(backups / "ts")),
         in_backups(backups / "ts", backups)},
        {"a tablespace in a backup", restore(beside, backups, tablespace(backups / id / "ts")),
         in_backups(backups / id / "ts", backups)},
        {"a tablespace in another backups directory", restore(beside, backups, tablespace(other / "ts")),
         in_backups(other / "ts", other)},
        {"inside the WAL directory named", restore(archive / "wal" / "r", backups, wal_dir),
         in_archive("target_inside_wal_archive", archive / "wal" / "r")},
        {"around the WAL directory named", restore(dir_ / "archive-parent", backups, wal_dir),
         in_archive("wal_archive_inside_target", dir_ / "archive-parent")},
        {"a tablespace in the WAL directory named",
         restore(beside, backups, with_wal_dir(tablespace(archive / "wal" / "ts"))),
         in_archive("target_inside_wal_archive", archive / "wal" / "ts")},
        {"a replica there", replica(backups / "replica"), in_backups(backups / "replica", backups)},
        {"a replica in the WAL archive", replica(backups / "wal" / "a" / "b"),
         in_backups(backups / "wal" / "a" / "b", backups)},
        {"a replica's tablespace there", replica(beside, tablespace(backups / "ts")),
         in_backups(backups / "ts", backups)},
        // Recovery targets, refused before the target, the lock or the catalog is touched.
        {"an empty transaction", restore(beside, backups, {"--target-xid", ""}),
         text("empty_target_value", {{"option", "target-xid"}})},
        {"an empty restore point", restore(beside, backups, {"--target-name", ""}),
         text("empty_target_value", {{"option", "target-name"}})},
        {"a transaction that is no number", restore(beside, backups, {"--target-xid", "abc"}),
         target_value("incorrect_target_xid_value", "abc")},
        {"a negative transaction", restore(beside, backups, {"--target-xid=-1"}),
         target_value("incorrect_target_xid_value", "-1")},
        {"a transaction with a tail", restore(beside, backups, {"--target-xid", "12x"}),
         target_value("incorrect_target_xid_value", "12x")},
        {"a restore point name too long", restore(beside, backups, {"--target-name", std::string(64, 'p')}),
         text("target_name_too_long", {{"param", std::string(64, 'p')}, {"max", "63"}})},
        {"a time the clocks skip", restore(beside, backups, {"--target-time", "2026-03-08 02:30:00"}),
         text("target_time_skipped", {{"param", "2026-03-08 02:30:00"},
                                      {"zone", "America/New_York"},
                                      {"before", "-05"},
                                      {"after", "-04"}}),
         new_york},
        {"a time the clocks show twice", restore(beside, backups, {"--target-time", "2026-11-01 01:30:00"}),
         text("target_time_repeated", {{"param", "2026-11-01 01:30:00"},
                                       {"zone", "America/New_York"},
                                       {"earlier_offset", "-04"},
                                       {"later_offset", "-05"},
                                       {"earlier", "2026-11-01 01:30:00-04"},
                                       {"later", "2026-11-01 01:30:00-05"}}),
         new_york},
    };
    // Taken after the whole setup, so that any later difference comes from a run of the program.
    // The list holds names and not contents, which is why the text of catalog.json is kept as
    // well.
    const auto before = entries_below(dir_);
    const std::string catalog_text = dorvane::testing::read_file(backups / "catalog.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.args, c.env);
        // These values are refused with 1, unlike a bad port, which gives 2: the command line was
        // readable, and it is the command that turns the target down.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        // Compared after each case rather than once at the end, so a failure is reported under the
        // case that left the entry.
        EXPECT_EQ(entries_below(dir_), before);
        EXPECT_EQ(dorvane::testing::read_file(backups / "catalog.json"), catalog_text);
    }
    // Beside the backups directory the restore goes on, and fails only for want of the
    // backup; so does one with a recovery target the server can stop at.
    // So does one beside the archive, in the WAL directory.
    for (const auto& [target, more] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
             {beside, {}},
             {beside, {"--target-xid", "742"}},
             {beside, {"--target-time", "2026-11-01 02:30:00"}},
             {beside, wal_dir},
             {archive / "data", wal_dir},
             {beside, with_wal_dir(tablespace(archive / "ts"))}}) {
        // The zone is passed to all these runs but matters to the one with a time: 02:30 on
        // 2026-11-01 comes once, after the repeated hour, so it names a single moment and is
        // accepted.
        const Outcome r = run(restore(target, backups, more), new_york);
        EXPECT_EQ(r.status, 1);
        // The exit status is the same as for a refusal, so the text has to tell them apart: the
        // search for the backup was reached, and no complaint about a backups directory was made.
        EXPECT_NE(r.err.find("no backups with identifier SOMEID"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("backups directory"), std::string::npos) << r.err;
        EXPECT_EQ(entries_below(dir_), before);
    }
}

// The WAL archive is known by what it is, not by the name it is given: named through
// a bind mount, either as the target's place or as the WAL directory, it is refused
// all the same, and nothing lands in it.
TEST_F(CliTest, TargetInTheWalArchiveThroughABindMountIsRefused) {
    const fs::path backups = dir_ / "backups";
    ASSERT_TRUE(dorvane::catalog::Catalog::load_or_create(backups, false, false).has_value());
    const fs::path archive = dir_ / "archive";
    dorvane::testing::write_file(archive / "wal" / "000000010000000000000001", "wal");
    const fs::path bound = dir_ / "bound";
    fs::create_directories(bound);
    // Mounting needs privileges that the user running the tests may lack. Any failure of the
    // command skips the test, with its error output dropped.
    if (std::system(("mount --bind '" + archive.string() + "' '" + bound.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "bind mounts need root";
    }
    // Undoes the mount however the test body is left, including by a failed assertion. It is a
    // local object, so it goes before the fixture's temporary directory is removed; otherwise that
    // removal would meet a mounted directory.
    struct Unmount {
        fs::path path;
        ~Unmount() { (void)std::system(("umount '" + path.string() + "'").c_str()); }
    } unmount{bound};
    const auto restore = [&](const fs::path& target, const fs::path& wal) {
        return std::vector<std::string>{"restore", "-B", backups.string(), "-i", "SOMEID", "-D", target.string(),
                                        "--wal-directory", wal.string()};
    };
    const auto before = entries_below(archive);
    // The pairs put the bound name on the target, then on the WAL directory, and last make the
    // target the "wal" directory itself. A bind mount is not a link, so resolving links leaves
    // bound/wal/data as it is, and comparing resolved paths would find nothing in common with
    // archive/wal.
    for (const auto& [target, wal] : std::vector<std::pair<fs::path, fs::path>>{
             {bound / "wal" / "data", archive}, {archive / "wal" / "data", bound}, {bound / "wal", archive}}) {
        SCOPED_TRACE(target.string() + " with " + wal.string());
        const Outcome r = run(restore(target, wal));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(text("target_inside_wal_archive", {{"path", target.string()}, {"wal_directory", wal.string()}})),
                  std::string::npos)
            << r.err;
        // The archive is listed under its first name. That also shows anything written through the
        // bound name, as both lead to the same directory.
        EXPECT_EQ(entries_below(archive), before);
    }
}

TEST_F(CliTest, FailedSubcommandExitsWithOneAndItsErrorChain) {
    // Neither this file nor its "wal" directory exists, so the copy fails with the system's error
    // for a missing file.
    const std::string missing = (dir_ / "wal" / "000000010000000000000001").string();
    const std::string destination = (dir_ / "RECOVERYXLOG").string();
    const Outcome r = run({"restore-wal", "-p", destination, "-f", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    // The chain is spelt out whole: the command's own message, a "Caused by:" line, then one arrow
    // line per cause from the outermost to the system error. Comparing it as one string also fixes
    // the order of the causes and the final newline.
    const std::string chain = text("restore_wal_error", {{"file_path", missing}}) +
                              "\nCaused by:\n  -> CommonError\n  -> " +
                              text("copy_file_error", {{"from", missing}, {"to", destination}}) +
                              "\n  -> No such file or directory (os error 2)\n";
    EXPECT_NE(r.err.find(k_error_prefix + chain), std::string::npos) << r.err;
    // The first byte is the bracket that opens the record, so nothing, not even a colour escape,
    // was printed ahead of it.
    EXPECT_EQ(r.err.front(), '[');
}

// The server's client library, the SSH library and OpenSSL are opened by the runs that
// use them, never loaded with the program: a local restore or a WAL command run once
// per segment does not carry them.
TEST_F(CliTest, TheClientAndSshLibrariesAreNotLoadedWithTheProgram) {
    const auto dynamic = dorvane::testing::run_command({"readelf", "-d", DORVANE_BINARY});
    ASSERT_TRUE(dynamic.ok()) << dynamic.err;
    // Without this check the loop below would pass on output that lists no libraries at all, since
    // it looks only for names that must be absent.
    ASSERT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
    for (const char* library : {"libpq", "libssh2", "libcrypto", "libssl"}) {
        // readelf prints each entry as a file name in brackets, such as [libpq.so.5]. Searching
        // for the bracket and the start of the name finds the library in whatever version it is
        // linked.
        EXPECT_EQ(dynamic.out.find(std::string("[") + library), std::string::npos) << library << "\n" << dynamic.out;
    }
}

TEST_F(CliTest, OnlyBackupCreatesABackupsDirectory) {
    // A mistyped directory: the reading commands name it and create nothing.
    const fs::path missing = dir_ / "backupz";
    // This directory exists but holds no catalog. It has to give a different message from the
    // missing one, so that the user can tell a mistyped path from a directory that is not a
    // backups directory.
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    const std::vector<std::vector<std::string>> commands{
        {"list"}, {"list", "--json"}, {"restore", "-i", "X", "-D", (dir_ / "restored").string()},
        {"validate", "-i", "X"}, {"remove", "-i", "X"}, {"remove", "--prune", "-y"},
    };
    for (const auto& command : commands) {
        for (const fs::path& given : {missing, empty}) {
            // -B goes between the subcommand and its options: {"remove", "--prune", "-y"} becomes
            // remove -B <directory> --prune -y.
            std::vector<std::string> args{command.front(), "-B", given.string()};
            args.insert(args.end(), command.begin() + 1, command.end());
            const Outcome r = run(args);
            EXPECT_EQ(r.status, 1) << command.front() << " " << given;
            EXPECT_TRUE(r.out.empty()) << r.out;
            const std::string message = given == missing ? text("backups_dir_not_found", {{"path", given.string()}})
                                                         : text("no_catalog_in_backups_dir", {{"path", given.string()}});
            EXPECT_NE(r.err.find(k_error_prefix + message + "\n"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(missing));
            // The same two directories serve all the commands, so this also guards the later runs:
            // a catalog left here would change the message they should give.
            EXPECT_TRUE(fs::is_empty(empty)) << command.front();
            EXPECT_FALSE(fs::exists(dir_ / "restored")) << command.front();
        }
    }

    // `backup` makes its directory and the catalog, even when the server is not there.
    const fs::path created = dir_ / "a" / "b";
    // The parent "a" is missing too, so the command has to make the whole path.
    const Outcome backup = run({"backup", "-B", created.string(), "-h", (dir_ / "no-socket").string(), "-w"});
    EXPECT_EQ(backup.status, 1);
    EXPECT_TRUE(fs::is_regular_file(created / "catalog.json")) << backup.err;
    // A catalog without backups is a valid one: list reads it and succeeds, where it failed above
    // for a directory without a catalog.
    EXPECT_EQ(run({"list", "-B", created.string()}).status, 0);

    // A name the command refuses before it writes anything.
    const fs::path untouched = dir_ / "wal-only";
    // The slash makes x/y a path rather than the bare name of a WAL file. The run ends with 1
    // before the archive directory is made.
    const Outcome wal = run({"backup-wal", "-B", untouched.string(), "-p", "x", "-f", "x/y"});
    EXPECT_EQ(wal.status, 1);
    EXPECT_NE(wal.err.find(text("backup_error")), std::string::npos) << wal.err;
    EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(CliTest, ColourOnlyOnATerminalWithoutNoColor) {
    const std::vector<std::string> args{"list", "-B", (dir_ / "missing").string()};
    // A pipe (the other tests) gets plain records; so does a terminal with NO_COLOR.
    const auto coloured = dorvane::testing::run_dorvane_on_terminal(
        args, {.present = true, .keys = "", .stderr_on_terminal = true, .env = {{"TERM", "xterm"}}}, dir_);
    EXPECT_EQ(coloured.status, 1);
    // Only the level is coloured: the red escape starts after the bracket and the reset comes
    // before the closing one.
    EXPECT_NE(coloured.terminal.find("][\x1b[31mERROR\x1b[0m] "), std::string::npos) << coloured.terminal;
    // The terminal and TERM are the same as in the first run, so NO_COLOR is the one thing that
    // can account for the difference.
    const auto plain = dorvane::testing::run_dorvane_on_terminal(
        args, {.present = true, .keys = "", .stderr_on_terminal = true, .env = {{"TERM", "xterm"}, {"NO_COLOR", "1"}}},
        dir_);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.terminal.find(k_error_prefix), std::string::npos) << plain.terminal;
    EXPECT_EQ(plain.terminal.find('\x1b'), std::string::npos) << plain.terminal;
}

TEST_F(CliTest, SecondProcessOnTheSameCatalogFailsWhileListRuns) {
    const fs::path backups = dir_ / "backups";
    ASSERT_TRUE(dorvane::catalog::Catalog::load_or_create(backups, false, false).has_value());
    fs::create_symlink(backups, dir_ / "link");
    // The test itself holds the lock, in place of a first process at work. The name is made from
    // the canonical path, which is what lets the link and the form with a trailing slash meet on
    // it.
    auto held = dorvane::app::catalog_lock::CatalogLock::try_acquire(
        dorvane::app::catalog_lock::lock_name(fs::canonical(backups)));
    // Two things are checked: that the attempt worked, and that it yielded a lock. The reset
    // further down empties the inner value, and this is what releases the lock.
    ASSERT_TRUE(held && held->has_value());

    // Any form of the path meets on the same lock; the message names it as given.
    for (const std::string& given : std::vector<std::string>{backups.string(), (dir_ / "link").string(), backups.string() + "/"}) {
        const Outcome r = run({"backup", "-B", given});
        EXPECT_EQ(r.status, 1) << given;
        const std::string message = text("catalog_locked", {{"path", given}});
        EXPECT_NE(r.err.find(k_error_prefix + message + "\n"), std::string::npos) << r.err;
        // The search above would also match a message followed by causes, so their absence is
        // checked separately: a busy catalog is reported in a single record.
        EXPECT_EQ(r.err.find("Caused by:"), std::string::npos) << r.err;
    }

    // Run while the lock is still held: list neither fails nor mentions it, so backups can be
    // looked at during a long backup.
    const Outcome list = run({"list", "-B", backups.string()});
    EXPECT_EQ(list.err.find(text("catalog_locked", {{"path", backups.string()}})), std::string::npos) << list.err;
    EXPECT_EQ(list.status, 0) << list.err;

    // Released, the lock is free again for the next process.
    held->reset();
    // The catalog has no backup X, so the command still fails with 1. What shows that the lock was
    // free is the absence of the locked message.
    const Outcome after = run({"validate", "-B", backups.string(), "-i", "X"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err.find(text("catalog_locked", {{"path", backups.string()}})), std::string::npos) << after.err;
}

TEST_F(CliTest, RussianLocaleGivesRussianTexts) {
    // text() cannot supply the expected words here, because this process looks up English. The
    // Russian line is read straight from the catalog built into the program.
    const auto& catalogs = dorvane::locale::embedded_catalogs();
    const auto ru = catalogs.find("ru/dorvane");
    std::string russian;
    if (ru != catalogs.end()) {
        std::istringstream lines{std::string(ru->second)};
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("catalog_locked = ")) {
                // 17 is the length of "catalog_locked = ": 14 letters for the key with its
                // underscore and 3 for the spaced sign. What is left is the message with its
                // placeholder.
                russian = line.substr(17);
            }
        }
    }
    if (russian.empty()) {
        GTEST_SKIP() << "the Russian catalog has no catalog_locked text yet";
    }
    const fs::path backups = dir_ / "backups";
    // The directory must exist before fs::canonical is called, which throws for a missing path. No
    // catalog is made, as the lock is refused before one is needed.
    fs::create_directories(backups);
    auto held = dorvane::app::catalog_lock::CatalogLock::try_acquire(
        dorvane::app::catalog_lock::lock_name(fs::canonical(backups)));
    ASSERT_TRUE(held && held->has_value());

    const Outcome r = run({"backup", "-B", backups.string()}, {{"LANG", "ru_RU.UTF-8"}});
    EXPECT_EQ(r.status, 1);
    // Cuts the message at its placeholder, so the next check expects the Russian words followed
    // directly by the real path. What comes after the path is not compared.
    const std::string before_path = russian.substr(0, russian.find("{$path}"));
    EXPECT_NE(r.err.find(before_path + backups.string()), std::string::npos) << r.err;
}

}  // namespace
