// A real PostgreSQL 15 server standing in for an NXD server in tests.
//
// `TestServer::create` makes a cluster in a fresh temporary directory (initdb as the
// unprivileged `postgres` user, since the server refuses to run as root) with:
//   - the superuser role `nxd` and the database `nxd`;
//   - "NXD_VERSION" in the data directory (options.nxd_version, "1.5.2" by default);
//   - `include_if_exists = 'nxd.auto.conf'` in postgresql.conf;
//   - wal_level=replica, max_wal_senders=10, max_replication_slots=10, a private Unix
//     socket directory, TCP on 127.0.0.1 at a free port, small shared buffers;
//   - a pg_hba.conf whose default lines (local, host and replication, for every role)
//     use options.auth (trust by default), preceded by a line per role made with
//     `create_role`;
//   - data checksums on or off (options.data_checksums);
//   - the lines of options.extra_conf appended to postgresql.conf (archive settings,
//     for instance).
// Once the server first starts, the database `nxd` gets the NXD server functions over
// the stock ones: `nxd_start_backup(label text, fast boolean, exclusive boolean)`
// returning (lsn pg_lsn, timeline int4), `nxd_stop_backup(exclusive boolean,
// wait_for_archive boolean)` returning (lsn pg_lsn, labelfile text, spcmapfile text,
// timeline int4), and `public.version()` returning "NXD " and the release, which
// `select version();` finds for every role made here (their search_path puts public
// before pg_catalog).
//
// The server is started with pg_ctl and waited for (pg_ctl -w, then a psql loop); it
// is stopped by its postmaster pid when the `TestServer` is destroyed, and the
// temporary directory is removed. Every fixture failure throws std::runtime_error,
// which GoogleTest reports as a failed test.
//
// The stock server names its pid file "postmaster.pid" and its tablespace directories
// "PG_15_<catalog version>"; tests account for that.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace dorvane::testing {

// The server binaries' directory.
inline constexpr std::string_view k_pg_bin_dir = "/usr/lib/postgresql/15/bin";
// A server binary by name ("pg_controldata").
[[nodiscard]] std::filesystem::path pg_bin(std::string_view name);

// A TCP port on 127.0.0.1 that nothing listens on right now.
[[nodiscard]] std::uint16_t free_port();

struct CommandResult {
    int exit_code = -1;  // the exit status, or 128 + the signal that ended the process
    std::string out;
    std::string err;
    [[nodiscard]] bool ok() const { return exit_code == 0; }
};

// Runs a program (no shell) with stdin from /dev/null, stdout and stderr captured.
// `env` adds or replaces environment variables; `cwd`, when set, is the working
// directory of the program.
[[nodiscard]] CommandResult run_command(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env = {},
                                        const std::optional<std::filesystem::path>& cwd = std::nullopt);
// The same as the `postgres` user (runuser -u postgres --), in a directory it can reach.
[[nodiscard]] CommandResult run_as_postgres(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env = {},
                                            const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A process id that no process has: that of a child that has already been reaped.
[[nodiscard]] pid_t dead_pid();

// Gives a file or directory tree to the `postgres` user (chown -R).
void chown_to_postgres(const std::filesystem::path& path);

// A copy of the built `dorvane` binary (DORVANE_BINARY) that the `postgres` user can
// run, for archive and restore commands; made once per test process in a directory of
// its own (mode 0755), removed when the process exits.
[[nodiscard]] std::filesystem::path dorvane_binary_for_postgres();

// The sanitizers' options of this process (ASAN_OPTIONS and the like, where their reports
// go), for a program run in an environment of its own; empty outside scripts/sanitize.
[[nodiscard]] std::map<std::string, std::string> sanitizer_options();

enum class AuthMethod { Trust, Md5, ScramSha256 };
[[nodiscard]] std::string_view auth_method_name(AuthMethod method);  // "trust", "md5", "scram-sha-256"

struct TestServerOptions {
    bool data_checksums = true;
    // Method of the default pg_hba lines; with md5 or scram-sha-256 the role `nxd`
    // gets `nxd_password` and the fixture's own psql calls send it.
    AuthMethod auth = AuthMethod::Trust;
    std::string nxd_password = "nxd-password";
    std::string nxd_version = "1.5.2";
    // A cluster that gives its group access (initdb --allow-group-access: a data
    // directory of mode 0750, files 0640).
    bool group_access = false;
    // WAL segment size in MiB (initdb --wal-segsize); 0 keeps the default of 16.
    unsigned wal_segment_size_mb = 0;
    // Lines appended to postgresql.conf before the first start.
    std::vector<std::string> extra_conf = {};
    // Start the server in `create`.
    bool start = true;
};

class TestServer {
public:
    // Makes the cluster (and starts it unless options.start is false).
    [[nodiscard]] static TestServer create(TestServerOptions options = {});
    // A server for a data directory made elsewhere (a restored backup) that lies in
    // `root` as "data": the tree is given to `postgres`, the server gets a socket
    // directory of its own, and the NXD functions are taken as already there. Not
    // started.
    [[nodiscard]] static TestServer adopt(TempDir root, TestServerOptions options = {});
    TestServer(TestServer&& other) noexcept;
    TestServer& operator=(TestServer&&) = delete;
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    // Stops the server by its pid (immediate shutdown, then SIGKILL) and removes the
    // temporary directory.
    ~TestServer();

    // Starts the server and waits until it accepts connections; the first start also
    // creates the NXD functions.
    void start();
    // A clean (fast) shutdown: the control file then reads "shut down".
    void stop();
    void restart();
    // Re-reads the configuration files (pg_ctl reload).
    void reload();
    [[nodiscard]] bool running() const;
    // The postmaster's pid, when running.
    [[nodiscard]] std::optional<pid_t> pid() const;

    // Runs SQL (one or more statements) with psql as `user` on `db`; returns psql's
    // unaligned, tuples-only output without the final line break. Throws on failure.
    std::string psql(std::string_view sql, std::string_view db = "nxd", std::string_view user = "nxd") const;
    // The same, returning the result instead of throwing.
    [[nodiscard]] CommandResult try_psql(std::string_view sql, std::string_view db = "nxd",
                                         std::string_view user = "nxd",
                                         std::optional<std::string> password = std::nullopt) const;

    // Makes a login role with REPLICATION (and SUPERUSER when asked), its password
    // stored for `method` (md5 or SCRAM hash), and pg_hba lines that make it
    // authenticate with `method` locally, on 127.0.0.1 and for replication.
    void create_role(std::string_view name, std::string_view password, AuthMethod method, bool superuser = true);

    // Appends lines to postgresql.conf; they take effect at the next reload or restart.
    void append_conf(const std::vector<std::string>& lines);
    // Takes every line equal to `line` out of postgresql.conf, as a server set up
    // without it would have it; the running server keeps what it read.
    void remove_conf_line(std::string_view line);

    // Runs a program as `postgres` in the fixture's directory.
    [[nodiscard]] CommandResult run_as_postgres(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env = {}) const;

    [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    [[nodiscard]] std::filesystem::path socket_dir() const { return dir_.path() / "sock"; }
    [[nodiscard]] std::filesystem::path log_file() const { return dir_.path() / "server.log"; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const TestServerOptions& options() const { return options_; }
    // "host=<socket dir> port=<port> user=<user> dbname=<db>".
    [[nodiscard]] std::string conninfo(std::string_view user = "nxd", std::string_view db = "nxd") const;
    // The server log, for failure messages.
    [[nodiscard]] std::string log_text() const;

private:
    struct HbaRole {
        std::string name;
        AuthMethod method;
    };

    TestServer(TempDir dir, TestServerOptions options) : dir_(std::move(dir)), options_(std::move(options)) {}
    void init_cluster();
    void write_hba() const;
    void create_nxd_objects();
    void kill_server() noexcept;
    [[nodiscard]] std::map<std::string, std::string> psql_env(std::optional<std::string> password) const;

    TempDir dir_;
    TestServerOptions options_;
    std::uint16_t port_ = 0;
    std::vector<HbaRole> roles_;
    bool nxd_objects_made_ = false;
    bool moved_from_ = false;
};

}  // namespace dorvane::testing
