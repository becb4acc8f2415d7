/*
 * Starts a restored server on the remote side of a test SSH host, lets tests query it over TCP,
 * and stops it on destruction. Control of the server and reading of its log go through the host,
 * while psql runs locally against the loopback port. The host is held by pointer and must outlive
 * the cluster.
 */
#include "support/poll.hpp"
#include "support/remote_cluster.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace dorvane::testing {

namespace fs = std::filesystem;

RemoteCluster RemoteCluster::start(const SshServer& host, fs::path data, std::string path) {
    // Made before the server starts, so that a throw further down runs the destructor, which tries
    // to stop whatever did start.
    RemoteCluster cluster(host, std::move(data));
    cluster.port_ = free_port();
    const fs::path& d = cluster.data_;
    // The restored configuration still names the source's socket directory and
    // archives into the source's archive; neither may stay.
    (void)host.remote_text(
        "rm -f \"$1/postmaster.pid\" && printf '%s\\n' \"port = $2\" \"unix_socket_directories = ''\" "
        "\"listen_addresses = '127.0.0.1'\" 'archive_mode = off' >> \"$1/postgresql.conf\"",
        {d.string(), std::to_string(cluster.port_)});
    // env -i empties the environment, leaving PATH as the only variable passed on; pg_ctl waits up
    // to 60 seconds.
    const auto started = host.on_remote({"env", "-i", "PATH=" + path, pg_bin("pg_ctl").string(), "-D", d.string(),
                                         "-l", cluster.log_file().string(), "-w", "-t", "60", "start"},
                                        true);
    if (!started.ok()) {
        throw std::runtime_error("remote server did not start: " + started.err + "\n" + cluster.log_text());
    }
    // A server can accept connections while it is still in recovery, so a successful start is not
    // enough. A failed query counts as not yet ready and is repeated.
    const bool recovered = wait_until([&] {
        const auto r = run_command({pg_bin("psql").string(), "-X", "-A", "-t", "-q", "-h", "127.0.0.1", "-p",
                                    std::to_string(cluster.port_), "-U", "nxd", "-d", "nxd", "-c",
                                    "select pg_is_in_recovery()"},
                                   {{"PGCONNECT_TIMEOUT", "10"}});
        return r.ok() && r.out.starts_with("f");
    });
    if (!recovered) {
        throw std::runtime_error("recovery did not end on the remote side:\n" + cluster.log_text());
    }
    return cluster;
}

RemoteCluster::RemoteCluster(RemoteCluster&& other) noexcept
    : host_(other.host_), data_(std::move(other.data_)), port_(other.port_) {
    // Leaves the moved-from object without a host, so its destructor does not stop the server that
    // now belongs to this one.
    other.host_ = nullptr;
}

RemoteCluster::~RemoteCluster() {
    if (host_ != nullptr) {
        (void)host_->on_remote({pg_bin("pg_ctl").string(), "-D", data_.string(), "-m", "immediate", "-w", "stop"},
                               true);
    }
}

std::string RemoteCluster::psql(std::string_view sql) const {
    // -X keeps a personal psqlrc from changing the output.
    const auto r = run_command({pg_bin("psql").string(), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                                "127.0.0.1", "-p", std::to_string(port_), "-U", "nxd", "-d", "nxd", "-c",
                                std::string(sql)},
                               {{"PGCONNECT_TIMEOUT", "10"}});
    if (!r.ok()) {
        throw std::runtime_error("psql on the remote server failed for: " + std::string(sql) + "\n" + r.err);
    }
    std::string out = r.out;
    // Strips every trailing line break, so "1\n" becomes "1".
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string RemoteCluster::log_text() const {
    // A failed read does not throw, which lets start put the log into its own error messages.
    const auto r = host_->on_remote({"cat", log_file().string()});
    return r.out;
}

}  // namespace dorvane::testing
