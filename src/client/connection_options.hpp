// How to reach the NXD server: six command-line options with environment fallbacks.
//
// A plain value, copied whenever a task or a second connection needs its own copy.
// `password` may be replaced by the password typed at the prompt. It is never
// written into a log line or an error message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/config.hpp"

namespace dorvane::client {

struct ConnectionOptions {
    std::optional<std::string> host;      // -h, --host (DORVANE_HOST); "/..." is a socket directory
    std::optional<std::string> user;      // -u, --user (DORVANE_USER)
    std::optional<std::string> port;      // -p, --port (DORVANE_PORT), one port or several separated by commas
    std::optional<std::string> db_name;   // --db-name (DORVANE_DBNAME)
    std::optional<std::string> password;  // -W, --password (DORVANE_PASSWORD)
    bool no_password = false;             // -w, --no-password: never prompt
    // The password came with -W/--password: other local users could read it in the
    // process list until the program hid it, which its first use warns about.
    bool password_on_command_line = false;
    // Not an option of the command line: a bound the program sets on a connection of
    // its own that must never hang (connecting, and each statement), in seconds.
    std::optional<int> timeout_seconds = std::nullopt;

    // Whether a server was named (host, port, user or database name, given on the
    // command line or through its environment variable) rather than left to defaults.
    [[nodiscard]] bool names_a_server() const {
        return host.has_value() || port.has_value() || user.has_value() || db_name.has_value();
    }

    // The connection settings these options stand for. Never fails:
    //   - hosts: `host` split at every ",", each piece trimmed, empty pieces dropped;
    //     "localhost" when no host is given; a given empty text is the default
    //     socket directory;
    //   - user: `user`, or "nxd";
    //   - database: `db_name` when given (otherwise the server's default, the user);
    //   - ports: `port` as `parse_ports` reads it (the command line has refused a
    //     text that does not read); no port given: 5432;
    //   - password: `password` when given.
    // One port serves every host; otherwise there must be as many ports as hosts,
    // which the connect step checks.
    [[nodiscard]] config::Config to_config() const;
};

// A port text as typed: one port, or several separated by commas, each a whole
// number from 1 to 65535 with white space around it allowed. Anything else (an
// empty text or piece, a sign, a letter, a number out of range) is refused with a
// description of the fault, so that no default stands in for what was written.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, std::string> parse_ports(std::string_view text);

}  // namespace dorvane::client
