// Direct backups of a running server whose cluster changes in ways a copy must not
// keep: replication slots present during the copy, a tablespace dropped and another
// created while the files are copied, and a data directory that is not the server's.
// Every backup taken is restored, the copy started and its rows compared.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "client/replication_client.hpp"
#include "nxdx/pure/wal.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "support/incremental_backup.hpp"
#include "support/archiving_source.hpp"
#include "support/hold_point.hpp"
#include "support/poll.hpp"
#include "support/restored_cluster.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::testing::ArchivingSource;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::table_fingerprint;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t record_count(const fs::path& backups) {
    auto catalog = dorvane::catalog::Catalog::load_or_create(backups, false, true);
    return catalog ? catalog->backups.size() : 0;
}

// `backup --direct -D dir` with the source server's connection as `user`.
std::vector<std::string> direct_backup_args(const ArchivingSource& source, const fs::path& dir,
                                            const std::string& user = "nxd") {
    return {"backup", "--direct", "-f", "-D", dir.string(), "-B", source.backups().string(),
            "-h", source.server.socket_dir().string(), "-p", std::to_string(source.server.port()), "-u", user,
            "--db-name", "nxd"};
}

// A replication connection that holds a temporary physical slot until it closes.
struct TemporarySlot {
    std::optional<dorvane::client::ReplicationClient> client;

    TemporarySlot(const TestServer& server, const std::string& name) {
        auto options = dorvane::testing::connection_to(server);
        auto connected = dorvane::client::ReplicationClient::connect(options);
        EXPECT_TRUE(connected.has_value());
        if (connected) {
            client.emplace(std::move(*connected));
            const auto made = client->inner().create_replication_slot(
                name, true, pglink::replication_client::ReplicationSlotOptions::PhysicalReserveWal);
            EXPECT_TRUE(made.has_value());
        }
    }
};

// Records the checksum of the backup's directory as it now stands, as if it had been
// made so.
void record_checksum_of(const fs::path& backups, const Backup& backup) {
    auto catalog = dorvane::catalog::Catalog::load_or_create(backups, false, true);
    ASSERT_TRUE(catalog.has_value());
    const auto checksum = dorvane::subcommands::validate::checksum_utils::backup_checksum(
        backups / backup.identifier().text(), dorvane::progressbar::MaybeProgressBar::empty(), std::nullopt, "");
    ASSERT_TRUE(checksum.has_value());
    Backup changed = backup;
    changed.set_checksum(dorvane::catalog::backup::Checksum{*checksum});
    ASSERT_TRUE(catalog->update_and_save_backup(changed).has_value());
}

void fill_table(const TestServer& server) {
    server.psql("CREATE TABLE t (id int PRIMARY KEY, v text);"
                "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 20000) g;");
}

// A permanent and a temporary slot exist while the cluster is copied: their
// directories are no part of the copy, which starts, plain and compressed. A backup
// made before the copy left them out (simulated: the plain one given a slot's empty
// directory) restores into a copy that starts too.
TEST(DirectBackupCopies, ReplicationSlotsStayOutOfTheCopy) {
    ArchivingSource source;
    fill_table(source.server);
    source.server.psql("SELECT pg_create_physical_replication_slot('kept_slot', true);");
    const TemporarySlot temporary(source.server, "held_slot");
    ASSERT_TRUE(fs::is_directory(source.server.data_dir() / "pg_replslot/kept_slot"));
    ASSERT_TRUE(fs::is_directory(source.server.data_dir() / "pg_replslot/held_slot"));
    const std::string rows = table_fingerprint(source.server);

    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-c"}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : "compressed");
        const Backup backup = source.backup(extra);
        const fs::path dir = source.backups() / backup.identifier().text();
        if (extra.empty()) {
            ASSERT_TRUE(fs::is_directory(dir / "pg_replslot"));
            EXPECT_TRUE(fs::is_empty(dir / "pg_replslot"));
        }
        {
            TestServer copy = dorvane::testing::restore_and_start(source.backups(), backup);
            EXPECT_EQ(table_fingerprint(copy), rows);
            EXPECT_EQ(copy.psql("SELECT count(*) FROM pg_replication_slots;"), "0");
        }
        if (extra.empty()) {
            fs::create_directory(dir / "pg_replslot/kept_slot");
            record_checksum_of(source.backups(), backup);
            TestServer copy = dorvane::testing::restore_and_start(source.backups(), backup);
            EXPECT_EQ(table_fingerprint(copy), rows);
        }
    }
}

fs::path tablespace_location(const TestServer& server, const std::string& name) {
    const fs::path location = server.root() / name;
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    return location;
}

// Waits for a program started in the background to end, at most `limit`; killed
// after that. Its wait status, or none when it had to be killed.
std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    int status = 0;
    if (dorvane::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit,
                                     std::chrono::milliseconds(50))) {
        return status;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// A tablespace is dropped and another created after the backup listed the
// tablespaces, before its copy reads "pg_tblspc" or once the copy is over: the new one
// is not copied (its link is not followed), the backup warns of it, and WAL replay
// makes it; the copy starts with the rows of both tables. The new tablespace's
// location is staged as on another host: empty.
TEST(DirectBackupCopies, ATablespaceSwappedDuringTheCopy) {
    struct Case {
        std::vector<std::string> extra;
        const char* point;
    };
    const Case cases[] = {
        {{}, "copy_start"}, {{"-c"}, "copy_start"}, {{"-c", "-j", "8"}, "copy_start"}, {{}, "copy_end"}};
    for (const Case& c : cases) {
        const std::vector<std::string>& extra = c.extra;
        SCOPED_TRACE(testing::Message() << extra.size() << " " << c.point);
        ArchivingSource source;
        fill_table(source.server);
        const fs::path dropped = tablespace_location(source.server, "dropped_ts");
        const fs::path created = tablespace_location(source.server, "created_ts");
        source.server.psql("CREATE TABLESPACE dropped_ts LOCATION '" + dropped.string() + "';"
                           "CREATE TABLE in_dropped TABLESPACE dropped_ts AS SELECT 1 AS id;");

        TempDir tmp;
        dorvane::testing::HoldPoint hold(tmp.path(), c.point);
        const fs::path err = tmp / "backup.err";
        std::vector<std::string> args = direct_backup_args(source, source.server.data_dir());
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t backup = dorvane::testing::start_dorvane(args, err, {hold.env()});
        ASSERT_TRUE(hold.reached()) << slurp(err);
        source.server.psql("DROP TABLE in_dropped; DROP TABLESPACE dropped_ts;");
        source.server.psql("CREATE TABLESPACE created_ts LOCATION '" + created.string() + "';");
        source.server.psql("CREATE TABLE in_created (id int, v text) TABLESPACE created_ts;"
                           "INSERT INTO in_created SELECT g, md5(g::text) FROM generate_series(1, 5000) g;");
        const std::string oid = source.server.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'created_ts';");
        hold.release();
        const std::optional<int> status = wait_for_end(backup);
        const std::string log = slurp(err);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
        EXPECT_NE(log.find("\"pg_tblspc/" + oid + "\" appeared in the data directory after the backup started"),
                  std::string::npos)
            << log;

        const Backup record = dorvane::testing::newest_backup(source.backups());
        ASSERT_TRUE(record.status().is_done());
        if (extra.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(source.backups() / record.identifier().text() / "pg_tblspc" / oid)));
        }
        const std::string rows = table_fingerprint(source.server);
        const std::string created_rows = table_fingerprint(source.server, "in_created");
        source.server.stop();
        fs::rename(created, created.string() + ".primary");
        tablespace_location(source.server, "created_ts");

        // Copied after its drop, the dropped tablespace's files are in the backup: they
        // go to a location of their own, given to the server's user.
        std::vector<std::string> relocated;
        if (std::string_view(c.point) == "copy_end") {
            relocated = {"-T", dropped.string() + "=" + (source.server.root() / "dropped_copy").string()};
        }
        TestServer copy = dorvane::testing::restore_and_start(source.backups(), record, relocated);
        EXPECT_EQ(table_fingerprint(copy), rows);
        EXPECT_EQ(table_fingerprint(copy, "in_created"), created_rows);
        EXPECT_EQ(copy.psql("SELECT count(*) FROM pg_tablespace WHERE spcname = 'dropped_ts';"), "0");
        EXPECT_EQ(fs::read_symlink(copy.data_dir() / "pg_tblspc" / oid), created);
    }
}

// `-D` must be the connected server's own directory. A restored copy that was never
// started holds the cluster's identifier and looks running: the server's
// data_directory names another directory, or (for a role that may not read it) the
// copy's control file lacks the checkpoint the backup's start made. Either is refused
// before anything is recorded. The role's backup of the real directory still works,
// and another, stopped cluster is copied offline, saying so.
TEST(DirectBackupCopies, TheDataDirectoryMustBeTheServersOwn) {
    ArchivingSource source;
    fill_table(source.server);
    const Backup first = source.backup();
    const std::string rows = table_fingerprint(source.server);
    TempDir tmp;
    const fs::path stale = tmp / "stale";
    const auto restored = dorvane::testing::dorvane_run(
        {"restore", "-B", source.backups().string(), "-i", first.identifier().text(), "-D", stale.string()});
    ASSERT_TRUE(restored.ok()) << restored.err;
    source.server.psql("CREATE ROLE limited LOGIN; ALTER ROLE limited SET search_path = public, pg_catalog;"
                       "GRANT EXECUTE ON FUNCTION pg_backup_start(text, boolean) TO limited;"
                       "GRANT EXECUTE ON FUNCTION pg_backup_stop(boolean) TO limited;");
    const std::size_t records = record_count(source.backups());

    struct Case {
        const char* user;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"nxd", "The data directory \"" + stale.string() +
                    "\" is not the one the connected server runs on: the server's data directory is \"" +
                    source.server.data_dir().string() + "\"; nothing was copied"},
        {"limited", "The data directory \"" + stale.string() + "\" is not the one the connected server runs on: its "
                                                               "control file's latest checkpoint starts at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const auto refused = dorvane::testing::dorvane_run(direct_backup_args(source, stale, c.user));
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
        EXPECT_EQ(record_count(source.backups()), records) << "a refused backup leaves no record";
    }

    // A role the server does not know: the refusal names what was tried, and what was
    // taken by default.
    auto unknown = direct_backup_args(source, source.server.data_dir(), "nobody");
    unknown.resize(unknown.size() - 2);  // no --db-name
    const auto refused = dorvane::testing::dorvane_run(unknown);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Failed to connect to the server as user \"nobody\" (given), database \"nobody\" "
                               "(default), host \"" +
                               source.server.socket_dir().string() + "\" (given), port " +
                               std::to_string(source.server.port()) + " (given)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(record_count(source.backups()), records);

    const auto limited = dorvane::testing::dorvane_run(direct_backup_args(source, source.server.data_dir(), "limited"));
    ASSERT_TRUE(limited.ok()) << limited.err;
    // The start's checkpoint is waited for, and said so, before the copy.
    const std::size_t waiting = limited.err.find("[INFO] Waiting for the server's checkpoint to finish...");
    const std::size_t passed = limited.err.find("[INFO] The server's checkpoint has finished");
    EXPECT_LT(waiting, passed) << limited.err;
    EXPECT_LT(passed, limited.err.find("Start LSN")) << limited.err;
    {
        TestServer copy = dorvane::testing::restore_and_start(source.backups(),
                                                              dorvane::testing::newest_backup(source.backups()));
        EXPECT_EQ(table_fingerprint(copy), rows);
    }

    // Another cluster, shut down. Connection options that reach no server (a free
    // port) are not used: the copy is offline, and says so. Where they reach a live
    // server, on the command line or through the environment, the stopped cluster is
    // not what was meant: refused, naming both directories, with nothing made.
    TestServer other = TestServer::create();
    fill_table(other);
    other.psql("DELETE FROM t WHERE id > 100;");
    const std::string other_rows = table_fingerprint(other);
    other.stop();
    const fs::path other_backups = dorvane::testing::postgres_backups_dir(other);
    std::vector<std::string> args = direct_backup_args(source, other.data_dir());
    args[6] = other_backups.string();
    std::vector<std::string> nowhere = args;
    nowhere[10] = std::to_string(dorvane::testing::free_port());
    const auto offline = dorvane::testing::dorvane_run(nowhere);
    ASSERT_TRUE(offline.ok()) << offline.err;
    EXPECT_NE(offline.err.find("[WARN] The cluster in \"" + other.data_dir().string() +
                               "\" is shut down and no server answers where the connection options point: they are "
                               "not used, and this is an offline copy"),
              std::string::npos)
        << offline.err;
    const Backup copied = dorvane::testing::newest_backup(other_backups);

    const std::vector<std::string> bare{"backup", "--direct", "-f", "-D", other.data_dir().string(),
                                        "-B", other_backups.string()};
    const std::map<std::string, std::string> through_environment{
        {"DORVANE_HOST", source.server.socket_dir().string()},
        {"DORVANE_PORT", std::to_string(source.server.port())},
        {"DORVANE_USER", "nxd"}};
    const auto entries = [&] {
        return std::distance(fs::directory_iterator(other_backups), fs::directory_iterator());
    };
    const auto made = entries();
    for (const auto& [run_args, env] : {std::pair{args, std::map<std::string, std::string>{}},
                                        std::pair{bare, through_environment}}) {
        SCOPED_TRACE(env.empty() ? "command line" : "environment");
        const auto refused = dorvane::testing::dorvane_run(run_args, env);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find("The data directory \"" + other.data_dir().string() +
                                   "\" holds a stopped cluster, but a server answers where the connection options "
                                   "point, and its data directory is \"" +
                                   source.server.data_dir().string() + "\""),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("on purpose, leave the connection options"), std::string::npos) << refused.err;
        EXPECT_EQ(record_count(other_backups), 1u) << "a refused backup leaves no record";
        EXPECT_EQ(entries(), made) << "a refused backup makes nothing";
    }
    // The client library's own variables name no server for the program: the same live
    // server named by them (directly, or by a service) is not asked, and the stopped
    // cluster is copied as one that no option connects to.
    const fs::path service_file = source.server.root() / "pg_service.conf";
    std::ofstream(service_file) << "[live]\nhost=" << source.server.socket_dir().string()
                                << "\nport=" << source.server.port() << "\nuser=nxd\n";
    dorvane::testing::chown_to_postgres(service_file);
    const auto unread = dorvane::testing::dorvane_run(
        bare, {{"PGHOST", source.server.socket_dir().string()},
               {"PGPORT", std::to_string(source.server.port())},
               {"PGUSER", "nxd"},
               {"PGSERVICE", "live"},
               {"PGSERVICEFILE", service_file.string()}});
    ASSERT_TRUE(unread.ok()) << unread.err;
    EXPECT_EQ(unread.err.find("a server answers"), std::string::npos) << unread.err;
    EXPECT_EQ(unread.err.find("connection options"), std::string::npos) << unread.err;
    EXPECT_EQ(record_count(other_backups), 2u);
    TestServer copy = dorvane::testing::restore_and_start(other_backups, copied);
    EXPECT_EQ(table_fingerprint(copy), other_rows);
}

// A TCP relay to the server that forwards its first connection and takes every later
// one without ever answering: a network that stalls a second connection.
class FirstConnectionOnly {
public:
    explicit FirstConnectionOnly(std::uint16_t server_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this, server_port](std::stop_token stop) { relay(stop, server_port); });
    }
    ~FirstConnectionOnly() {
        thread_.request_stop();
        thread_.join();
        for (int fd : held_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    void relay(const std::stop_token& stop, std::uint16_t server_port) {
        int client = -1;
        int server = -1;
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            if (client >= 0) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0 && held_.empty()) {
                    client = accepted;
                    server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    address.sin_port = htons(server_port);
                    EXPECT_EQ(::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                    held_.push_back(client);
                    held_.push_back(server);
                } else {
                    held_.push_back(accepted);
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                char buffer[65536];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::shutdown(client, SHUT_RDWR);
                    ::shutdown(server, SHUT_RDWR);
                    client = server = -1;
                    break;
                }
                const int to = fds[i].fd == client ? server : client;
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) {
                        break;
                    }
                    sent += w;
                }
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> held_;
    std::jthread thread_;
};

// The archiver's state is asked on a second connection while the backup's stop
// waits; that connection stalls, and the backup still ends, `Done`, at once.
TEST(DirectBackupCopies, AStalledReportConnectionDoesNotHoldTheBackup) {
    ArchivingSource source;
    fill_table(source.server);
    const FirstConnectionOnly relay(source.server.port());
    std::vector<std::string> args = direct_backup_args(source, source.server.data_dir());
    args[8] = "127.0.0.1";
    args[10] = std::to_string(relay.port());
    TempDir tmp;
    const fs::path err = tmp / "backup.err";
    const pid_t backup = dorvane::testing::start_dorvane(args, err);
    int status = 0;
    const bool ended = dorvane::testing::wait_until([&] { return ::waitpid(backup, &status, WNOHANG) == backup; },
                                                    std::chrono::seconds(40));
    if (!ended) {
        ::kill(backup, SIGKILL);
        ::waitpid(backup, &status, 0);
    }
    ASSERT_TRUE(ended) << "the backup waited for its stalled report connection:\n" << slurp(err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(err);
    EXPECT_TRUE(dorvane::testing::newest_backup(source.backups()).status().is_done());
}

// A server that cannot archive keeps the backup waiting at its stop: the backup says
// what the server's archiver did since the wait began, naming the segment waited
// for. A command that fails is counted by the server; one that cannot run at all
// (exit 127) is not, and the backup says that nothing was archived rather than that
// nothing failed. Once archiving works again the backup ends `Done`.
TEST(DirectBackupCopies, TheWaitForArchivingSaysWhatTheArchiverReports) {
    struct Case {
        const char* command;
        const char* said;
    };
    const Case cases[] = {
        {"false", "failed attempts since the wait began, the last for \"0000000"},
        {"/nonexistent/archiver %p", "nothing was archived meanwhile, although its archiver counts no failed attempt"},
    };
    ArchivingSource source;
    fill_table(source.server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        source.server.psql(std::string("ALTER SYSTEM SET archive_command = '") + c.command +
                           "'; SELECT pg_reload_conf();");
        TempDir tmp;
        const fs::path err = tmp / "backup.err";
        const pid_t backup =
            dorvane::testing::start_dorvane(direct_backup_args(source, source.server.data_dir()), err);
        int status = 0;
        bool ended = false;
        const bool said = dorvane::testing::wait_until([&] {
            ended = ended || ::waitpid(backup, &status, WNOHANG) == backup;
            return ended || slurp(err).find(c.said) != std::string::npos;
        });
        if (!said) {
            (void)wait_for_end(backup, std::chrono::milliseconds(0));
        }
        ASSERT_TRUE(said && !ended) << "no report while the server could not archive:\n" << slurp(err);
        source.server.psql("ALTER SYSTEM RESET archive_command; SELECT pg_reload_conf();");
        const std::optional<int> end = wait_for_end(backup);
        const std::string log = slurp(err);
        ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << log;
        EXPECT_EQ(log.find("reports no failed attempt"), std::string::npos) << log;
        EXPECT_NE(log.find("the server's log says why"), std::string::npos) << log;

        // The segment named is the one that holds the backup's stop position.
        const Backup record = dorvane::testing::newest_backup(source.backups());
        ASSERT_TRUE(record.status().is_done());
        const auto stop = record.stop_lsn_value();
        ASSERT_TRUE(stop.has_value());
        const std::string segment = nxdx::pure::wal::wal_file_name(
            record.stop_lsn_timeline().value_or(1), stop->to_u64() - 1, nxdx::pure::wal::WalSegSize::default_());
        EXPECT_NE(log.find("up to segment \"" + segment + "\", for "), std::string::npos) << segment << "\n" << log;
    }
}

}  // namespace

namespace {

// The backups directory holds nothing of a refused backup: its catalog alone, and no
// directory named after the record.
void expect_nothing_left(const fs::path& backups, const Backup& refused) {
    EXPECT_EQ(refused.status().type(), dorvane::catalog::backup::Status::Type::Error);
    EXPECT_FALSE(fs::exists(backups / refused.identifier().text()));
    for (const auto& entry : fs::directory_iterator(backups)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "catalog.json" || name == "wal") << name;
    }
}

// The "for N seconds" of every report of the wait for archiving, in order.
std::vector<int> archive_wait_reports(const std::string& log) {
    std::vector<int> seconds;
    const std::string lead = "Waiting for the server to archive the WAL this backup needs, up to segment \"";
    for (std::size_t at = log.find(lead); at != std::string::npos; at = log.find(lead, at + 1)) {
        const std::size_t number = log.find("\", for ", at) + 7;
        seconds.push_back(std::stoi(log.substr(number, log.find(' ', number) - number)));
    }
    return seconds;
}

}  // namespace

// A stopped cluster whose server is started, written to and stopped again while it is
// copied still says "shut down" at the end, but its latest checkpoint moved on: the
// copy may hold files from before and after, and the backup is refused, removed.
TEST(DirectBackupCopies, AStoppedClusterThatRanDuringItsCopyIsRefused) {
    TestServer server = TestServer::create();
    fill_table(server);
    server.stop();
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    dorvane::testing::HoldPoint hold(tmp.path(), "copy_start");
    const fs::path err = tmp / "backup.err";
    const pid_t backup = dorvane::testing::start_dorvane(
        {"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string()}, err, {hold.env()});
    ASSERT_TRUE(hold.reached()) << slurp(err);
    server.start();
    server.psql("UPDATE t SET v = md5(v) WHERE id % 10 = 0;");
    server.stop();
    hold.release();
    const std::optional<int> status = wait_for_end(backup);
    const std::string log = slurp(err);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << log;
    const std::string said = "The cluster in \"" + server.data_dir().string() +
                             "\" ran while it was copied: its latest checkpoint moved from ";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    const Backup refused = dorvane::testing::newest_backup(backups);
    EXPECT_TRUE(refused.status().error_text().starts_with(said)) << refused.status().error_text();
    expect_nothing_left(backups, refused);
}

// An archiver that archives nothing (a command that always fails) while the backup's
// stop call waits for it: once the bound passes without a file archived, the wait is
// given up, the stop call cancelled after the server ended its side of the backup (it
// aborts none), and the backup fails as any other: `Error`, its files removed. The
// wait's own lines say the bound. (The bound, ten minutes, is shortened for the run.)
TEST(DirectBackupCopies, AnArchiverThatArchivesNothingEndsTheBackupInError) {
    ArchivingSource source;
    fill_table(source.server);
    source.server.psql("ALTER SYSTEM SET archive_command = 'false'; SELECT pg_reload_conf();");
    TempDir tmp;
    const dorvane::testing::HoldPoint bound(tmp.path(), "archive_wait");
    const fs::path err = tmp / "backup.err";
    const pid_t backup = dorvane::testing::start_dorvane(direct_backup_args(source, source.server.data_dir()), err,
                                                         {bound.bound_env(3)});
    const std::optional<int> status = wait_for_end(backup);
    const std::string log = slurp(err);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << log;
    const std::string said = "The server archived no file for 3 seconds while this backup waited for its WAL, up to "
                             "segment \"";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_NE(log.find("The backup is given up once nothing has been archived for 3 seconds"), std::string::npos)
        << log;
    EXPECT_FALSE(archive_wait_reports(log).empty()) << log;
    const Backup refused = dorvane::testing::newest_backup(source.backups());
    EXPECT_TRUE(refused.status().error_text().starts_with(said)) << refused.status().error_text();
    expect_nothing_left(source.backups(), refused);
    // The server ended the backup in its stop call: the cancel only ended the wait.
    const std::string server_log = source.server.log_text();
    EXPECT_NE(server_log.find("canceling statement due to user request"), std::string::npos) << server_log;
    EXPECT_EQ(server_log.find("aborting backup"), std::string::npos) << server_log;
}

// An archiver that archives slowly (a second a file) a backlog that takes far longer
// than the bound: every file archived is progress, and the backup waits for it, `Done`.
TEST(DirectBackupCopies, ASlowArchiverIsWaitedForPastTheBound) {
    ArchivingSource source;
    fill_table(source.server);
    const std::string command = dorvane::testing::dorvane_binary_for_postgres().string() +
                                " backup-wal -p %p -f %f -B " + source.backups().string();
    source.server.psql("ALTER SYSTEM SET archive_command = 'sleep 1 && " + command + "'; SELECT pg_reload_conf();");
    TempDir tmp;
    const dorvane::testing::HoldPoint bound(tmp.path(), "archive_wait");
    dorvane::testing::HoldPoint hold(tmp.path(), "copy_end");
    const fs::path err = tmp / "backup.err";
    const pid_t backup = dorvane::testing::start_dorvane(direct_backup_args(source, source.server.data_dir()), err,
                                                         {bound.bound_env(3), hold.env()});
    ASSERT_TRUE(hold.reached()) << slurp(err);
    // A backlog of eight segments made after the copy: the stop call waits for all of them.
    for (int i = 0; i < 8; ++i) {
        source.server.psql("INSERT INTO t VALUES (" + std::to_string(100000 + i) + ", 'x'); SELECT pg_switch_wal();");
    }
    hold.release();
    const std::optional<int> status = wait_for_end(backup);
    const std::string log = slurp(err);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
    const std::vector<int> reports = archive_wait_reports(log);
    ASSERT_FALSE(reports.empty()) << log;
    EXPECT_GE(reports.back(), 3) << "the wait lasted longer than the bound:\n" << log;
    EXPECT_EQ(log.find("The server archived no file"), std::string::npos) << log;
    EXPECT_TRUE(dorvane::testing::newest_backup(source.backups()).status().is_done());
}
