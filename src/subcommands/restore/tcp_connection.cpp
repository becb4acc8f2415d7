/*
 * Resolves the host of a remote restore and tries its addresses in the order the lookup gives
 * them, until one accepts a connection. Each attempt runs on a non-blocking socket, so that a poll
 * can bound the wait, and hands back a blocking one. The socket that connects gets its keep-alive
 * settings before the caller takes it over; a failed attempt closes its own and leaves its error
 * for the next failure to replace.
 */
#include "subcommands/restore/tcp_connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace dorvane::subcommands::restore::remote_restore {

using ::errors::IoError;

namespace {

// The interval is both the quiet time before the first probe and the gap between probes. With 15
// seconds the user time-out is 15 * 8 * 1000 = 120000 ms. A refused option is ignored and the
// connection used without it.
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
    // The code is passed by value, so errno is read before close can overwrite it.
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
        // Writable only means that the attempt has ended; a refused connection wakes the poll too,
        // and SO_ERROR tells which it was.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return fail(errno);
        }
        if (error != 0) {
            return fail(error);
        }
    }
    // Only the non-blocking flag is cleared; the other status flags stay.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(errno);
    }
    return fd;
}

}  // namespace

std::expected<int, Error> tcp_connect(const ConnectionText& target, const Timeouts& timeouts) {
    struct ::addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct ::addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    // The lookup returns its own codes, hence the text from gai_strerror instead of errno.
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

}  // namespace dorvane::subcommands::restore::remote_restore
