/*
 * Checks tcp_connect against real loopback sockets: one connection that succeeds, and two that
 * must fail with a reason starting with the host and port. Port supplies the numbers, with or
 * without a listener, and target wraps them in a connection text that carries a password, so the
 * test can also see that the password stays out of the error.
 */
#include "subcommands/restore/tcp_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "errors/chain.hpp"

namespace dorvane::subcommands::restore::remote_restore {
namespace {

// A loopback port with a listener (`listening`) or with none.
struct Port {
    int fd = -1;
    std::uint16_t number = 0;

    explicit Port(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one at bind; getsockname then reads back
        // which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        number = ntohs(addr.sin_port);
        if (listening) {
            (void)::listen(fd, 4);
        }
    }
    ~Port() { ::close(fd); }
};

ConnectionText target(const std::string& host, std::uint16_t port) {
    auto parsed = ConnectionText::parse("u:secret@" + host + ":" + std::to_string(port));
    return *parsed;
}

TEST(TcpConnectionTest, ConnectsOrNamesTheAddressThatFailed) {
    const Port open(true);
    auto fd = tcp_connect(target("127.0.0.1", open.number), {});
    ASSERT_TRUE(fd.has_value()) << errors::chain_text(fd.error());
    ::close(*fd);

    // Stays bound without listening, so connecting is refused and the number remains reserved
    // while the test runs.
    const Port closed(false);
    struct Case {
        std::string host;
        std::uint16_t port;
    };
    // The .invalid domain is reserved and does not resolve, which covers failure at name lookup.
    for (const Case& c : {Case{"127.0.0.1", closed.number}, Case{"no-such-host.invalid", 22}}) {
        SCOPED_TRACE(c.host);
        const auto failed = tcp_connect(target(c.host, c.port), {});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), ErrorKind::ConnectionError);
        const std::string reason = failed.error().arg("reason");
        EXPECT_TRUE(reason.starts_with(c.host + ":" + std::to_string(c.port) + ": ")) << reason;
        EXPECT_EQ(reason.find("secret"), std::string::npos) << reason;
    }
}

}  // namespace
}  // namespace dorvane::subcommands::restore::remote_restore
