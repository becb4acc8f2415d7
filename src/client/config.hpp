// The connection settings handed to libpq.
//
// Built from `ConnectionOptions` (see `ConnectionOptions::to_config`). libpq takes
// them as keyword/value arrays, never as one conninfo text, so no value can add
// settings of its own and the password never passes through a formatted string.
// A list of hosts (and of ports) is tried host by host, in order, by libpq itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replication_client/replication_client.hpp"

namespace dorvane::client::config {

// The start-up parameter "replication": off for ordinary connections.
using ReplicationParameter = pglink::config::ReplicationParameter;

struct Config {
    // Host names, or socket directories for entries that begin with "/". One empty
    // entry stands for libpq's default socket directory.
    std::vector<std::string> hosts;
    std::string user;
    std::optional<std::string> db_name;
    // Empty: the default port 5432 for every host.
    std::vector<std::uint16_t> ports;
    std::optional<std::string> password;
    ReplicationParameter replication = ReplicationParameter::False;
    // A bound on connecting and on each statement, in seconds; none when absent.
    std::optional<int> timeout_seconds = std::nullopt;

    // Keyword/value pairs in the order libpq receives them. The password is among
    // them: never log or print the result.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> libpq_parameters() const;
};

}  // namespace dorvane::client::config
