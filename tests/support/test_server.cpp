/*
 * Builds throwaway PostgreSQL clusters for tests and drives them through the server's own
 * command-line programs. Every such call ends in run_command, which forks, captures both outputs
 * and returns the exit code; run_as_postgres puts runuser in front of it. A TestServer goes from
 * create (initdb, configuration, then start) or adopt (an existing data directory) to its
 * destructor, which kills the server before the directory goes. The first start also loads the NXD
 * functions through psql. Tests share no server state; the copied binary is the one thing kept for
 * the whole process.
 */
#include "support/poll.hpp"
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef DORVANE_BINARY
#error "DORVANE_BINARY must name the built dorvane binary"
#endif

// POSIX leaves this declaration to the program; run_command reads the inherited environment from
// it.
extern char** environ;

namespace dorvane::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test server: " + what); }

// An anonymous temporary file (unlinked at once) for a child's output.
int anonymous_file() {
    // mkstemp replaces the X's in place, so the name must be a writable array and not a pointer to
    // a literal.
    char name[] = "/tmp/dorvane-cmd-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        fail(std::string("mkstemp: ") + std::strerror(errno));
    }
    ::unlink(name);
    // With its name gone, the file lasts until the last descriptor on it closes, so the caller has
    // only to close this one.
    return fd;
}

// The child wrote through a duplicate of this descriptor and so moved the shared file offset to
// the end; without the rewind the first read would return nothing.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file and a real read error both stop here, and the text gathered so far is
            // returned; only an interrupted read is tried again.
            break;
        }
    }
    return out;
}

// For messages only: nothing is quoted, so {"psql", "-c", "select 1"} reads as psql -c select 1.
std::string join(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) {
            out += ' ';
        }
        out += a;
    }
    return out;
}

std::string describe(const std::vector<std::string>& argv, const CommandResult& r) {
    return join(argv) + " exited with " + std::to_string(r.exit_code) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

void write_text(const fs::path& path, const std::string& text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
    if (!out) {
        fail("cannot write " + path.string());
    }
}

// A file that cannot be opened gives an empty string instead of an exception, so a failure message
// can include the server log even before there is one.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Doubles each single quote, so it's becomes 'it''s'. Backslashes pass unchanged, which matches
// the server's default standard_conforming_strings = on.
std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

// Doubles each double quote, so a"b becomes "a""b". The quoting also keeps upper case, which the
// server would otherwise fold to lower case.
std::string sql_ident(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// Signal 0 delivers nothing and only checks the pid. EPERM means that the process exists but
// belongs to another user; a zombie counts as alive too.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Polls because the postmaster is started through pg_ctl and is not a child of this process, so
// waitpid cannot wait for it.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    return wait_until([&] { return !process_alive(pid); }, limit);
}

// The NXD server functions over the stock backup functions of the server; the demo
// script makes the same stand-in from the same file.
std::string nxd_functions_sql() {
    const fs::path file = fs::path(DORVANE_SOURCE_DIR) / "scripts" / "nxd-standin.sql";
    std::ifstream in(file, std::ios::binary);
    // Without this check a missing script would pass as empty SQL, and the tests would fail later
    // on functions that do not exist.
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path runuser_path() {
    for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    // A bare name leaves the search to execvpe, which goes through PATH.
    return "runuser";
}

}  // namespace

fs::path pg_bin(std::string_view name) { return fs::path(k_pg_bin_dir) / name; }

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved for the caller.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        fail("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Output goes to files and not to pipes: a child that writes a lot cannot block on a full pipe, so
// the parent can simply wait first and read afterwards.
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::optional<fs::path>& cwd) {
    if (argv.empty()) {
        fail("run_command without a program");
    }
    // Going through a map gives each variable one entry, so a value from env replaces the
    // inherited one instead of standing beside it as a duplicate.
    std::map<std::string, std::string> full_env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            full_env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : env) {
        full_env[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : full_env) {
        env_strings.push_back(k + "=" + v);
    }
    // These pointers lead into env_strings, which must not change from here until the exec; the
    // same holds for args below.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // execvpe takes pointers to non-const characters, hence a copy of the caller's arguments.
    std::vector<std::string> args = argv;
    std::vector<char*> c_argv;
    for (auto& a : args) {
        c_argv.push_back(a.data());
    }
    c_argv.push_back(nullptr);
    const std::string dir = cwd ? cwd->string() : std::string();

    const int out_fd = anonymous_file();
    const int err_fd = anonymous_file();
    // The strings and pointer arrays are all built before the fork: if another thread held the
    // heap lock at that moment, an allocation in the child could wait forever.
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Standard input at end of file keeps a program that asks for input from waiting on the
        // test's own terminal.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        // As in a shell, 126 means that the child could not be set up and 127 that the program
        // could not be executed. _exit skips the exit handlers and stream buffers copied from the
        // parent, which would otherwise run or be written twice.
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            ::_exit(126);
        }
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execvpe(c_argv[0], c_argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal handled in this process can interrupt the wait, which then has to be repeated or
    // the child would stay unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    CommandResult result;
    // A child killed by SIGKILL (9) gives 137, so death by a signal never looks like success.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Reading a file ends at its current end, even if a background process the command left behind
    // still holds the descriptor; a pipe would stay open until that process exited.
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return result;
}

// The wait matters: until it is reaped, an exited child is a zombie whose pid still answers
// kill(pid, 0). The number stays unused only until the kernel hands it out again.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

CommandResult run_as_postgres(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::optional<fs::path>& cwd) {
    // The "--" ends runuser's own options, so dashes in argv reach the program.
    std::vector<std::string> full{runuser_path().string(), "-u", "postgres", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    // The caller's working directory may be closed to postgres, so /tmp is the default.
    return run_command(full, env, cwd ? cwd : std::optional<fs::path>("/tmp"));
}

void chown_to_postgres(const fs::path& path) {
    const auto r = run_command({"chown", "-R", "postgres:postgres", path.string()});
    if (!r.ok()) {
        fail(describe({"chown", "-R", "postgres:postgres", path.string()}, r));
    }
}

std::map<std::string, std::string> sanitizer_options() {
    std::map<std::string, std::string> options;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // An unset variable is left out rather than passed on as an empty value.
        if (const char* value = ::getenv(name)) {
            options.emplace(name, value);
        }
    }
    return options;
}

fs::path dorvane_binary_for_postgres() {
    static std::mutex mutex;
    static std::optional<TempDir> dir;
    // The lock makes concurrent first calls produce one copy; later calls return the same path.
    std::lock_guard lock(mutex);
    if (!dir) {
        dir.emplace("dorvane-bin-");
        // Mode 0755 on both the directory and the file lets postgres, who owns neither, reach and
        // run the copy.
        fs::permissions(dir->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(DORVANE_BINARY, dir->path() / "dorvane", fs::copy_options::overwrite_existing);
        fs::permissions(dir->path() / "dorvane", fs::perms::owner_all | fs::perms::group_read |
                                                     fs::perms::group_exec | fs::perms::others_read |
                                                     fs::perms::others_exec);
    }
    return dir->path() / "dorvane";
}

// write_hba puts these names into pg_hba.conf as they are, so they must be the server's own
// keywords.
std::string_view auth_method_name(AuthMethod method) {
    switch (method) {
        case AuthMethod::Trust: return "trust";
        case AuthMethod::Md5: return "md5";
        case AuthMethod::ScramSha256: return "scram-sha-256";
    }
    return "trust";
}

// The directory changes owner first because initdb runs as postgres and creates "data" inside it.
// If a later step throws, the destructor of the local server cleans up.
TestServer TestServer::create(TestServerOptions options) {
    TempDir dir("dorvane-pg-");
    chown_to_postgres(dir.path());
    TestServer server(std::move(dir), std::move(options));
    server.init_cluster();
    if (server.options_.start) {
        server.start();
    }
    return server;
}

// The socket directory is made before the chown so that it changes owner with the rest of the
// tree. The appended line overrides the directory named in the copied configuration, since the
// last setting of a name wins.
TestServer TestServer::adopt(TempDir root, TestServerOptions options) {
    TestServer server(std::move(root), std::move(options));
    fs::create_directories(server.socket_dir());
    chown_to_postgres(server.root());
    server.append_conf({"unix_socket_directories = '" + server.socket_dir().string() + "'"});
    // Makes start probe the database nxd and skip creating objects that the data directory already
    // holds.
    server.nxd_objects_made_ = true;
    return server;
}

TestServer::TestServer(TestServer&& other) noexcept
    : dir_(std::move(other.dir_)),
      options_(std::move(other.options_)),
      port_(other.port_),
      roles_(std::move(other.roles_)),
      nxd_objects_made_(other.nxd_objects_made_) {
    // Keeps the destructor of the emptied object from looking for a server that now belongs to the
    // new one.
    other.moved_from_ = true;
}

// Members are destroyed after this body, so the server is gone before dir_ removes the files under
// it.
TestServer::~TestServer() {
    if (!moved_from_) {
        kill_server();
    }
}

void TestServer::init_cluster() {
    // --no-sync skips flushing to disk, which a throwaway cluster does not need. The pg_hba.conf
    // that --auth=trust produces is replaced by write_hba below.
    std::vector<std::string> argv{pg_bin("initdb").string(), "-D", data_dir().string(), "-U", "nxd", "-E", "UTF8",
                                  "--locale=C", "--no-sync", "--auth=trust"};
    if (options_.data_checksums) {
        argv.emplace_back("--data-checksums");
    }
    if (options_.group_access) {
        argv.emplace_back("--allow-group-access");
    }
    if (options_.wal_segment_size_mb != 0) {
        argv.push_back("--wal-segsize=" + std::to_string(options_.wal_segment_size_mb));
    }
    if (options_.auth != AuthMethod::Trust) {
        const fs::path pwfile = root() / "pwfile";
        write_text(pwfile, options_.nxd_password + "\n");
        // initdb reads the password file as postgres, so that user must own it.
        chown_to_postgres(pwfile);
        argv.push_back("--pwfile=" + pwfile.string());
    }
    const auto r = run_as_postgres(argv);
    if (!r.ok()) {
        fail(describe(argv, r));
    }
    fs::create_directory(socket_dir());
    chown_to_postgres(socket_dir());

    // Appended after initdb's own settings, and the last setting of a name wins: these lines
    // override the defaults and nxd.auto.conf, and extra_conf overrides them all.
    std::string conf = "\n# Test server settings\n";
    conf += "include_if_exists = 'nxd.auto.conf'\n";
    conf += "listen_addresses = '127.0.0.1'\n";
    conf += "unix_socket_directories = '" + socket_dir().string() + "'\n";
    conf += "wal_level = replica\n";
    conf += "max_wal_senders = 10\n";
    conf += "max_replication_slots = 10\n";
    conf += "shared_buffers = 16MB\n";
    conf += "max_connections = 30\n";
    for (const auto& line : options_.extra_conf) {
        conf += line + "\n";
    }
    write_text(data_dir() / "postgresql.conf", conf, true);
    write_text(data_dir() / "NXD_VERSION", options_.nxd_version + "\n");
    // This file is new and belongs to the user running the tests; postgresql.conf and pg_hba.conf
    // already exist, and rewriting them keeps their owner.
    chown_to_postgres(data_dir() / "NXD_VERSION");
    write_hba();
}

// The server uses the first line that matches a connection, so the lines of single roles must come
// before those for "all". With one created role the file holds twelve rules, six for the role and
// six for everyone.
void TestServer::write_hba() const {
    std::string hba = "# Written by the test server fixture\n";
    auto lines_for = [&](const std::string& who, AuthMethod method) {
        const std::string m(auth_method_name(method));
        hba += "local all " + who + " " + m + "\n";
        hba += "host all " + who + " 127.0.0.1/32 " + m + "\n";
        hba += "host all " + who + " ::1/128 " + m + "\n";
        // The database keyword "all" does not cover physical replication connections, which need
        // lines of their own.
        hba += "local replication " + who + " " + m + "\n";
        hba += "host replication " + who + " 127.0.0.1/32 " + m + "\n";
        hba += "host replication " + who + " ::1/128 " + m + "\n";
    };
    for (const auto& role : roles_) {
        lines_for(role.name, role.method);
    }
    lines_for("all", options_.auth);
    write_text(data_dir() / "pg_hba.conf", hba);
}

void TestServer::append_conf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    write_text(data_dir() / "postgresql.conf", text, true);
}

// Compares whole lines exactly, spaces included: "port=5432" does not remove "port = 5432".
void TestServer::remove_conf_line(std::string_view line) {
    std::ifstream in(data_dir() / "postgresql.conf");
    std::string kept;
    for (std::string current; std::getline(in, current);) {
        if (current != line) {
            kept += current + "\n";
        }
    }
    write_text(data_dir() / "postgresql.conf", kept);
}

CommandResult TestServer::run_as_postgres(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env) const {
    return testing::run_as_postgres(argv, env, root());
}

// Does nothing when the server already runs. Otherwise it tries up to five ports, but goes on to
// the next only when the message or the log shows a failed bind; another error ends the loop at
// once.
void TestServer::start() {
    if (running()) {
        return;
    }
    std::string last_error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A port found free may be taken by another test before the server binds it.
        port_ = free_port();
        // Each attempt adds a port line, and the server takes the last one.
        append_conf({"port = " + std::to_string(port_)});
        const std::vector<std::string> argv{pg_bin("pg_ctl").string(), "-D", data_dir().string(), "-l",
                                            log_file().string(), "-w", "-t", "60", "start"};
        const auto r = run_as_postgres(argv);
        if (r.ok()) {
            last_error.clear();
            break;
        }
        // The reason for a failed bind is in the server log and not in pg_ctl's output, so the log
        // must be part of the text searched below.
        last_error = describe(argv, r) + "\nserver log:\n" + log_text();
        if (last_error.find("could not bind") == std::string::npos &&
            last_error.find("could not create any TCP/IP sockets") == std::string::npos) {
            break;
        }
    }
    if (!last_error.empty()) {
        fail(last_error);
    }
    // pg_ctl -w waits for the server to report readiness; a query proves it.
    const std::string db = nxd_objects_made_ ? "nxd" : "postgres";
    // Keeps psql's latest error for the exception, should the wait run out.
    std::string refused;
    if (!wait_until([&] {
            const auto r = try_psql("select 1", db);
            refused = r.err;
            return r.ok();
        })) {
        fail("the server does not answer: " + refused + "\nserver log:\n" + log_text());
    }
    if (!nxd_objects_made_) {
        create_nxd_objects();
    }
}

void TestServer::create_nxd_objects() {
    // Needs a connection to "postgres", as nxd does not exist yet; the remaining SQL then runs
    // inside the new database.
    psql("CREATE DATABASE nxd;", "postgres");
    std::string sql = nxd_functions_sql();
    sql += "CREATE FUNCTION public.version() RETURNS text LANGUAGE sql AS $$ SELECT " +
           sql_literal("NXD " + options_.nxd_version) + "::text $$;\n";
    // Unless search_path names it, pg_catalog is searched first and the built-in version() would
    // win; naming it after public lets the function above be found.
    sql += "ALTER ROLE nxd SET search_path = public, pg_catalog;\n";
    // initdb stored the password as a SCRAM hash, and an md5 rule accepts such a hash by using
    // SCRAM. Storing it again as MD5 makes the logins really use MD5.
    if (options_.auth == AuthMethod::Md5) {
        sql += "SET password_encryption = 'md5';\n";
        sql += "ALTER ROLE nxd PASSWORD " + sql_literal(options_.nxd_password) + ";\n";
    }
    psql(sql, "nxd");
    // Set only once both psql calls have succeeded, since either throws on failure.
    nxd_objects_made_ = true;
}

void TestServer::stop() {
    if (!running()) {
        return;
    }
    const std::vector<std::string> argv{pg_bin("pg_ctl").string(), "-D", data_dir().string(), "-m", "fast",
                                        "-w", "-t", "60", "stop"};
    const auto r = run_as_postgres(argv);
    if (!r.ok()) {
        fail(describe(argv, r) + "\nserver log:\n" + log_text());
    }
}

// start picks a new port, so a conninfo or port value taken before the restart no longer holds.
void TestServer::restart() {
    stop();
    start();
}

// Settings that the server reads only at startup, such as port, keep their old value until a
// restart.
void TestServer::reload() {
    const std::vector<std::string> argv{pg_bin("pg_ctl").string(), "-D", data_dir().string(), "reload"};
    const auto r = run_as_postgres(argv);
    if (!r.ok()) {
        fail(describe(argv, r));
    }
    // pg_ctl reload only sends the signal; give the postmaster a moment to re-read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The first line of postmaster.pid is the pid. A crash can leave the file behind, hence the check
// that the process lives; zero and negative values are refused because kill would take them for
// process groups.
std::optional<pid_t> TestServer::pid() const {
    std::ifstream in(data_dir() / "postmaster.pid");
    long value = 0;
    if (!(in >> value) || value <= 0) {
        return std::nullopt;
    }
    const auto pid = static_cast<pid_t>(value);
    if (!process_alive(pid)) {
        return std::nullopt;
    }
    return pid;
}

bool TestServer::running() const { return pid().has_value(); }

// Runs in the destructor, so it signals directly instead of calling stop, which throws on failure.
void TestServer::kill_server() noexcept {
    const auto p = pid();
    if (!p) {
        return;
    }
    // SIGQUIT is the server's immediate shutdown: it ends its children and exits.
    ::kill(*p, SIGQUIT);
    // Allows 15 seconds for the immediate shutdown and 5 more after SIGKILL, so a stuck server
    // holds up the test for about 20 seconds at most.
    if (!wait_gone(*p, std::chrono::seconds(15))) {
        ::kill(*p, SIGKILL);
        wait_gone(*p, std::chrono::seconds(5));
    }
}

// An explicit password wins; otherwise the password of nxd is sent whatever the user, so a role
// with another password needs its own passed in.
std::map<std::string, std::string> TestServer::psql_env(std::optional<std::string> password) const {
    std::map<std::string, std::string> env{{"PGCONNECT_TIMEOUT", "10"}};
    if (password) {
        env["PGPASSWORD"] = *password;
    } else if (options_.auth != AuthMethod::Trust) {
        env["PGPASSWORD"] = options_.nxd_password;
    }
    return env;
}

// The SQL goes through a file because psql -f sends statements one by one, while -c would send
// them as a single transaction, in which CREATE DATABASE is refused.
CommandResult TestServer::try_psql(std::string_view sql, std::string_view db, std::string_view user,
                                   std::optional<std::string> password) const {
    char name[] = "/tmp/dorvane-sql-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        fail("mkstemp for SQL");
    }
    ::close(fd);
    write_text(name, std::string(sql) + "\n");
    // -X ignores a personal psqlrc, and -A, -t and -q leave just the values. Without ON_ERROR_STOP
    // psql would go on after a failed statement and still exit with 0.
    const std::vector<std::string> argv{pg_bin("psql").string(), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1",
                                        "-h", socket_dir().string(), "-p", std::to_string(port_), "-U",
                                        std::string(user), "-d", std::string(db), "-f", name};
    auto r = run_command(argv, psql_env(std::move(password)));
    ::unlink(name);
    return r;
}

std::string TestServer::psql(std::string_view sql, std::string_view db, std::string_view user) const {
    const auto r = try_psql(sql, db, user);
    if (!r.ok()) {
        fail("psql failed for: " + std::string(sql) + "\n" + r.err);
    }
    std::string out = r.out;
    // Removes all trailing line breaks, so "1\n" becomes "1", and empty rows at the end are lost
    // as well.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Needs a running server. password_encryption is set for this session only and decides which hash
// CREATE ROLE stores, so it has to come first.
void TestServer::create_role(std::string_view name, std::string_view password, AuthMethod method, bool superuser) {
    std::string sql;
    if (method == AuthMethod::Md5) {
        sql += "SET password_encryption = 'md5';\n";
    } else {
        sql += "SET password_encryption = 'scram-sha-256';\n";
    }
    sql += "CREATE ROLE " + sql_ident(name) + " LOGIN REPLICATION" + (superuser ? " SUPERUSER" : "") + " PASSWORD " +
           sql_literal(password) + ";\n";
    sql += "ALTER ROLE " + sql_ident(name) + " SET search_path = public, pg_catalog;\n";
    psql(sql);
    // Recorded only after the SQL has succeeded, so a failed call adds no rule; the reload then
    // makes the rewritten rules count for new connections.
    roles_.push_back(HbaRole{std::string(name), method});
    write_hba();
    if (running()) {
        reload();
    }
}

// Uses the port of the latest start; before the first one it is still 0.
std::string TestServer::conninfo(std::string_view user, std::string_view db) const {
    return "host=" + socket_dir().string() + " port=" + std::to_string(port_) + " user=" + std::string(user) +
           " dbname=" + std::string(db);
}

std::string TestServer::log_text() const { return read_text(log_file()); }

}  // namespace dorvane::testing
