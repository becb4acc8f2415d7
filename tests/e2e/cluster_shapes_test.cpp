// Clusters of the shapes the field makes, backed up in every form: each `Done` backup
// is restored and started and holds the rows its cluster held; each refused one leaves
// no `Done` record and names why.
//
// Shapes: no tablespace, 1, 8 and 16 tablespaces; a loop of links; a path longer than
// the system takes; "pg_wal" as a link, leading somewhere and nowhere; more
// directories than the open-file limit the backup runs under; pages whose checksums
// fail, in "base" and in a tablespace; directories the server never reads inside and
// beside database directories; a tablespace link leading nowhere. Forms: direct plain
// and compressed, offline, streamed plain and compressed.
//
// Each test makes its shapes one after another on one running cluster, which every
// form then copies (the offline one with the cluster stopped for it). The copies of a
// shape are restored one after another and started together. Every backup runs under
// a time bound, so one that hangs fails its row instead of the run.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/cluster_forms.hpp"
#include "support/files.hpp"
#include "support/restored_cluster.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::testing::CommandResult;
using dorvane::testing::Form;
using dorvane::testing::History;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::form_name;
using dorvane::testing::table_fingerprint;

// Long enough for a backup of these small clusters on a loaded machine; a backup that
// waits for ever is killed at the bound and fails its row.
constexpr const char* k_bound_seconds = "90";

// `DoneDamaged`: the backup is `Done` and kept, and the run ends with status 1 (pages of
// the cluster failed their checksums).
enum class Outcome { Done, DoneDamaged, Refused };

// One shape crossed with every form.
struct Row {
    std::string name;
    // What each form must come to; `Done` where not named.
    std::map<Form, Outcome> outcomes = {};
    // Texts the log of each direct form (plain, compressed, offline) must hold: the
    // warnings that name what was passed over, or the refusal.
    std::vector<std::string> direct_log = {};
    // The open-file limit (soft and hard) the backups run under, and the restores.
    std::optional<int> open_files = std::nullopt;
    // Tables whose rows the copies must hold besides `t` and one per tablespace of the
    // history.
    std::vector<std::string> tables = {};
    // The `--threads` each `Done` backup is restored with, one restore each; none: one
    // restore with the default.
    std::vector<int> restore_threads = {};
    // Texts the log of each streamed form must hold.
    std::vector<std::string> streamed_log = {};
    // Texts the log of every form must hold.
    std::vector<std::string> log = {};
    // The forms tried, in this order.
    std::vector<Form> forms = {Form::Offline, Form::Plain, Form::Packed, Form::Streamed, Form::StreamedPacked};

    [[nodiscard]] Outcome outcome(Form form) const {
        const auto found = outcomes.find(form);
        return found == outcomes.end() ? Outcome::Done : found->second;
    }
};

bool is_direct(Form form) { return form == Form::Plain || form == Form::Packed || form == Form::Offline; }

// The program as a user runs it, bounded in time, under `open_files` when given.
CommandResult run_backup(const std::vector<std::string>& args, std::optional<int> open_files) {
    std::vector<std::string> argv{"/usr/bin/timeout", "-k", "10", k_bound_seconds};
    if (open_files) {
        const std::string n = std::to_string(*open_files);
        argv.insert(argv.end(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
    }
    argv.push_back(dorvane::testing::dorvane_binary_for_postgres().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return dorvane::testing::run_command(argv, {{"LANG", "C"}, {"TZ", "UTC"}});
}

std::map<std::string, Backup> records(const fs::path& backups) {
    std::map<std::string, Backup> out;
    if (auto catalog = dorvane::catalog::Catalog::load_or_create(backups, false, true)) {
        for (const auto& [id, record] : catalog->backups) {
            out.emplace(id.text(), record);
        }
    }
    return out;
}

// The tables of the history and the rows each holds now: `t`, and one per tablespace.
std::map<std::string, std::string> fingerprints(const History& h) {
    std::map<std::string, std::string> out{{"t", table_fingerprint(h.server)}};
    for (std::size_t i = 0; i < h.tablespaces.size(); ++i) {
        const std::string table = "in_ts" + std::to_string(i);
        out.emplace(table, table_fingerprint(h.server, table));
    }
    return out;
}

// A copy made and restored, to be started.
struct Restored {
    std::string name;
    std::unique_ptr<TempDir> places;
    std::unique_ptr<TestServer> server;
};

// Backs the history up in every form, the offline one with the cluster stopped, and
// checks each outcome; then restores each `Done` backup (one restore after another:
// they share the catalog's lock), starts the copies together and compares their rows.
void cross(History& h, const Row& row) {
    SCOPED_TRACE(row.name);
    const bool running = h.server.running();
    std::map<std::string, std::string> rows;
    if (running) {
        rows = fingerprints(h);
        for (const std::string& table : row.tables) {
            rows.emplace(table, table_fingerprint(h.server, table));
        }
    }
    std::vector<std::pair<Form, Backup>> done;
    for (const Form form : row.forms) {
        SCOPED_TRACE(form_name(form));
        if (form == Form::Offline && running) {
            h.server.stop();
        }
        const auto before = records(h.backups());
        const CommandResult made = run_backup(dorvane::testing::backup_args(h, form), row.open_files);
        if (form == Form::Offline && running) {
            h.server.start();
        }
        std::vector<Backup> added;
        for (const auto& [id, record] : records(h.backups())) {
            if (!before.contains(id)) {
                added.push_back(record);
            }
        }
        if (row.outcome(form) != Outcome::Refused) {
            if (row.outcome(form) == Outcome::Done) {
                EXPECT_TRUE(made.ok()) << made.exit_code << ": " << made.err;
            } else {
                EXPECT_EQ(made.exit_code, 1) << made.err;
            }
            if (added.size() != 1 || !added.front().status().is_done()) {
                ADD_FAILURE() << "no Done record: " << made.err;
                continue;
            }
            done.emplace_back(form, added.front());
        } else {
            EXPECT_FALSE(made.ok()) << made.err;
            EXPECT_TRUE(std::none_of(added.begin(), added.end(), [](const Backup& b) { return b.status().is_done(); }))
                << made.err;
        }
        for (const std::string& text : row.log) {
            EXPECT_NE(made.err.find(text), std::string::npos) << text << "\n" << made.err;
        }
        for (const std::string& text : is_direct(form) ? row.direct_log : row.streamed_log) {
            EXPECT_NE(made.err.find(text), std::string::npos) << text << "\n" << made.err;
        }
    }

    // The online copies stop where their backup ends: a replay further on would make
    // this history's later tablespaces at their places, which the cluster holds.
    std::vector<Restored> restored;
    std::vector<std::string> runner;
    if (row.open_files) {
        const std::string n = std::to_string(*row.open_files);
        runner = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
    }
    const std::vector<int> threads = row.restore_threads.empty() ? std::vector<int>{0} : row.restore_threads;
    for (const auto& [form, backup] : done) {
        for (const int jobs : threads) {
            const std::string name = form_name(form) + (jobs == 0 ? std::string() : fmt::format(", {} threads", jobs));
            SCOPED_TRACE(name);
            try {
                auto places = std::make_unique<TempDir>("dorvane-places-");
                dorvane::testing::chown_to_postgres(places->path());
                std::vector<std::string> options = dorvane::testing::relocations(h, places->path());
                if (form != Form::Offline) {
                    options.insert(options.end(), {"--immediate", "--action", "promote"});
                }
                if (jobs != 0) {
                    options.insert(options.end(), {"--threads", std::to_string(jobs)});
                }
                TempDir root = dorvane::testing::restore_backup(h.backups(), backup, options, runner);
                EXPECT_FALSE(fs::exists(root / "data/tablespace_map"));
                restored.push_back(Restored{name, std::move(places),
                                            std::make_unique<TestServer>(
                                                dorvane::testing::adopt_restored(std::move(root)))});
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
    std::vector<std::thread> starts;
    for (Restored& copy : restored) {
        starts.emplace_back([&copy, &rows, &row] {
            SCOPED_TRACE(row.name + ", " + copy.name);
            try {
                dorvane::testing::start_out_of_recovery(*copy.server);
                for (const auto& [table, fingerprint] : rows) {
                    EXPECT_EQ(table_fingerprint(*copy.server, table), fingerprint) << table;
                }
                copy.server->stop();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (std::thread& start : starts) {
        start.join();
    }
}

// Adds tablespaces up to `count`, each with a table of its own.
void add_tablespaces(History& h, std::size_t count) {
    std::string sql;
    for (std::size_t i = h.tablespaces.size(); i < count; ++i) {
        const std::string n = std::to_string(i);
        const fs::path location = h.server.root() / ("ts" + n);
        fs::create_directories(location);
        dorvane::testing::chown_to_postgres(location);
        h.server.psql("CREATE TABLESPACE ts" + n + " LOCATION '" + location.string() + "';");
        sql += "CREATE TABLE in_ts" + n + " TABLESPACE ts" + n + " AS SELECT g AS id FROM generate_series(1, " +
               std::to_string(100 + i) + ") g;";
        h.tablespaces.push_back(location);
    }
    h.server.psql(sql);
}

TEST(ClusterShapes, NoneOneEightAndSixteenTablespaces) {
    History h = dorvane::testing::archiving_history();
    cross(h, Row{"no tablespace"});
    for (const std::size_t count : {1, 8, 16}) {
        add_tablespaces(h, count);
        cross(h, Row{std::to_string(count) + " tablespaces"});
    }
}

// Makes the directories `names` below `base`, one inside the other, from descriptors:
// the whole path may be longer than any path the system takes.
void make_deep(const fs::path& base, const std::vector<std::string>& names, const std::string& file) {
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (const std::string& name : names) {
        ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0) << name;
        const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    const int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ::close(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

// Links the server's own base backup passes over: the direct copies pass them over
// too, naming each. A path longer than the system takes: the direct copies keep what
// lies above the limit and name where they stopped; the server's base backup refuses
// a name that long. More directories than the backup may open files.
TEST(ClusterShapes, LinkLoopsOverlongPathsAndManyDirectories) {
    History h = dorvane::testing::archiving_history();
    const fs::path data = h.server.data_dir();

    fs::create_symlink("loop_b", data / "loop_a");
    fs::create_symlink("loop_a", data / "loop_b");
    fs::create_directory(data / "conf.d");
    fs::create_symlink("..", data / "conf.d/back");
    dorvane::testing::chown_to_postgres(data / "conf.d");
    cross(h, Row{"a loop of links",
                 {},
                 {"The symbolic link \"" + (data / "loop_a").string() + "\" leads into a loop of links",
                  "The symbolic link \"" + (data / "loop_b").string() + "\" leads into a loop of links",
                  "The symbolic link \"" + (data / "conf.d/back").string() + "\" leads back to \"" +
                      data.string() + "\""}});

    // Twenty names of 250 bytes: the path passes the limit at the 16th or 17th.
    const std::vector<std::string> deep(20, std::string(250, 'd'));
    fs::create_directory(data / "deep");
    make_deep(data / "deep", deep, "bottom");
    dorvane::testing::chown_to_postgres(data / "deep");
    cross(h, Row{"a path longer than the system takes",
                 {{Form::Streamed, Outcome::Refused}, {Form::StreamedPacked, Outcome::Refused}},
                 {"The path \"" + (data / "deep").string() + "/ddd", "is longer than the system takes"}});
    ASSERT_TRUE(dorvane::testing::run_command({"rm", "-rf", (data / "deep").string()}).ok());

    fs::create_directory(data / "many");
    for (int i = 0; i < 1100; ++i) {
        const fs::path dir = data / "many" / fmt::format("d{}", i);
        fs::create_directory(dir);
        dorvane::testing::write_file(dir / "f", std::to_string(i));
    }
    dorvane::testing::chown_to_postgres(data / "many");
    cross(h, Row{"1100 directories under 1024 open files", {}, {}, 1024, {}, {1, 8}});
}

// "pg_wal" on a disk of its own: copied as the directory it leads to; when that disk
// is gone, no form makes a backup, the direct ones naming the link.
TEST(ClusterShapes, WalDirectoryAsALink) {
    History h = dorvane::testing::archiving_history();
    const fs::path data = h.server.data_dir();
    const fs::path wal_disk = h.server.root() / "wal_disk";
    h.server.stop();
    fs::rename(data / "pg_wal", wal_disk);
    fs::create_symlink(wal_disk, data / "pg_wal");
    ASSERT_TRUE(dorvane::testing::run_command({"chown", "-h", "postgres:postgres", (data / "pg_wal").string()}).ok());
    h.server.start();
    cross(h, Row{"pg_wal as a link"});

    h.server.stop();
    const fs::path unmounted = h.server.root() / "wal_disk_unmounted";
    fs::rename(wal_disk, unmounted);
    cross(h, Row{"pg_wal as a link leading nowhere",
                 {{Form::Plain, Outcome::Refused},
                  {Form::Packed, Outcome::Refused},
                  {Form::Offline, Outcome::Refused},
                  {Form::Streamed, Outcome::Refused},
                  {Form::StreamedPacked, Outcome::Refused}},
                 {"The symbolic link \"" + (data / "pg_wal").string() + "\" leads to \"" + wal_disk.string() +
                  "\", which cannot be reached"}});
    fs::rename(unmounted, wal_disk);
    h.server.start();
}

// Damages the first page of each relation named (by its file below the data
// directory) as PostgreSQL's own checksum tests do: the cluster stopped, bytes after
// the page header overwritten, so that the header stands and the checksum fails.
void damage_first_page(History& h, const std::vector<std::string>& files) {
    h.server.stop();
    for (const std::string& file : files) {
        const int fd = ::open((h.server.data_dir() / file).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        const std::array<char, 9> zeros{};
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 24), 9) << file;
        ::close(fd);
    }
    h.server.start();
}

// A table nothing reads (not even autovacuum) in `tablespace` (the default when
// empty); its file below the data directory.
std::string untouched_table(History& h, const std::string& name, const std::string& tablespace) {
    h.server.psql("CREATE TABLE " + name + " WITH (autovacuum_enabled = false)" +
                  (tablespace.empty() ? "" : " TABLESPACE " + tablespace) +
                  " AS SELECT g AS id FROM generate_series(1, 1000) g;");
    return h.server.psql("SELECT pg_relation_filepath('" + name + "')");
}

// Pages that fail their checksums, in "base" and in a tablespace: every form keeps its
// backup `Done`, names each damaged file and block and their count, and ends with
// status 1; each copy restores and starts with the rows of the tables left whole.
TEST(ClusterShapes, DamagedPagesInBaseAndInATablespace) {
    History h = dorvane::testing::archiving_history();
    add_tablespaces(h, 1);
    const std::string in_base = untouched_table(h, "damaged", "");
    const std::string in_tablespace = untouched_table(h, "damaged_ts", "ts0");
    damage_first_page(h, {in_base, in_tablespace});
    std::map<Form, Outcome> outcomes;
    for (const Form form : dorvane::testing::k_forms) {
        outcomes.emplace(form, Outcome::DoneDamaged);
    }
    cross(h, Row{.name = "damaged pages",
                 .outcomes = outcomes,
                 .log = {"Checksum verification failed in file \"" + in_base + "\", block 0: ",
                         "Checksum verification failed in file \"" + in_tablespace + "\", block 0: ",
                         "but 2 pages of the cluster failed checksum verification"}});
}

// A directory inside a database directory, and one in "base" that is no database: the
// server never reads either; every form copies them as they stand, and each copy
// restores and starts.
TEST(ClusterShapes, DirectoriesTheServerNeverReads) {
    History h = dorvane::testing::archiving_history();
    const std::string database = h.server.psql("SELECT oid FROM pg_database WHERE datname = current_database()");
    const fs::path inside = h.server.data_dir() / "base" / database / "notes";
    const fs::path beside = h.server.data_dir() / "base" / "lost_found";
    for (const fs::path& dir : {inside, beside}) {
        fs::create_directories(dir / "sub");
        dorvane::testing::write_file(dir / "sub" / "f", "kept as it stands");
        // Shorter than a page: the server's own check passes it over too.
        dorvane::testing::write_file(dir / "16384", "named like a relation");
        ASSERT_TRUE(dorvane::testing::run_command({"chown", "-R", "postgres:postgres", dir.string()}).ok());
    }
    cross(h, Row{"directories the server never reads",
                 {},
                 {"The directory \"" + inside.string() + "\" lies where the server keeps relation files",
                  "The directory \"" + beside.string() + "\" lies where the server keeps relation files"}});
}

// A tablespace whose disk is gone: no direct form makes a backup, each naming the link
// and where it leads. (The server's own base backup passes a tablespace that is gone
// over as one dropped while it ran: the streamed forms are the server's to decide.)
TEST(ClusterShapes, TablespaceLinkLeadingNowhere) {
    History h = dorvane::testing::archiving_history();
    add_tablespaces(h, 1);
    const std::string oid = h.server.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'ts0'");
    h.server.stop();
    const fs::path unmounted = h.server.root() / "ts0_unmounted";
    fs::rename(h.tablespaces.front(), unmounted);
    std::map<Form, Outcome> outcomes;
    for (const Form form : dorvane::testing::k_forms) {
        outcomes.emplace(form, Outcome::Refused);
    }
    // Started without the tablespace: the server reads it only when a query does. Its
    // table is not among those compared (nothing is restored here).
    h.server.start();
    const fs::path link = h.server.data_dir() / "pg_tblspc" / oid;
    const fs::path location = h.tablespaces.front();
    h.tablespaces.clear();
    cross(h, Row{.name = "a tablespace link leading nowhere",
                 .outcomes = outcomes,
                 .direct_log = {"The symbolic link \"" + link.string() + "\" leads to \"" + location.string() +
                                "\", which cannot be reached"},
                 .forms = {Form::Offline, Form::Plain, Form::Packed}});
    h.server.stop();
    fs::rename(unmounted, location);
}

// Tablespaces of every shape the server makes: in place (a directory, not a link, at
// pg_tblspc/<oid>), at a path with "=" in it (relocated with `-T old\=...=new`), and at
// a path longer than a tar header holds (99 bytes), which the server names in its
// tablespace map rather than in a link entry. A server with both of the last two
// shapes cannot be streamed (the server leaves in-place tablespaces out of a backup
// that asks for its map): the streamed forms refuse it, naming both.

// A tablespace at `location` (made here) with a table of its own, moved by every
// restore of the history.
void add_tablespace_at(History& h, const fs::path& location) {
    const std::string n = std::to_string(h.tablespaces.size());
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(h.server.root() / *location.lexically_relative(h.server.root()).begin());
    h.server.psql("CREATE TABLESPACE ts" + n + " LOCATION '" + location.string() + "';");
    h.server.psql("CREATE TABLE in_ts" + n + " TABLESPACE ts" + n + " AS SELECT g AS id FROM generate_series(1, " +
                  std::to_string(200 + h.tablespaces.size()) + ") g;");
    h.tablespaces.push_back(location);
}

// An in-place tablespace with the table `in_place`; its location.
std::string add_in_place_tablespace(History& h) {
    h.server.psql("ALTER SYSTEM SET allow_in_place_tablespaces = on;");
    h.server.psql("SELECT pg_reload_conf();");
    h.server.psql("CREATE TABLESPACE in_place LOCATION '';");
    h.server.psql("CREATE TABLE in_place TABLESPACE in_place AS SELECT g AS id FROM generate_series(1, 321) g;");
    const std::string oid = h.server.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'in_place'");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(h.server.data_dir() / "pg_tblspc" / oid)));
    return "pg_tblspc/" + oid;
}

TEST(ClusterShapes, InPlaceTablespacesAndEqualSignsInTablespacePaths) {
    History h = dorvane::testing::archiving_history();
    add_in_place_tablespace(h);
    add_tablespace_at(h, h.server.root() / "with=sign" / "ts");
    cross(h, Row{"an in-place tablespace, and \"=\" in a tablespace path", {}, {}, std::nullopt, {"in_place"}});
}

TEST(ClusterShapes, TablespacePathsLongerThanATarHeaderHolds) {
    History h = dorvane::testing::archiving_history();
    const fs::path far = h.server.root() / std::string(60, 'l') / "with=sign" / std::string(40, 'p');
    ASSERT_GT(far.native().size(), 99u);
    add_tablespace_at(h, far);
    cross(h, Row{"a tablespace path over 99 bytes"});

    const std::string in_place = add_in_place_tablespace(h);
    const std::string refusal = "A streamed backup cannot carry both the in-place tablespace \"" + in_place +
                                "\" and the tablespace at \"" + far.string() + "\"";
    cross(h, Row{"an in-place tablespace beside a path over 99 bytes",
                 {{Form::Streamed, Outcome::Refused}, {Form::StreamedPacked, Outcome::Refused}},
                 {},
                 std::nullopt,
                 {"in_place"},
                 {},
                 {refusal, "Back up with --direct"}});
}

}  // namespace
