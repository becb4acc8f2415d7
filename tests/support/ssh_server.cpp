/*
 * Runs a private sshd, and the client home and agent that go with it, out of temporary
 * directories. `SshServer::start` writes keys and configuration, spawns sshd and polls its port
 * until it answers, ends or the time runs out. Each object that spawned a process stops it in its
 * destructor, before its directory member is removed. `on_remote` and `remote_text` enter the
 * mount namespace of the running sshd through `pid_`, so they fit only a server started as root.
 */
#include "support/ssh_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/poll.hpp"
#include "support/test_server.hpp"

namespace dorvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_sshd = "/usr/sbin/sshd";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets the mode after the stream has closed and through `fs::permissions`, so the umask does not
// alter it.
void write_text(const fs::path& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    fs::permissions(path, static_cast<fs::perms>(mode));
}

// ssh-keygen writes the private key to `file` and the public key to `file` with ".pub" added, the
// name the known_hosts and authorized_keys code reads.
void keygen(const fs::path& file, const char* type) {
    const auto r = run_command({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "dorvane-test", "-f", file.string()});
    if (!r.ok()) {
        throw std::runtime_error("ssh-keygen failed: " + r.err);
    }
}

// Starts a program in the background with its output appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    // exec wants writable `char*` pointers, so they point into this copy, which must stay
    // unchanged until the child has called exec.
    std::vector<std::string> args = argv;
    std::vector<char*> c_argv;
    for (auto& a : args) {
        c_argv.push_back(a.data());
    }
    c_argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // The child gets its own process group, so a Ctrl-C typed at the test run's terminal does not
    // reach it; `stop` ends it instead. A failed exec ends the child with status 127, which the
    // caller notices only by polling.
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out >= 0 && in >= 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::setpgid(0, 0);
        ::execvp(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    return pid;
}

// Ends a child and reaps it: SIGTERM first, SIGKILL if it is still there after 5 s. The guard
// matters because `kill` takes 0 as the caller's whole process group and -1 as every process it
// may signal.
void stop(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    // With WNOHANG, `waitpid` gives 0 while the child runs. Any other result ends the wait,
    // including -1 for a child that was already reaped.
    if (!wait_until([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A completed connection is the proof that sshd has called listen(); the connection is closed at
// once without a word of the protocol.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string random_password() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 35);
    std::string out = "pw-";
    for (int i = 0; i < 20; ++i) {
        const int d = digit(device);
        // Values 0 to 9 become the digits and 10 to 35 the letters: 10 gives 'a' and 35 gives 'z'.
        out += static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    }
    return out;
}

// /etc/shadow with `user`'s password hash replaced.
std::string shadow_with_password(const std::string& user, const std::string& password) {
    const auto hashed = run_command({"openssl", "passwd", "-6", password});
    if (!hashed.ok()) {
        throw std::runtime_error("openssl passwd failed: " + hashed.err);
    }
    std::string hash = hashed.out;
    // A line end left on the hash would split the user's shadow entry into two lines.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
        hash.pop_back();
    }
    std::istringstream in(read_text("/etc/shadow"));
    std::string out;
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // The colon belongs to the match, so for "postgres" an entry of "postgres2" is left alone.
        if (line.starts_with(user + ":")) {
            // Finds the colon that ends the old hash, and keeps everything from there on. For
            // "postgres:*:19000:0:" the search starts at index 9 and finds 10, so ":19000:0:"
            // follows the new hash.
            const std::size_t second = line.find(':', user.size() + 1);
            line = user + ":" + hash + (second == std::string::npos ? "" : line.substr(second));
            found = true;
        }
        out += line + "\n";
    }
    if (!found) {
        throw std::runtime_error("no shadow entry for " + user);
    }
    return out;
}

std::string current_user() {
    const auto r = run_command({"id", "-un"});
    std::string name = r.out;
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

}  // namespace

// Gives a reason as the unexpected value when sshd is absent, cannot run here or does not come up;
// a failing helper such as ssh-keygen throws instead. Once the object exists it owns the directory
// and the process, so every early exit after that cleans up through its destructor.
std::expected<std::unique_ptr<SshServer>, std::string> SshServer::start(SshServerOptions options) {
    if (::access(k_sshd, X_OK) != 0) {
        return std::unexpected(std::string("openssh-server is not installed (no ") + k_sshd + ")");
    }
    const bool root = ::geteuid() == 0;
    if (!root && !fs::is_directory("/run/sshd")) {
        return std::unexpected("sshd needs /run/sshd, which an unprivileged user cannot make");
    }
    std::unique_ptr<SshServer> server(new SshServer());
    const fs::path dir = server->dir_.path();
    // The login user reads authorized_keys itself.
    fs::permissions(dir, static_cast<fs::perms>(0755));
    keygen(dir / "host_ed25519", "ed25519");
    keygen(dir / "host_ecdsa", "ecdsa");
    keygen(dir / "client_authorized", "ed25519");
    keygen(dir / "client_stranger", "ed25519");
    // The foreign keys are never named as a HostKey. They exist to build known_hosts lines that do
    // not match what this server presents.
    keygen(dir / "foreign_ed25519", "ed25519");
    keygen(dir / "foreign_ecdsa", "ecdsa");
    // Only this client key is authorised, which is what makes a login with `client_stranger` fail.
    write_text(dir / "authorized_keys", read_text(dir / "client_authorized.pub"), 0644);
    server->port_ = free_port();

    std::string path = "/usr/local/bin:/usr/bin:/bin";
    // Each entry is put in front, so walking backwards keeps the caller's order: {"/a", "/b"}
    // gives "/a:/b:/usr/local/bin:/usr/bin:/bin".
    for (auto it = options.path_prefix.rbegin(); it != options.path_prefix.rend(); ++it) {
        path = it->string() + ":" + path;
    }
    // sshd hands its sessions only what SetEnv names: a sanitized build's options go
    // there too, so the program the client runs reports where scripts/sanitize looks.
    std::string set_env = "PATH=" + path;
    for (const auto& [name, value] : sanitizer_options()) {
        set_env += " \"" + name + "=" + value + "\"";
    }
    std::ostringstream config;
    // Without PAM, sshd checks passwords against the shadow file itself, which is why replacing
    // that file is enough. internal-sftp runs inside sshd, so no separate sftp-server program has
    // to be found.
    config << "Port " << server->port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << (dir / "host_ed25519").string() << "\n"
           << "HostKey " << (dir / "host_ecdsa").string() << "\n"
           << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
           << "PidFile none\n"
           << "StrictModes no\n"
           << "UsePAM no\n"
           << "Subsystem sftp internal-sftp\n"
           << "SetEnv " << set_env << "\n"
           << "LogLevel VERBOSE\n";
    std::vector<std::string> argv;
    if (root) {
        server->user_ = "postgres";
        server->password_ = random_password();
        write_text(dir / "shadow", shadow_with_password(server->user_, *server->password_), 0600);
        config << "PasswordAuthentication yes\n"
               << "KbdInteractiveAuthentication no\n"
               << "PermitRootLogin no\n"
               << "AllowUsers " << server->user_ << "\n";
        write_text(dir / "sshd_config", config.str(), 0644);
        // The remote host's own file system: a tmpfs that only this namespace sees,
        // over a directory that stays empty for everyone else.
        fs::create_directory(server->remote_root());
        // In the script $1 is the shadow copy, $2 the configuration and $3 the remote root; the
        // "sh" after the script is $0. Private propagation keeps the mounts from spreading out of
        // the namespace. /run is mounted before /run/sshd is made, or the tmpfs would hide that
        // directory. `exec` at the end matters: the spawned process id becomes sshd's own, which
        // `stop` and `on_remote` rely on. -e sends the log to standard error, and so to sshd.log.
        argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && mount --bind \"$1\" /etc/shadow "
                "&& mount -t tmpfs -o mode=1777 tmpfs \"$3\" && exec " + std::string(k_sshd) + " -D -e -f \"$2\"",
                "sh", (dir / "shadow").string(), (dir / "sshd_config").string(), server->remote_root().string()};
    } else {
        server->user_ = current_user();
        config << "PasswordAuthentication no\n";
        write_text(dir / "sshd_config", config.str(), 0644);
        argv = {k_sshd, "-D", "-e", "-f", (dir / "sshd_config").string()};
    }
    server->pid_ = spawn(argv, dir / "sshd.log");

    bool ended = false;
    const bool listening = wait_until(
        [&] {
            // Checked before the port, so an sshd that dies at once is reported with its log
            // instead of after the full 20 s.
            ended = ::waitpid(server->pid_, nullptr, WNOHANG) == server->pid_;
            return ended || accepts(server->port_);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    if (ended) {
        // `waitpid` has already reaped the process and its id may be used again, so the destructor
        // must not signal it.
        server->pid_ = -1;
        return std::unexpected("sshd did not start: " + server->log_text());
    }
    if (!listening) {
        return std::unexpected("sshd did not listen in time: " + server->log_text());
    }
    return server;
}

SshServer::~SshServer() { stop(pid_); }

CommandResult SshServer::on_remote(const std::vector<std::string>& argv, bool as_postgres) const {
    // Joining the namespace needs root, so nsenter comes first and runuser changes the user only
    // once inside.
    std::vector<std::string> full{"nsenter", "-t", std::to_string(pid_), "-m", "--"};
    if (as_postgres) {
        full.insert(full.end(), {"runuser", "-u", "postgres", "--"});
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full, {}, fs::path("/"));
}

std::string SshServer::remote_text(const std::string& script, const std::vector<std::string>& args) const {
    // The second "sh" fills $0, so that `args` begin at $1.
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = on_remote(argv);
    if (!r.ok()) {
        throw std::runtime_error("on the remote host: " + script + ": " + r.err);
    }
    return r.out;
}

std::string SshServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string SshServer::known_hosts_line(std::string_view type) const {
    return known_hosts_line_of(dir_ / ("host_" + std::string(type) + ".pub"));
}

std::string SshServer::foreign_known_hosts_line(std::string_view type) const {
    return known_hosts_line_of(dir_ / ("foreign_" + std::string(type) + ".pub"));
}

std::string SshServer::known_hosts_line_of(const fs::path& public_key) const {
    std::istringstream key(read_text(public_key));
    std::string kind;
    std::string blob;
    key >> kind >> blob;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + kind + " " + blob;
}

std::string SshServer::log_text() const { return read_text(dir_ / "sshd.log"); }

SshClientHome::SshClientHome() {
    fs::create_directories(dir_ / ".ssh");
    fs::permissions(dir_ / ".ssh", static_cast<fs::perms>(0700));
}

void SshClientHome::write_known_hosts(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    write_text(known_hosts(), text, 0600);
}

namespace {

// Whether a process listens on the Unix-domain socket: the file is made by bind(),
// before the agent calls listen(), and a connection until then is refused.
bool accepts_connections(const fs::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socket_path.string();
    // A path as long as the array is refused too, because the last byte must stay zero to end the
    // string.
    if (text.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("socket path too long: " + text);
    }
    text.copy(address.sun_path, text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// -D keeps ssh-agent in the foreground, so `pid_` is the agent itself and not a parent that has
// already exited. Keys are added only once the socket answers, with one ssh-add call for each to
// keep their order.
SshAgent::SshAgent(const std::vector<fs::path>& keys) {
    pid_ = spawn({"ssh-agent", "-D", "-a", socket().string()}, dir_ / "agent.log");
    if (!wait_until([&] { return accepts_connections(socket()); })) {
        throw std::runtime_error("ssh-agent did not start: " + read_text(dir_ / "agent.log"));
    }
    for (const auto& key : keys) {
        const auto added = run_command({"ssh-add", "-q", key.string()}, {{"SSH_AUTH_SOCK", socket().string()}});
        if (!added.ok()) {
            throw std::runtime_error("ssh-add failed: " + added.err);
        }
    }
}

SshAgent::~SshAgent() { stop(pid_); }

}  // namespace dorvane::testing
