// How to reach the NXD server: six command-line options with environment fallbacks.
//
// A plain value, copied whenever a task or a second connection needs its own copy.
// `password` may be replaced by the password typed at the prompt. It is never
// written into a log line or an error message.
#pragma once

#include <optional>
#include <string>

namespace dorvane::client {

struct ConnectionOptions {
    std::optional<std::string> host;      // -h, --host (DORVANE_HOST); "/..." is a socket directory
    std::optional<std::string> user;      // -u, --user (DORVANE_USER)
    std::optional<std::string> port;      // -p, --port (DORVANE_PORT), one port or several separated by commas
    std::optional<std::string> db_name;   // --db-name (DORVANE_DBNAME)
    std::optional<std::string> password;  // -W, --password (DORVANE_PASSWORD)
    bool no_password = false;             // -w, --no-password: never prompt
};

}  // namespace dorvane::client
