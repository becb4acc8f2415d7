#include "subcommands/restore/remote_restore.hpp"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::restore::remote_restore {

namespace fs = std::filesystem;
using ::errors::IoError;
using ::errors::Message;

namespace {

constexpr std::size_t k_chunk = 262144;
constexpr std::string_view k_incremental_suffix = "_incremental";
// Printed after each of our own remote commands, so that a command whose shell ends
// before it can report is told from one that succeeded.
constexpr std::string_view k_status_marker = "\n:dorvane-exit-status:";

std::string path_text(const fs::path& path) { return ::errors::path_text(path); }

Error ssh2_text(std::string text) {
    return Error(ErrorKind::Ssh2Error, Message::keyed("ssh_error", {{"text", std::move(text)}}));
}

Error ssh2_keyed(std::string key, tolmen::Args args) {
    return Error(ErrorKind::Ssh2Error, Message::keyed(std::move(key), std::move(args)));
}

Error file_error_text(std::string reason) {
    return Error(ErrorKind::FileError, Message::keyed("file_read_or_write_error", {{"reason", std::move(reason)}}));
}

Error file_error_io(const IoError& e) {
    return Error(ErrorKind::FileError, Message::keyed("file_read_or_write_error", {{"reason", e.text()}}),
                 ::errors::share(e));
}

Error connection_error(const std::string& address, const IoError& e) {
    return Error(ErrorKind::ConnectionError,
                 Message::keyed("connection_error", {{"reason", address + ": " + e.text()}}), ::errors::share(e));
}

Error destination_path_must_contain_folder(const fs::path& path) {
    return Error(ErrorKind::DestinationPathMustContainFolder,
                 Message::keyed("destination_path_must_contain_folder", {{"path", path_text(path)}}));
}

std::string_view sftp_status_text(unsigned long code) {
    static constexpr std::array<std::string_view, 22> k_texts = {
        "OK",           "end of file",       "no such file",        "permission denied", "failure",
        "bad message",  "no connection",     "connection lost",     "operation unsupported",
        "invalid handle", "no such path",    "file already exists", "write protected",   "no media",
        "no space on file system", "quota exceeded", "unknown principal", "lock conflict",
        "directory not empty", "not a directory", "invalid file name", "link loop"};
    return code < k_texts.size() ? k_texts[code] : std::string_view("unknown status");
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The name of the local user, from the user database.
std::string local_user_name() {
    std::array<char, 4096> buffer{};
    struct ::passwd entry {};
    struct ::passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return "unknown";
    }
    const std::string name = found->pw_name;
    return ::errors::path_text(fs::path(name)) == name ? name : "unknown";
}

fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::array<char, 4096> buffer{};
    struct ::passwd entry {};
    struct ::passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

// ---- known_hosts ----------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    const auto padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// A hashed host entry, "|1|<salt>|<HMAC-SHA1 of the name>", for the name.
bool hashed_host_matches(std::string_view pattern, std::string_view name) {
    pattern.remove_prefix(3);
    const std::size_t bar = pattern.find('|');
    if (bar == std::string_view::npos) {
        return false;
    }
    const auto salt = base64_decode(pattern.substr(0, bar));
    const auto hash = base64_decode(pattern.substr(bar + 1));
    if (!salt || !hash) {
        return false;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data(), &length) == nullptr) {
        return false;
    }
    return length == hash->size() && std::memcmp(digest.data(), hash->data(), length) == 0;
}

// Whether the host field of a known_hosts line names the host (as "[host]:port"
// for another port than 22). Wildcard patterns are not taken; a negated match wins.
bool host_field_matches(std::string_view field, const std::string& name) {
    bool matched = false;
    std::size_t start = 0;
    while (start <= field.size()) {
        std::size_t comma = field.find(',', start);
        if (comma == std::string_view::npos) {
            comma = field.size();
        }
        std::string_view pattern = field.substr(start, comma - start);
        const bool negated = pattern.starts_with('!');
        if (negated) {
            pattern.remove_prefix(1);
        }
        const bool hit = pattern.starts_with("|1|") ? hashed_host_matches(pattern, name)
                                                    : lowercase(std::string(pattern)) == name;
        if (hit && negated) {
            return false;
        }
        matched = matched || hit;
        start = comma + 1;
    }
    return matched;
}

// The lines of known_hosts that name the host, and the host-key methods their key
// types allow, best first.
struct KnownHost {
    std::vector<std::string> lines;
    std::string methods;
};

std::string known_host_name(const std::string& host, std::uint16_t port) {
    const std::string name = lowercase(host);
    return port == 22 ? name : fmt::format("[{}]:{}", name, port);
}

KnownHost known_host_lines(const std::string& text, const std::string& name) {
    KnownHost known;
    bool ed25519 = false;
    bool ecdsa256 = false;
    bool ecdsa384 = false;
    bool ecdsa521 = false;
    bool rsa = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hosts;
        std::string type;
        if (!(fields >> hosts >> type) || hosts.starts_with('#') || hosts.starts_with('@')) {
            continue;  // markers (@cert-authority, @revoked) are not taken
        }
        if (!host_field_matches(hosts, name)) {
            continue;
        }
        known.lines.push_back(line);
        ed25519 = ed25519 || type == "ssh-ed25519";
        ecdsa256 = ecdsa256 || type == "ecdsa-sha2-nistp256";
        ecdsa384 = ecdsa384 || type == "ecdsa-sha2-nistp384";
        ecdsa521 = ecdsa521 || type == "ecdsa-sha2-nistp521";
        rsa = rsa || type == "ssh-rsa";
    }
    std::vector<std::string_view> methods;
    if (ed25519) methods.push_back("ssh-ed25519");
    if (ecdsa256) methods.push_back("ecdsa-sha2-nistp256");
    if (ecdsa384) methods.push_back("ecdsa-sha2-nistp384");
    if (ecdsa521) methods.push_back("ecdsa-sha2-nistp521");
    if (rsa) {
        methods.push_back("rsa-sha2-512");
        methods.push_back("rsa-sha2-256");
        methods.push_back("ssh-rsa");
    }
    known.methods = fmt::format("{}", fmt::join(methods, ","));
    return known;
}

int knownhost_key_type(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

std::expected<std::string, Error> read_known_hosts(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(ssh2_keyed("known_hosts_unreadable",
                                          {{"path", path_text(path)}, {"reason", fd.error().text()}}));
    }
    std::string text;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(ssh2_keyed("known_hosts_unreadable",
                                              {{"path", path_text(path)}, {"reason", IoError(errno).text()}}));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// ---- TCP ------------------------------------------------------------------------

void set_keepalive(int fd, std::chrono::seconds interval) {
    const int on = 1;
    const int idle = static_cast<int>(interval.count());
    const int count = 4;
    // Data left unacknowledged this long means the host is gone.
    const unsigned int user_timeout = static_cast<unsigned int>(interval.count()) * 8 * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Connects to one address within the time limit; returns the blocking socket.
std::expected<int, IoError> connect_one(const struct ::addrinfo& address, std::chrono::milliseconds timeout) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            address.ai_protocol);
    if (fd < 0) {
        return std::unexpected(IoError(errno));
    }
    const auto fail = [fd](int code) {
        ::close(fd);
        return std::unexpected(IoError(code));
    };
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            return fail(errno);
        }
        struct ::pollfd wait {fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            return fail(errno);
        }
        if (ready == 0) {
            return fail(ETIMEDOUT);
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return fail(errno);
        }
        if (error != 0) {
            return fail(error);
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(errno);
    }
    return fd;
}

std::expected<int, Error> tcp_connect(const ConnectionText& target, const Timeouts& timeouts) {
    struct ::addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct ::addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    if (const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(connection_error(target.address, IoError::other(::gai_strerror(rc))));
    }
    std::unique_ptr<struct ::addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    IoError last = IoError::other("no address");
    for (const struct ::addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        auto fd = connect_one(*a, timeouts.connect);
        if (fd) {
            set_keepalive(*fd, timeouts.keepalive);
            return *fd;
        }
        last = fd.error();
    }
    return std::unexpected(connection_error(target.address, last));
}

}  // namespace

Error missing_local_file(const fs::path& path) {
    return Error(ErrorKind::MissingLocalFile, Message::keyed("missing_local_file", {{"path", path_text(path)}}));
}

Error remote_path_not_dir(const fs::path& path) {
    return Error(ErrorKind::RemotePathNotDir, Message::keyed("remote_path_not_dir", {{"path", path_text(path)}}));
}

Error remote_path_not_file(const fs::path& path) {
    return Error(ErrorKind::RemotePathNotFile, Message::keyed("remote_path_not_file", {{"path", path_text(path)}}));
}

Error remote_dorvane_error(const std::string& text) {
    return Error(ErrorKind::RemoteDorVaneError, Message::keyed("remote_dorvane_exec_error", {{"text", text}}));
}

std::expected<ConnectionText, Error> ConnectionText::parse(std::string_view text) {
    ConnectionText parsed;
    std::string_view host_part = text;
    if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
        const std::string_view user_part = text.substr(0, at);
        host_part = text.substr(at + 1);
        if (const std::size_t colon = user_part.find(':'); colon != std::string_view::npos) {
            parsed.user = std::string(user_part.substr(0, colon));
            parsed.password = std::string(user_part.substr(colon + 1));
        } else {
            parsed.user = std::string(user_part);
        }
    } else {
        parsed.user = local_user_name();
    }
    std::string_view host = host_part;
    if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
        parsed.address = std::string(host_part);
        const std::string_view port = host_part.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::unexpected(ssh2_keyed("ssh_bad_port", {{"address", std::string(host_part)}}));
        }
        parsed.port = static_cast<std::uint16_t>(value);
        host = host_part.substr(0, colon);
    } else {
        parsed.address = std::string(host_part) + ":22";
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    parsed.host = std::string(host);
    return parsed;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string apply_inc_command(const fs::path& remote_path) {
    return "dorvane apply-inc -i " + shell_quote(remote_path.native());
}

std::optional<std::string> major_minor(std::string_view version_line) {
    std::size_t end = version_line.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    version_line = version_line.substr(0, end + 1);
    const std::size_t blank = version_line.find_last_of(" \t\n");
    const std::string_view version = blank == std::string_view::npos ? version_line : version_line.substr(blank + 1);
    const std::size_t first = version.find('.');
    if (first == std::string_view::npos || first == 0) {
        return std::nullopt;
    }
    std::size_t second = version.find_first_not_of("0123456789", first + 1);
    if (second == std::string_view::npos) {
        second = version.size();
    }
    if (second == first + 1 ||
        version.substr(0, first).find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(version.substr(0, second));
}

// ---- the session ------------------------------------------------------------------

struct RemoteConnection::Session {
    int fd = -1;
    LIBSSH2_SESSION* ssh = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    Timeouts timeouts;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (ssh != nullptr) {
            // A host that no longer answers must not hold the end of the program.
            libssh2_session_set_timeout(ssh, 5000);
        }
        if (sftp != nullptr) {
            libssh2_sftp_shutdown(sftp);
        }
        if (ssh != nullptr) {
            libssh2_session_disconnect(ssh, "restore finished");
            libssh2_session_free(ssh);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // The library's last error: an SFTP status with its code, or a session error.
    [[nodiscard]] Error error(std::string_view what) const {
        char* message = nullptr;
        int length = 0;
        const int code = libssh2_session_last_error(ssh, &message, &length, 0);
        if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) {
            const unsigned long status = libssh2_sftp_last_error(sftp);
            return ssh2_text(fmt::format("[SFTP({})] {}: {}", status, sftp_status_text(status), what));
        }
        const std::string text = message != nullptr && length > 0 ? std::string(message, std::size_t(length)) : "";
        return ssh2_text(fmt::format("[Session({})] {}: {}", code, text, what));
    }

    // Whether the last failure was the SFTP status "no such file".
    [[nodiscard]] bool no_such_file() const {
        return libssh2_session_last_errno(ssh) == LIBSSH2_ERROR_SFTP_PROTOCOL &&
               libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE;
    }

    // lstat (or stat, links followed by the remote host).
    [[nodiscard]] int stat(const fs::path& path, bool follow, LIBSSH2_SFTP_ATTRIBUTES& attrs) const {
        const std::string& p = path.native();
        return libssh2_sftp_stat_ex(sftp, p.c_str(), static_cast<unsigned>(p.size()),
                                    follow ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &attrs);
    }

    // Waits until the socket is ready in the directions the library waits for.
    void wait_socket(std::chrono::milliseconds limit) const {
        const int directions = libssh2_session_block_directions(ssh);
        struct ::pollfd wait {fd, 0, 0};
        if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0) {
            wait.events |= POLLIN;
        }
        if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) {
            wait.events |= POLLOUT;
        }
        (void)::poll(&wait, 1, static_cast<int>(limit.count()));
    }
};

namespace {

using Session = RemoteConnection::Session;

struct LibraryInit {
    int rc = libssh2_init(0);
};

bool library_ready() {
    static const LibraryInit init;
    return init.rc == 0;
}

std::expected<void, Error> check_host_key(Session& session, const ConnectionText& target, const fs::path& file,
                                          const KnownHost& known) {
    std::size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session.ssh, &length, &type);
    if (key == nullptr) {
        return std::unexpected(session.error("host key"));
    }
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, decltype(&libssh2_knownhost_free)> hosts(
        libssh2_knownhost_init(session.ssh), &libssh2_knownhost_free);
    if (!hosts) {
        return std::unexpected(session.error("known hosts"));
    }
    for (const std::string& line : known.lines) {
        // A line the library cannot read does not name this host for it.
        (void)libssh2_knownhost_readline(hosts.get(), line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
    struct libssh2_knownhost* found = nullptr;
    const int check = libssh2_knownhost_checkp(
        hosts.get(), target.host.c_str(), target.port, key, length,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | knownhost_key_type(type), &found);
    const tolmen::Args args{{"host", known_host_name(target.host, target.port)}, {"path", path_text(file)}};
    switch (check) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: return std::unexpected(ssh2_keyed("host_key_changed", args));
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: return std::unexpected(ssh2_keyed("host_key_unknown", args));
        default: return std::unexpected(session.error("known hosts check"));
    }
}

std::expected<void, Error> authenticate_with_agent(Session& session, const std::string& user) {
    std::unique_ptr<LIBSSH2_AGENT, void (*)(LIBSSH2_AGENT*)> agent(libssh2_agent_init(session.ssh),
                                                                   [](LIBSSH2_AGENT* a) {
                                                                       libssh2_agent_disconnect(a);
                                                                       libssh2_agent_free(a);
                                                                   });
    if (!agent) {
        return std::unexpected(session.error("SSH agent"));
    }
    if (libssh2_agent_connect(agent.get()) != 0) {
        return std::unexpected(session.error("SSH agent (SSH_AUTH_SOCK)"));
    }
    if (libssh2_agent_list_identities(agent.get()) != 0) {
        return std::unexpected(session.error("SSH agent identities"));
    }
    int tried = 0;
    struct libssh2_agent_publickey* previous = nullptr;
    for (;;) {
        struct libssh2_agent_publickey* identity = nullptr;
        const int rc = libssh2_agent_get_identity(agent.get(), &identity, previous);
        if (rc == 1) {
            break;
        }
        if (rc < 0) {
            return std::unexpected(session.error("SSH agent identities"));
        }
        ++tried;
        if (libssh2_agent_userauth(agent.get(), user.c_str(), identity) == 0) {
            return {};
        }
        previous = identity;
    }
    if (tried == 0) {
        return std::unexpected(ssh2_keyed("ssh_agent_no_identities", {}));
    }
    return std::unexpected(
        ssh2_keyed("ssh_agent_identities_refused", {{"user", user}, {"count", std::to_string(tried)}}));
}

std::expected<void, Error> authenticate(Session& session, const ConnectionText& target) {
    if (target.password) {
        if (libssh2_userauth_password_ex(session.ssh, target.user.c_str(),
                                         static_cast<unsigned>(target.user.size()), target.password->c_str(),
                                         static_cast<unsigned>(target.password->size()), nullptr) != 0) {
            return std::unexpected(session.error(fmt::format("password authentication of user \"{}\"", target.user)));
        }
        return {};
    }
    return authenticate_with_agent(session, target.user);
}

int read_stream(LIBSSH2_CHANNEL* channel, int stream, std::string& out) {
    std::array<char, 32768> buffer{};
    const ssize_t n = libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size());
    if (n > 0) {
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return static_cast<int>(n);
}

std::string utf8_text(const std::string& bytes) { return ::errors::path_text(fs::path(bytes)); }

}  // namespace

namespace {

template <class T>
std::expected<T, ::errors::CausePtr> shared(std::expected<T, Error> result) {
    if (!result) {
        return std::unexpected(::errors::share(std::move(result).error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The file layer's view of the link: the same operations, their errors shared as causes.
class LinkTarget final : public files::RemoteTarget {
public:
    explicit LinkTarget(RemoteConnection& link) : link_(link) {}
    std::expected<std::uint64_t, ::errors::CausePtr> send(const fs::path& local, const fs::path& remote,
                                                        std::uint32_t mode, bool create_parent) override {
        return shared(link_.send(local, remote, mode, create_parent));
    }
    std::expected<void, ::errors::CausePtr> create_path(const fs::path& remote, std::uint32_t mode) override {
        return shared(link_.create_path(remote, mode));
    }
    std::expected<bool, ::errors::CausePtr> check_dir(const fs::path& remote) override {
        return shared(link_.check_dir(remote));
    }
    std::expected<bool, ::errors::CausePtr> check_dir_empty(const fs::path& remote) override {
        return shared(link_.check_dir_empty(remote));
    }
    std::expected<void, ::errors::CausePtr> symlink_force(const fs::path& target, const fs::path& link) override {
        return shared(link_.symlink_force(target, link));
    }
    std::expected<void, ::errors::CausePtr> apply_incremental_file(const fs::path& remote) override {
        return shared(link_.apply_incremental_file(remote));
    }
    std::expected<void, ::errors::CausePtr> remove_tree(const fs::path& remote, bool keep_top) override {
        return shared(link_.remove_tree(remote, keep_top));
    }

private:
    RemoteConnection& link_;
};

}  // namespace

RemoteConnection::RemoteConnection(std::unique_ptr<Session> session)
    : session_(std::move(session)), target_(std::make_unique<LinkTarget>(*this)) {}

RemoteConnection::~RemoteConnection() = default;

std::expected<std::unique_ptr<RemoteConnection>, Error> RemoteConnection::new_(std::string_view text,
                                                                             const Timeouts& timeouts) {
    const ConnectionText target = TRY(ConnectionText::parse(text));
    if (!library_ready()) {
        return std::unexpected(ssh2_text("[Session(-1)] libssh2_init failed"));
    }
    // The known hosts are read first: a host that cannot be checked is not contacted.
    const fs::path known_hosts_file = home_directory() / ".ssh" / "known_hosts";
    const std::string known_hosts_text = TRY(read_known_hosts(known_hosts_file));
    const KnownHost known = known_host_lines(known_hosts_text, known_host_name(target.host, target.port));

    auto session = std::make_unique<Session>();
    session->timeouts = timeouts;
    session->fd = TRY(tcp_connect(target, timeouts));
    session->ssh = libssh2_session_init();
    if (session->ssh == nullptr) {
        return std::unexpected(ssh2_text("[Session(-6)] could not make an SSH session"));
    }
    libssh2_session_set_blocking(session->ssh, 1);
    libssh2_session_set_timeout(session->ssh, static_cast<long>(timeouts.handshake.count()));
    // Offer only the key types known_hosts holds for this host, so that a good host is
    // not refused for showing a key of another type.
    if (!known.methods.empty()) {
        (void)libssh2_session_method_pref(session->ssh, LIBSSH2_METHOD_HOSTKEY, known.methods.c_str());
    }
    if (libssh2_session_handshake(session->ssh, session->fd) != 0) {
        return std::unexpected(session->error(fmt::format("handshake with {}", target.address)));
    }
    TRY(check_host_key(*session, target, known_hosts_file, known));
    TRY(authenticate(*session, target));
    session->sftp = libssh2_sftp_init(session->ssh);
    if (session->sftp == nullptr) {
        return std::unexpected(session->error("SFTP start"));
    }
    // Keep-alives are sent only while a remote command runs: with them configured the
    // library ends a blocking call (a long fsync, say) when the next one falls due.
    libssh2_session_set_timeout(session->ssh, static_cast<long>(timeouts.operation.count()));
    return std::unique_ptr<RemoteConnection>(new RemoteConnection(std::move(session)));
}

std::expected<ExecResult, Error> RemoteConnection::exec(const std::string& command) {
    const std::lock_guard guard(lock_);
    Session& s = *session_;
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(s.ssh);
    if (channel == nullptr) {
        return std::unexpected(s.error("open a channel"));
    }
    std::unique_ptr<LIBSSH2_CHANNEL, decltype(&libssh2_channel_free)> owned(channel, &libssh2_channel_free);
    if (libssh2_channel_exec(channel, command.c_str()) != 0) {
        return std::unexpected(s.error("start a remote command"));
    }

    // Both streams are drained in turn without blocking, so a command that fills one
    // of them while the other is quiet never waits on us.
    ExecResult result;
    libssh2_session_set_blocking(s.ssh, 0);
    libssh2_keepalive_config(s.ssh, 1, static_cast<unsigned>(s.timeouts.keepalive.count()));
    std::optional<Error> failed;
    for (;;) {
        const int out = read_stream(channel, 0, result.out);
        const int err = read_stream(channel, SSH_EXTENDED_DATA_STDERR, result.err);
        if ((out < 0 && out != LIBSSH2_ERROR_EAGAIN) || (err < 0 && err != LIBSSH2_ERROR_EAGAIN)) {
            failed = file_error_text(s.error("read the output of a remote command").arg("text"));
            break;
        }
        if (out == 0 && err == 0) {
            break;
        }
        if (out > 0 || err > 0) {
            continue;
        }
        int next = 0;
        (void)libssh2_keepalive_send(s.ssh, &next);
        s.wait_socket(std::chrono::milliseconds(std::max(1, next) * 1000));
    }
    libssh2_keepalive_config(s.ssh, 1, 0);
    libssh2_session_set_blocking(s.ssh, 1);
    if (failed) {
        return std::unexpected(std::move(*failed));
    }

    if (libssh2_channel_wait_eof(channel) != 0 || libssh2_channel_close(channel) != 0 ||
        libssh2_channel_wait_closed(channel) != 0) {
        return std::unexpected(s.error("end a remote command"));
    }
    char* signal = nullptr;
    std::size_t signal_length = 0;
    if (libssh2_channel_get_exit_signal(channel, &signal, &signal_length, nullptr, nullptr, nullptr, nullptr) == 0 &&
        signal != nullptr) {
        const std::string name(signal, signal_length);
        libssh2_free(s.ssh, signal);
        return std::unexpected(ssh2_keyed("remote_command_signal", {{"signal", name}}));
    }
    result.exit_status = libssh2_channel_get_exit_status(channel);
    result.out = utf8_text(result.out);
    result.err = utf8_text(result.err);
    return result;
}

std::expected<ExecResult, Error> RemoteConnection::exec_checked(const std::string& command) {
    // The command runs as a group of its own, so the status line follows whatever it is.
    const std::string reported = "{ " + command + "\n}; printf '\\n:dorvane-exit-status:%d\\n' \"$?\"";
    ExecResult result = TRY(exec(reported));
    const std::size_t marker = result.out.rfind(k_status_marker);
    int status = 0;
    const char* begin = marker == std::string::npos ? nullptr : result.out.data() + marker + k_status_marker.size();
    const char* end = result.out.data() + result.out.size();
    if (begin == nullptr || std::from_chars(begin, end, status).ec != std::errc()) {
        return std::unexpected(ssh2_keyed("remote_command_no_status", {}));
    }
    result.out.resize(marker);
    result.exit_status = status;
    return result;
}

std::expected<bool, Error> RemoteConnection::check_kind(const fs::path& path, bool directory) {
    const std::lock_guard guard(lock_);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (session_->stat(path, false, attrs) != 0) {
        if (session_->no_such_file()) {
            return false;
        }
        return std::unexpected(session_->error(fmt::format("lstat \"{}\"", path_text(path))));
    }
    // The remote host resolves a link: a relative target against the link's own
    // directory, and a loop ends with an error.
    if (LIBSSH2_SFTP_S_ISLNK(attrs.permissions) && session_->stat(path, true, attrs) != 0) {
        return std::unexpected(session_->error(fmt::format("stat \"{}\"", path_text(path))));
    }
    if (directory ? LIBSSH2_SFTP_S_ISDIR(attrs.permissions) : LIBSSH2_SFTP_S_ISREG(attrs.permissions)) {
        return true;
    }
    return std::unexpected(directory ? remote_path_not_dir(path) : remote_path_not_file(path));
}

std::expected<bool, Error> RemoteConnection::check_dir(const fs::path& path) { return check_kind(path, true); }

std::expected<bool, Error> RemoteConnection::check_file(const fs::path& path) { return check_kind(path, false); }

std::expected<bool, Error> RemoteConnection::check_dir_empty(const fs::path& path) {
    const std::lock_guard guard(lock_);
    return TRY(list_dir(path)).empty();
}

std::expected<std::vector<RemoteConnection::DirEntry>, Error> RemoteConnection::list_dir(const fs::path& path) {
    const std::lock_guard guard(lock_);
    const std::string& p = path.native();
    LIBSSH2_SFTP_HANDLE* dir =
        libssh2_sftp_open_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (dir == nullptr) {
        return std::unexpected(session_->error(fmt::format("list \"{}\"", path_text(path))));
    }
    std::vector<DirEntry> entries;
    std::array<char, 4096> name{};
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        const int n = libssh2_sftp_readdir(dir, name.data(), name.size(), &attrs);
        if (n < 0) {
            Error e = session_->error(fmt::format("list \"{}\"", path_text(path)));
            libssh2_sftp_closedir(dir);
            return std::unexpected(std::move(e));
        }
        if (n == 0) {
            break;
        }
        std::string entry(name.data(), static_cast<std::size_t>(n));
        if (entry != "." && entry != "..") {
            const bool is_dir = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
                                LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
            entries.push_back(DirEntry{std::move(entry), is_dir});
        }
    }
    libssh2_sftp_closedir(dir);
    return entries;
}

std::expected<void, Error> RemoteConnection::create_path(const fs::path& path, std::uint32_t mode) {
    const std::lock_guard guard(lock_);
    std::vector<fs::path> missing;
    for (fs::path current = path; !current.empty();) {
        if (TRY(check_dir(current))) {
            break;
        }
        missing.push_back(current);
        fs::path parent = current.parent_path();
        if (parent == current) {
            break;
        }
        current = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string& p = it->native();
        if (libssh2_sftp_mkdir_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size()), static_cast<long>(mode)) !=
            0) {
            return std::unexpected(session_->error(fmt::format("mkdir \"{}\"", path_text(*it))));
        }
    }
    return {};
}

std::expected<std::uint64_t, Error> RemoteConnection::send(const fs::path& local, const fs::path& remote,
                                                           std::uint32_t mode, bool create_parent) {
    const std::lock_guard guard(lock_);
    const auto st = sys::stat(local);
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(missing_local_file(local));
    }
    auto fd = sys::open(local, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(file_error_io(fd.error()));
    }
    if (create_parent) {
        const fs::path parent = remote.parent_path();
        if (parent.empty() || parent == remote) {
            return std::unexpected(destination_path_must_contain_folder(remote));
        }
        TRY(create_path(parent, 0700));
    }
    const std::string& p = remote.native();
    LIBSSH2_SFTP_HANDLE* handle =
        libssh2_sftp_open_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size()),
                             LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, static_cast<long>(mode),
                             LIBSSH2_SFTP_OPENFILE);
    if (handle == nullptr) {
        return std::unexpected(session_->error(fmt::format("open \"{}\" for writing", path_text(remote))));
    }
    // A failed send leaves no partial file behind where the host lets us remove it.
    const auto abandon = [&](Error e) {
        libssh2_sftp_close_handle(handle);
        (void)libssh2_sftp_unlink_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size()));
        return std::unexpected(std::move(e));
    };
    std::vector<char> buffer(k_chunk);
    std::uint64_t sent = 0;
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return abandon(file_error_io(IoError(errno, local)));
        }
        if (n == 0) {
            break;
        }
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = libssh2_sftp_write(handle, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                return abandon(file_error_text(
                    session_->error(fmt::format("write \"{}\"", path_text(remote))).arg("text")));
            }
            done += static_cast<std::size_t>(w);
        }
        sent += static_cast<std::uint64_t>(n);
    }
    if (libssh2_sftp_fsync(handle) != 0) {
        return abandon(session_->error(fmt::format("fsync \"{}\"", path_text(remote))));
    }
    if (libssh2_sftp_close_handle(handle) != 0) {
        Error e = session_->error(fmt::format("close \"{}\"", path_text(remote)));
        (void)libssh2_sftp_unlink_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size()));
        return std::unexpected(std::move(e));
    }
    return sent;
}

std::expected<std::uint64_t, Error> RemoteConnection::recv(const fs::path& remote, const fs::path& local) {
    const std::lock_guard guard(lock_);
    const std::string& p = remote.native();
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size()),
                                                       LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (handle == nullptr) {
        return std::unexpected(session_->error(fmt::format("open \"{}\" for reading", path_text(remote))));
    }
    std::unique_ptr<LIBSSH2_SFTP_HANDLE, decltype(&libssh2_sftp_close_handle)> owned(handle,
                                                                                   &libssh2_sftp_close_handle);
    auto fd = sys::open(local, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd) {
        return std::unexpected(file_error_io(fd.error()));
    }
    std::vector<char> buffer(k_chunk);
    std::uint64_t received = 0;
    for (;;) {
        const ssize_t n = libssh2_sftp_read(handle, buffer.data(), buffer.size());
        if (n < 0) {
            return std::unexpected(
                file_error_text(session_->error(fmt::format("read \"{}\"", path_text(remote))).arg("text")));
        }
        if (n == 0) {
            break;
        }
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = ::write(fd->get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                return std::unexpected(file_error_io(IoError(errno, local)));
            }
            done += static_cast<std::size_t>(w);
        }
        received += static_cast<std::uint64_t>(n);
    }
    if (auto closed = sys::close(std::move(*fd), local); !closed) {
        return std::unexpected(file_error_io(closed.error()));
    }
    return received;
}

std::expected<void, Error> RemoteConnection::apply_incremental_file(const fs::path& path) {
    if (!path.native().ends_with(k_incremental_suffix)) {
        return {};
    }
    const ExecResult result = TRY(exec_checked(apply_inc_command(path)));
    if (result.exit_status != 0 || !result.err.empty()) {
        return std::unexpected(remote_dorvane_error(result.err));
    }
    return {};
}

std::expected<void, Error> RemoteConnection::remove_dir_all(const fs::path& path) {
    const std::lock_guard guard(lock_);
    const std::string& p = path.native();
    const std::vector<DirEntry> entries = TRY(list_dir(path));
    for (const DirEntry& entry : entries) {
        const fs::path child = path / entry.name;
        if (entry.is_dir) {
            TRY(remove_dir_all(child));
            continue;
        }
        const std::string& c = child.native();
        if (libssh2_sftp_unlink_ex(session_->sftp, c.c_str(), static_cast<unsigned>(c.size())) != 0) {
            return std::unexpected(session_->error(fmt::format("remove \"{}\"", path_text(child))));
        }
    }
    if (libssh2_sftp_rmdir_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size())) != 0) {
        return std::unexpected(session_->error(fmt::format("rmdir \"{}\"", path_text(path))));
    }
    return {};
}

std::expected<void, Error> RemoteConnection::remove_file(const fs::path& path) {
    const std::lock_guard guard(lock_);
    const std::string& p = path.native();
    if (libssh2_sftp_unlink_ex(session_->sftp, p.c_str(), static_cast<unsigned>(p.size())) != 0 &&
        !session_->no_such_file()) {
        return std::unexpected(session_->error(fmt::format("remove \"{}\"", path_text(path))));
    }
    return {};
}

std::expected<void, Error> RemoteConnection::symlink_force(const fs::path& target, const fs::path& link) {
    const std::lock_guard guard(lock_);
    const std::string& l = link.native();
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (session_->stat(link, false, attrs) == 0) {
        if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) {
            TRY(remove_dir_all(link));
        } else if (libssh2_sftp_unlink_ex(session_->sftp, l.c_str(), static_cast<unsigned>(l.size())) != 0) {
            return std::unexpected(session_->error(fmt::format("remove \"{}\"", path_text(link))));
        }
    } else if (!session_->no_such_file()) {
        return std::unexpected(session_->error(fmt::format("lstat \"{}\"", path_text(link))));
    }
    // The link is made by the remote host's `ln`: the SFTP symlink request of the
    // library fails against OpenSSH's server (which also takes its two paths in the
    // opposite order of the protocol draft).
    const ExecResult made = TRY(exec_checked("ln -s -- " + shell_quote(target.native()) + " " + shell_quote(l)));
    if (made.exit_status != 0) {
        return std::unexpected(ssh2_text(fmt::format("symlink \"{}\" -> \"{}\": {}", path_text(link),
                                                     path_text(target), made.err)));
    }
    return {};
}

std::expected<void, Error> RemoteConnection::remove_tree(const fs::path& path, bool keep_top) {
    if (!keep_top) {
        return remove_dir_all(path);
    }
    const std::lock_guard guard(lock_);
    for (const DirEntry& entry : TRY(list_dir(path))) {
        TRY(entry.is_dir ? remove_dir_all(path / entry.name) : remove_file(path / entry.name));
    }
    return {};
}

}  // namespace dorvane::subcommands::restore::remote_restore
