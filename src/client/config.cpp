#include "client/config.hpp"

#include <fmt/format.h>

namespace dorvane::client::config {

std::vector<std::pair<std::string, std::string>> Config::libpq_parameters() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string host_list;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        host_list += (i == 0 ? "" : ",") + hosts[i];
    }
    out.emplace_back("host", host_list);
    out.emplace_back("port", ports.empty() ? std::string("5432") : fmt::format("{}", fmt::join(ports, ",")));
    out.emplace_back("user", user);
    // Without a database name the server takes the user's; saying so explicitly keeps
    // libpq from reading another one from its environment.
    if (db_name.has_value()) {
        out.emplace_back("dbname", *db_name);
    } else if (!user.empty()) {
        out.emplace_back("dbname", user);
    }
    if (password.has_value()) {
        out.emplace_back("password", *password);
    }
    // Plain connections only.
    out.emplace_back("sslmode", "disable");
    out.emplace_back("gssencmode", "disable");
    out.emplace_back("client_encoding", "UTF8");
    out.emplace_back("application_name", "dorvane");
    // A peer that is gone (a host down, a network cut) is noticed within about a
    // minute instead of never: probes on an idle connection, and a limit on data we
    // sent that is never acknowledged. A server that is slow but alive answers both.
    out.emplace_back("keepalives", "1");
    out.emplace_back("keepalives_idle", "30");
    out.emplace_back("keepalives_interval", "10");
    out.emplace_back("keepalives_count", "3");
    out.emplace_back("tcp_user_timeout", "60000");
    if (timeout_seconds.has_value()) {
        out.emplace_back("connect_timeout", std::to_string(*timeout_seconds));
        out.emplace_back("options", fmt::format("-c statement_timeout={}s", *timeout_seconds));
    }
    if (replication != ReplicationParameter::False) {
        out.emplace_back("replication", pglink::config::as_str(replication));
    }
    return out;
}

}  // namespace dorvane::client::config
