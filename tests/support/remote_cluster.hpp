// A server started on the remote side of a test SSH server (tests/support/ssh_server.*):
// on a data directory that a remote restore wrote into the file system only the
// server's mount namespace sees, run there as `postgres`, and reached over TCP on
// 127.0.0.1 (the network is shared).
//
// `RemoteCluster::start` removes the source's pid file, turns archiving off, gives
// the server a port of its own and no Unix socket, starts it with `path` as its whole
// PATH (so a restore command finds its program only by an absolute path, unless
// `path` holds it) and waits until its recovery has ended. The server is stopped
// (immediate shutdown) when the object is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/ssh_server.hpp"

namespace dorvane::testing {

class RemoteCluster {
public:
    [[nodiscard]] static RemoteCluster start(const SshServer& host, std::filesystem::path data,
                                             std::string path = "/usr/bin:/bin");
    RemoteCluster(RemoteCluster&& other) noexcept;
    RemoteCluster& operator=(RemoteCluster&&) = delete;
    ~RemoteCluster();

    // psql -A -t as `nxd` on `nxd`; the output without its final line break. Throws on
    // failure.
    [[nodiscard]] std::string psql(std::string_view sql) const;
    // The server's log (kept beside the data directory on the remote side).
    [[nodiscard]] std::string log_text() const;

private:
    RemoteCluster(const SshServer& host, std::filesystem::path data) : host_(&host), data_(std::move(data)) {}
    [[nodiscard]] std::filesystem::path log_file() const { return data_.parent_path() / "server.log"; }

    const SshServer* host_;
    std::filesystem::path data_;
    std::uint16_t port_ = 0;
};

}  // namespace dorvane::testing
