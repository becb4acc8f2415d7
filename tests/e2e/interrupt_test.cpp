// Runs stopped as administrators stop them: Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), `kill`,
// systemd and `timeout` (SIGTERM), a closed terminal (SIGHUP). Each run ends with one
// line that names the signal and what was removed, exit status 1, and takes back what
// it wrote, and nothing else: a restore or a replica leaves its target as it found it,
// a backup is recorded as cancelled without its partial files, a backup already
// recorded complete stays so.
//
// The signal reaches the program while it writes. To stop it at a chosen point, the
// process doing the work (the program's child) is frozen with SIGSTOP once the target
// holds a given number of entries, or held at a named moment of its work (`HoldPoint`),
// and the signal is then sent to the program as a user would; one case of each sends
// it without freezing anything.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/hold_point.hpp"
#include "support/restored_cluster.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::catalog::Catalog;
using dorvane::catalog::backup::Status;
using dorvane::testing::ArchivingSource;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

// The program started in the background as a shell starts it: its own process id,
// standard input and output on /dev/null, standard error in a file. Killed when
// released.
class Started {
public:
    Started(const std::vector<std::string>& args, fs::path err_path, std::vector<std::string> env = {})
        : err_path_(std::move(err_path)), pid_(dorvane::testing::start_dorvane(args, err_path_, with_tz(std::move(env)))) {}
    ~Started() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The process that does the command's work: the program's child.
    [[nodiscard]] pid_t worker() const {
        std::ifstream in(fs::path("/proc") / std::to_string(pid_) / "task" / std::to_string(pid_) / "children");
        pid_t child = -1;
        in >> child;
        return child;
    }

    // The exit status; 128 + the signal when a signal ended the program.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    [[nodiscard]] std::string err() const { return dorvane::testing::read_file(err_path_); }

private:
    static std::vector<std::string> with_tz(std::vector<std::string> env) {
        env.emplace_back("TZ=UTC");
        return env;
    }

    fs::path err_path_;
    pid_t pid_ = -1;
};

// Polled every millisecond: the stops land close to what the run has just done.
bool wait_until(const std::function<bool()>& ready) {
    return dorvane::testing::wait_until(ready, std::chrono::minutes(1), std::chrono::milliseconds(1));
}

// The entries below `dir`, links not followed; 0 when it cannot be read.
std::size_t entries(const fs::path& dir) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

// When and how the run is stopped: `signal` once the watched directory holds
// `at_entries` entries, the worker frozen first unless `live`.
struct Stop {
    int signal;
    std::size_t at_entries;
    bool live = false;
};

// What a backup run has made in its backups directory: its backup's directory and
// what is in it (the catalog's own files not counted).
std::size_t backup_entries(const fs::path& backups) {
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(backups, ec)) {
        if (entry.is_directory(ec)) {
            count += 1 + entries(entry.path());
        }
    }
    return count;
}

// Stops `run` as `stop` says, counting with `count`; then its exit status.
int stop_run(Started& run, const std::function<std::size_t()>& count, const Stop& stop) {
    EXPECT_TRUE(wait_until([&] { return count() >= stop.at_entries; })) << run.err();
    if (!stop.live) {
        const pid_t worker = run.worker();
        EXPECT_GT(worker, 0);
        if (worker > 0) {
            ::kill(worker, SIGSTOP);
        }
    }
    ::kill(run.pid(), stop.signal);
    return run.wait();
}

std::string signal_text(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGQUIT: return "SIGQUIT";
        default: return "SIGHUP";
    }
}

// A source with some 80 MB of rows, so that a copy of it takes a while.
void fill(const TestServer& server) {
    server.psql("create table big as select g, repeat(md5(g::text), 16) as pad from generate_series(1, 150000) g");
    server.psql("create table t (id int); insert into t values (1), (2), (3)");
    server.psql("checkpoint");
}

TEST(InterruptE2e, RestoreStoppedBySignalLeavesItsTargetAsItFoundIt) {
    ArchivingSource source;
    fill(source.server);
    const Backup backup = source.backup();
    const Backup packed = source.backup({"-c"});
    TempDir tmp;

    enum class Form { Missing, Empty, LinkToEmpty };
    struct Case {
        const char* what;
        Form form;
        const Backup& backup;
        Stop stop;
    };
    const std::vector<Case> cases{
        {"SIGTERM at the first entry, parents made on the way", Form::Missing, backup, {SIGTERM, 1}},
        {"SIGINT in the middle, an empty directory", Form::Empty, backup, {SIGINT, 300}},
        {"SIGHUP late, a link to an empty directory", Form::LinkToEmpty, backup, {SIGHUP, 600}},
        {"SIGQUIT (Ctrl-\\) in the middle, parents made on the way", Form::Missing, backup, {SIGQUIT, 300}},
        {"SIGTERM sent while it writes a compressed backup", Form::Missing, packed, {SIGTERM, 100, true}},
    };
    int run_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = tmp / std::to_string(++run_number);
        fs::create_directories(root);
        fs::path target = root / "made" / "on the way" / "data";
        fs::path filled = target;
        if (c.form == Form::Empty) {
            target = root / "data";
            fs::create_directory(target);
            filled = target;
        } else if (c.form == Form::LinkToEmpty) {
            filled = root / "elsewhere";
            fs::create_directory(filled);
            target = root / "data";
            fs::create_directory_symlink(filled, target);
        }
        Started run({"restore", "-B", source.backups().string(), "-i", c.backup.identifier().text(), "-D",
                     target.string()},
                    root / "stderr");
        const int status = stop_run(run, [&] { return entries(filled); }, c.stop);
        const std::string err = run.err();
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("][ERROR] The restore command was interrupted by " + signal_text(c.stop.signal) +
                           "; what it had written was removed: \"" + target.string() + "\""),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("Caused by"), std::string::npos) << err;
        switch (c.form) {
            case Form::Missing:
                // The target goes with the parents the restore made.
                EXPECT_FALSE(fs::exists(root / "made")) << entries(root / "made");
                break;
            case Form::Empty:
                EXPECT_TRUE(fs::is_directory(target));
                EXPECT_EQ(entries(target), 0u);
                break;
            case Form::LinkToEmpty:
                EXPECT_TRUE(fs::is_symlink(target));
                EXPECT_EQ(entries(filled), 0u);
                break;
        }
    }

    // A restore after them is accepted, and its copy starts and holds the rows.
    TempDir restored_root("dorvane-restored-");
    const auto restored = dorvane::testing::dorvane_run({"restore", "-B", source.backups().string(), "-i",
                                                          backup.identifier().text(), "-D",
                                                          (restored_root / "data").string()});
    ASSERT_TRUE(restored.ok()) << restored.err;
    TestServer server = dorvane::testing::start_restored(std::move(restored_root));
    EXPECT_EQ(server.psql("select count(*) from t"), "3");
}

TEST(InterruptE2e, ReplicaStoppedBySignalLeavesNoTarget) {
    TestServer primary = TestServer::create();
    fill(primary);
    TempDir tmp;
    for (const Stop& stop : {Stop{SIGTERM, 200}, Stop{SIGINT, 20, true}}) {
        SCOPED_TRACE(signal_text(stop.signal));
        const fs::path root = tmp / signal_text(stop.signal);
        const fs::path target = root / "replica";
        std::vector<std::string> args{"replica", "-D", target.string(), "-f"};
        const auto connection = dorvane::testing::connection_options(primary);
        args.insert(args.end(), connection.begin(), connection.end());
        fs::create_directories(root);
        Started run(args, tmp / ("stderr-" + signal_text(stop.signal)));
        const int status = stop_run(run, [&] { return entries(target); }, stop);
        const std::string err = run.err();
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("][ERROR] The replica command was interrupted by " + signal_text(stop.signal) +
                           "; what it had written was removed: \"" + target.string() + "\""),
                  std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::exists(root));
    }
    // The server has let go of the stopped runs: a new replication connection is taken.
    EXPECT_TRUE(wait_until([&] {
        return primary.psql("select count(*) from pg_stat_replication") == "0";
    }));
}

TEST(InterruptE2e, BackupStoppedBySignalIsRecordedCancelledWithoutItsFiles) {
    TestServer server = TestServer::create();
    fill(server);
    TempDir tmp;
    struct Case {
        const char* what;
        std::vector<std::string> options;
        Stop stop;
    };
    const std::vector<Case> cases{
        {"direct, SIGTERM", {"--direct", "-D", server.data_dir().string()}, {SIGTERM, 50}},
        {"streamed, SIGINT", {}, {SIGINT, 1}},
        {"direct, SIGHUP while it copies", {"--direct", "-D", server.data_dir().string()}, {SIGHUP, 20, true}},
    };
    int run_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path backups = tmp / ("backups" + std::to_string(++run_number));
        std::vector<std::string> args{"backup", "-B", backups.string(), "-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto connection = dorvane::testing::connection_options(server);
        args.insert(args.end(), connection.begin(), connection.end());
        Started run(args, tmp / ("stderr" + std::to_string(run_number)));
        const int status = stop_run(run, [&] { return backup_entries(backups); }, c.stop);
        const std::string err = run.err();
        EXPECT_EQ(status, 1) << err;
        auto catalog = Catalog::load_or_create(backups, false, true);
        ASSERT_TRUE(catalog.has_value());
        ASSERT_EQ(catalog->backups.size(), 1u);
        const Backup& record = catalog->backups.begin()->second;
        EXPECT_EQ(record.status().type(), Status::Type::Cancelled);
        EXPECT_NE(err.find("][ERROR] The backup was interrupted by " + signal_text(c.stop.signal) + "; backup " +
                           record.identifier().text() +
                           " is recorded as Cancelled and its partial files were removed"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(backups / record.identifier().text()));
    }
    // The server is not left in a backup: the next one is taken.
    const auto next = dorvane::testing::dorvane_run(
        {"backup", "--direct", "-f", "-D", server.data_dir().string(), "-B", (tmp / "next").string(), "-h",
         server.socket_dir().string(), "-p", std::to_string(server.port()), "-u", "nxd"});
    EXPECT_TRUE(next.ok()) << next.err;
}

// A stop that lands after the backup was saved `Done` (before the run has ended): the
// backup is kept, the run ends with status 0 and says the backup is complete, `list`
// shows it `Done`, and it restores to a copy that starts and holds the rows.
TEST(InterruptE2e, BackupStoppedAfterItWasSavedDoneStaysComplete) {
    ArchivingSource source;
    source.server.psql("create table t (id int); insert into t values (1), (2), (3)");
    TempDir tmp;
    struct Case {
        const char* what;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases{
        {"direct", {"--direct", "-D", source.server.data_dir().string()}},
        {"streamed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = tmp / c.what;
        fs::create_directories(dir);
        const std::vector<std::string> before = source.identifiers();
        dorvane::testing::HoldPoint saved(dir, "backup_saved");
        std::vector<std::string> args{"backup", "-B", source.backups().string(), "-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto connection = dorvane::testing::connection_options(source.server);
        args.insert(args.end(), connection.begin(), connection.end());
        Started run(args, dir / "stderr", {saved.env()});
        ASSERT_TRUE(saved.reached()) << run.err();
        ::kill(run.pid(), SIGTERM);
        const int status = run.wait();
        const std::string err = run.err();
        EXPECT_EQ(status, 0) << err;

        std::vector<std::string> added = source.identifiers();
        std::erase_if(added, [&](const std::string& id) { return std::ranges::find(before, id) != before.end(); });
        ASSERT_EQ(added.size(), 1u);
        const std::string id = added.front();
        EXPECT_NE(err.find("The backup was interrupted by SIGTERM after it was complete: backup " + id +
                           " is recorded as Done"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("][ERROR]"), std::string::npos) << err;
        const auto listed = dorvane::testing::dorvane_run({"list", "-B", source.backups().string()});
        ASSERT_TRUE(listed.ok()) << listed.err;
        const std::size_t row = listed.out.find(id);
        ASSERT_NE(row, std::string::npos) << listed.out;
        const std::string line = listed.out.substr(row, listed.out.find('\n', row) - row);
        EXPECT_NE(line.find("Done"), std::string::npos) << listed.out;

        TempDir restored_root("dorvane-restored-");
        const auto restored = dorvane::testing::dorvane_run(
            {"restore", "-B", source.backups().string(), "-i", id, "-D", (restored_root / "data").string()});
        ASSERT_TRUE(restored.ok()) << restored.err;
        TestServer server = dorvane::testing::start_restored(std::move(restored_root));
        EXPECT_EQ(server.psql("select count(*) from t"), "3");
    }
}

// A restore claims its target for the whole run. A second restore into the same target
// (from another backups directory, so no catalog lock stands between them) is refused
// before it writes, naming the target; one that noted the target while it was still
// missing and is stopped there, once the first run has made and claimed it, leaves the
// first one's target alone; the first then finishes a copy that starts. A target 300
// directories deep, stopped while it is noted, made or claimed, takes every directory
// the run made with it.
TEST(InterruptE2e, RestoreTakesBackOnlyTheTargetItClaimed) {
    ArchivingSource source;
    source.server.psql("create table t (id int); insert into t values (1), (2), (3)");
    const Backup first = source.backup();
    TempDir tmp;
    const fs::path other_backups = tmp / "other-backups";
    std::vector<std::string> other_args{"backup", "--direct", "-f", "-B", other_backups.string(), "-D",
                                        source.server.data_dir().string()};
    const auto connection = dorvane::testing::connection_options(source.server);
    other_args.insert(other_args.end(), connection.begin(), connection.end());
    const auto other_backup = dorvane::testing::dorvane_run(other_args);
    ASSERT_TRUE(other_backup.ok()) << other_backup.err;
    auto other_catalog = Catalog::load_or_create(other_backups, false, true);
    ASSERT_TRUE(other_catalog.has_value());
    ASSERT_EQ(other_catalog->backups.size(), 1u);
    const std::string other_id = other_catalog->backups.begin()->first.text();

    TempDir restored_root("dorvane-restored-");
    const fs::path target = restored_root / "data";
    const std::vector<std::string> second_args{"restore", "-B", other_backups.string(), "-i", other_id, "-D",
                                               target.string()};
    fs::create_directories(tmp / "noted");
    dorvane::testing::HoldPoint noted(tmp / "noted", "target_noted");
    Started second(second_args, tmp / "stderr-second", {noted.env()});
    ASSERT_TRUE(noted.reached()) << second.err();
    EXPECT_FALSE(fs::exists(target));

    dorvane::testing::HoldPoint claimed(tmp.path(), "target_claimed");
    Started owner({"restore", "-B", source.backups().string(), "-i", first.identifier().text(), "-D",
                   target.string()},
                  tmp / "stderr-owner", {claimed.env()});
    ASSERT_TRUE(claimed.reached()) << owner.err();
    ASSERT_TRUE(fs::is_directory(target));

    // The second run noted the target missing; the empty directory now there is held
    // by the first run, so it is not the second one's to take back.
    ::kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait(), 1) << second.err();
    EXPECT_TRUE(fs::is_directory(target)) << second.err();
    EXPECT_EQ(entries(target), 0u);

    const auto refused = dorvane::testing::dorvane_run(second_args);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find("\"" + target.string() + "\" is being filled by another run"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(target), 0u);

    claimed.release();
    EXPECT_EQ(owner.wait(), 0) << owner.err();
    TestServer server = dorvane::testing::start_restored(std::move(restored_root));
    EXPECT_EQ(server.psql("select count(*) from t"), "3");

    // Notes of any size reach the taking back whole: 300 parents made on the way.
    for (const std::string point : {"target_noted", "target_made", "target_claimed"}) {
        SCOPED_TRACE(point);
        const fs::path deep_root = tmp / ("deep-" + point);
        fs::create_directories(deep_root / "hold");
        fs::path deep = deep_root;
        for (int i = 0; i < 300; ++i) {
            deep /= "d";
        }
        deep /= "data";
        dorvane::testing::HoldPoint held(deep_root / "hold", point);
        Started deep_run({"restore", "-B", source.backups().string(), "-i", first.identifier().text(), "-D",
                          deep.string()},
                         deep_root / "stderr", {held.env()});
        ASSERT_TRUE(held.reached()) << deep_run.err();
        EXPECT_EQ(fs::is_directory(deep), point != "target_noted");
        ::kill(deep_run.pid(), SIGTERM);
        const int status = deep_run.wait();
        const std::string err = deep_run.err();
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("][ERROR] The restore command was interrupted by SIGTERM"), std::string::npos) << err;
        if (point == "target_claimed") {
            EXPECT_NE(err.find("what it had written was removed: \"" + deep.string() + "\""), std::string::npos)
                << err;
        }
        EXPECT_FALSE(fs::exists(deep_root / "d"));
        EXPECT_TRUE(fs::is_directory(deep_root / "hold"));
    }
}

// A tablespace's new place (`-T`) is claimed as the target is: a restore stopped once it
// claimed it takes it back with the target, unless another directory now stands at its
// path, which stays as it is.
TEST(InterruptE2e, RestoreTakesBackOnlyTheTablespacePlaceItClaimed) {
    ArchivingSource source;
    const fs::path location = source.server.root() / "tablespace";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    source.server.psql("create tablespace ts location '" + location.string() + "'");
    source.server.psql("create table in_ts tablespace ts as select g from generate_series(1, 50) g");
    const Backup backup = source.backup();
    TempDir tmp;
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "another directory put at the place" : "the place as the run made it");
        const fs::path root = tmp / (swapped ? "swapped" : "kept");
        const fs::path target = root / "data";
        const fs::path place = root / "places" / "ts";
        fs::create_directories(root);
        dorvane::testing::HoldPoint claimed(root, "tablespaces_claimed");
        Started run({"restore", "-B", source.backups().string(), "-i", backup.identifier().text(), "-D",
                     target.string(), "-T", location.string() + "=" + place.string()},
                    root / "stderr", {claimed.env()});
        ASSERT_TRUE(claimed.reached()) << run.err();
        ASSERT_TRUE(fs::is_directory(place));
        if (swapped) {
            fs::rename(place, root / "moved");
            dorvane::testing::write_file(place / "theirs", "someone else's");
        }
        ::kill(run.pid(), SIGTERM);
        const int status = run.wait();
        const std::string err = run.err();
        EXPECT_EQ(status, 1) << err;
        EXPECT_FALSE(fs::exists(target)) << err;
        if (swapped) {
            EXPECT_EQ(dorvane::testing::read_file(place / "theirs"), "someone else's");
        } else {
            EXPECT_FALSE(fs::exists(root / "places")) << err;
        }
    }
}

// A target swapped for a link to another directory once the run claimed it receives
// nothing more, and the other directory nothing at all: the run fails naming the
// target. The same for a tablespace's place (`-T`).
TEST(InterruptE2e, ClaimedTargetSwappedForALinkReceivesNothing) {
    ArchivingSource source;
    const fs::path location = source.server.root() / "tablespace";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    source.server.psql("create tablespace ts location '" + location.string() + "'");
    source.server.psql("create table in_ts tablespace ts as select g from generate_series(1, 50) g");
    const Backup backup = source.backup();
    TempDir tmp;
    for (const bool place : {false, true}) {
        SCOPED_TRACE(place ? "a tablespace's place" : "the data directory");
        const fs::path root = tmp / (place ? "place" : "data");
        const fs::path target = root / "data";
        const fs::path ts = root / "ts";
        const fs::path other = root / "other";
        fs::create_directories(other);
        dorvane::testing::HoldPoint claimed(root, "target_claimed");
        Started run({"restore", "-B", source.backups().string(), "-i", backup.identifier().text(), "-D",
                     target.string(), "-T", location.string() + "=" + ts.string()},
                    root / "stderr", {claimed.env()});
        ASSERT_TRUE(claimed.reached()) << run.err();
        const fs::path swapped = place ? ts : target;
        fs::rename(swapped, root / "moved");
        fs::create_directory_symlink(other, swapped);
        claimed.release();
        const int status = run.wait();
        const std::string err = run.err();
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("\"" + swapped.string() + "\" is no longer the directory this run claimed"),
                  std::string::npos)
            << err;
        EXPECT_EQ(entries(other), 0u) << err;
        EXPECT_TRUE(fs::is_symlink(swapped));
        EXPECT_EQ(entries(root / "moved"), 0u) << err;
    }
}

// Ctrl-C at the password prompt, typed or sent: the terminal echoes again once the
// program has ended.
TEST(InterruptE2e, PasswordPromptStoppedGivesTheTerminalItsEchoBack) {
    dorvane::testing::TestServerOptions options;
    options.auth = dorvane::testing::AuthMethod::Md5;
    TestServer server = TestServer::create(options);
    TempDir tmp;
    dorvane::testing::Terminal typed{true, "\x03", true};
    typed.question = "Input your password: ";
    dorvane::testing::Terminal sent = typed;
    sent.interrupt = true;
    for (const auto& terminal : {typed, sent}) {
        SCOPED_TRACE(terminal.interrupt ? "sent" : "typed");
        const fs::path backups = tmp / (terminal.interrupt ? "sent" : "typed");
        const auto outcome = dorvane::testing::run_dorvane_on_terminal(
            {"backup", "-B", backups.string(), "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-u", "nxd"},
            terminal, tmp.path());
        EXPECT_EQ(outcome.status, 1) << outcome.terminal;
        EXPECT_NE(outcome.terminal.find("Input your password: "), std::string::npos) << outcome.terminal;
        EXPECT_NE(outcome.terminal.find("interrupted by SIGINT"), std::string::npos) << outcome.terminal;
        EXPECT_TRUE(outcome.echo_after);
    }
}

}  // namespace
