/*
 * Opens an SSH session to a remote host, checks the host's key, logs in and starts SFTP, and gives
 * the session its helpers for error text, stat, waiting on the socket and noting changed
 * directories. `open_session` runs these steps in a fixed order, and a step that fails returns its
 * error and drops the half-built session, whose destructor releases what exists so far. Error
 * details are kept by the library inside the session, so they have to be read straight after the
 * call that failed.
 */
#include "subcommands/restore/ssh_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "subcommands/restore/known_hosts.hpp"
#include "subcommands/restore/tcp_connection.hpp"

namespace dorvane::subcommands::restore::remote_restore {

namespace fs = std::filesystem;

// The SFTP status code is the index into the table, so the order of the texts must not change: 2
// gives "no such file", 21 "link loop", and 22 or more "unknown status".
std::string_view sftp_status_text(unsigned long code) {
    static constexpr std::array<std::string_view, 22> k_texts = {
        "OK",           "end of file",       "no such file",        "permission denied", "failure",
        "bad message",  "no connection",     "connection lost",     "operation unsupported",
        "invalid handle", "no such path",    "file already exists", "write protected",   "no media",
        "no space on file system", "quota exceeded", "unknown principal", "lock conflict",
        "directory not empty", "not a directory", "invalid file name", "link loop"};
    return code < k_texts.size() ? k_texts[code] : std::string_view("unknown status");
}

// Also runs for a session that `open_session` gave up halfway, hence the test of each member. SFTP
// goes first because it lives inside the SSH session, and the socket last because the shutdown and
// the disconnect still send over it.
Session::~Session() {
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

// Needs a non-null `ssh`. A refused SFTP request is reported with the remote host's status, such
// as "[SFTP(3)] permission denied: " and then `what`; other failures carry the library's own code
// and text.
Error Session::error(std::string_view what) const {
    char* message = nullptr;
    int length = 0;
    // With the last argument 0 the text stays the library's property: it is copied below and must
    // not be freed.
    const int code = libssh2_session_last_error(ssh, &message, &length, 0);
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) {
        const unsigned long status = libssh2_sftp_last_error(sftp);
        return ssh2_text(fmt::format("[SFTP({})] {}: {}", status, sftp_status_text(status), what));
    }
    const std::string text = message != nullptr && length > 0 ? std::string(message, std::size_t(length)) : "";
    return ssh2_text(fmt::format("[Session({})] {}: {}", code, text, what));
}

// Ask only right after a failed SFTP call. The SFTP status counts only if the session's last error
// is an SFTP one; otherwise it may stem from an earlier request.
bool Session::no_such_file() const {
    return libssh2_session_last_errno(ssh) == LIBSSH2_ERROR_SFTP_PROTOCOL &&
           libssh2_sftp_last_error(sftp) == LIBSSH2_FX_NO_SUCH_FILE;
}

// Returns the library's result, 0 on success; without `follow` a link is described itself, not its
// target.
int Session::stat(const fs::path& path, bool follow, LIBSSH2_SFTP_ATTRIBUTES& attrs) const {
    const std::string& p = path.native();
    return libssh2_sftp_stat_ex(sftp, p.c_str(), static_cast<unsigned>(p.size()),
                                follow ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &attrs);
}

// Waits until the socket is ready in the direction the library is blocked on, or `limit` has
// passed. The result of the poll is dropped, so the caller cannot tell the two apart and has to
// try its call again.
void Session::wait_socket(std::chrono::milliseconds limit) const {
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

// Notes the directory that holds the entry: "/srv/data/a" adds "/srv/data". A bare relative name
// has no parent and adds nothing.
void Session::entry_changed(const fs::path& path) {
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        changed_dirs.insert(std::move(parent));
    }
}

namespace {

struct LibraryInit {
    int rc = libssh2_init(0);
};

// The static runs `libssh2_init` once; a failure is remembered and not tried again.
bool library_ready() {
    static const LibraryInit init;
    return init.rc == 0;
}

// The library numbers key types differently for a session and for known hosts, so the type must be
// translated before it goes into the check's mask.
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

// Needs a finished handshake, which supplies the key, and must succeed before `authenticate`, or a
// password could go to an unverified host.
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
    const tolmen::Args args{{"host", known_host_name(target.host, target.port)}, {"path", ::errors::path_text(file)}};
    // A revoked key is refused even where another line lists it as known.
    if (known.is_revoked(std::string_view(key, length))) {
        return std::unexpected(ssh2_keyed("host_key_revoked", args));
    }
    switch (check) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: return std::unexpected(ssh2_keyed("host_key_changed", args));
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: return std::unexpected(ssh2_keyed("host_key_unknown", args));
        // A check that itself failed counts as an error, never as a match.
        default: return std::unexpected(session.error("known hosts check"));
    }
}

// Offers the agent's keys in turn until one is accepted: if the second of three is, `tried` is 2
// and the third is not offered.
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
        // 1 marks the end of the list, 0 a key and a negative value an error.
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
    // Separates an agent without keys from one whose keys were all refused.
    if (tried == 0) {
        return std::unexpected(ssh2_keyed("ssh_agent_no_identities", {}));
    }
    return std::unexpected(
        ssh2_keyed("ssh_agent_identities_refused", {{"user", user}, {"count", std::to_string(tried)}}));
}

// A given password decides alone: when it is refused, the agent is not tried.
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

}  // namespace

std::expected<std::unique_ptr<Session>, Error> open_session(const ConnectionText& target, const Timeouts& timeouts) {
    if (!library_ready()) {
        return std::unexpected(ssh2_text("[Session(-1)] libssh2_init failed"));
    }
    // The known hosts are read first: a host that cannot be checked is not contacted.
    const fs::path known_hosts_file = user_known_hosts_file();
    const std::string known_hosts_text = TRY(read_known_hosts(known_hosts_file));
    const KnownHost known = known_host_lines(known_hosts_text, known_host_name(target.host, target.port));

    auto session = std::make_unique<Session>();
    session->timeouts = timeouts;
    session->fd = TRY(tcp_connect(target, timeouts));
    session->ssh = libssh2_session_init();
    if (session->ssh == nullptr) {
        // `Session::error` reads from the library's session, which does not exist here, so the
        // text is written out.
        return std::unexpected(ssh2_text("[Session(-6)] could not make an SSH session"));
    }
    libssh2_session_set_blocking(session->ssh, 1);
    // This limit holds for the handshake, the login and the SFTP start; the operation limit
    // replaces it at the end.
    libssh2_session_set_timeout(session->ssh, static_cast<long>(timeouts.handshake.count()));
    // Offer only the key types known_hosts holds for this host, so that a good host is
    // not refused for showing a key of another type.
    if (!known.methods.empty()) {
        (void)libssh2_session_method_pref(session->ssh, LIBSSH2_METHOD_HOSTKEY, known.methods.c_str());
    }
    // Key types are negotiated in here, so the preference above must already be set.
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
    return session;
}

}  // namespace dorvane::subcommands::restore::remote_restore
