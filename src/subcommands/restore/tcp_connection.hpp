// The TCP connection under the SSH session of a remote restore: each address the name
// lookup gives is tried in turn, each within the connect time limit, and the socket
// that answers carries TCP keep-alives and a user time-out, so a host that goes away
// is found out at any time instead of being waited for without end.
#pragma once

#include <expected>

#include "subcommands/restore/remote_restore.hpp"

namespace dorvane::subcommands::restore::remote_restore {

// A connected, blocking socket (closed by the caller), or `ConnectionError` with the
// last address's failure (a name that does not resolve included).
[[nodiscard]] std::expected<int, Error> tcp_connect(const ConnectionText& target, const Timeouts& timeouts);

}  // namespace dorvane::subcommands::restore::remote_restore
