// Connection texts where a name belongs, and how such a text may be shown.
//
// `--db-name` takes a database name and `--host` host names or socket directories.
// A connection string given there ("dbname=nxd password=...", "postgresql://user:pw@db1/nxd")
// is refused rather than expanded: the host, port, user and password of a connection
// come from their own options, where every check of the program sees them, and a
// password never travels inside a name that messages show. The refusal shows the text
// with its password masked, found by libpq's own parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvane::client {

// Whether libpq, given `text` as a database name that may be expanded, would read it
// as a connection string (a "postgresql://" or "postgres://" address, a text with "=" in
// it), or whether it holds credentials all the same (see `holds_user_password`).
[[nodiscard]] bool is_connection_string(std::string_view text);

// Whether `text` reads as an address with credentials in it, whatever option it was
// given to: "://" in any letter case ("POSTGRESQL://user:pw@db1/nxd", which libpq
// would take for a plain name and a server would echo), or "user:password@...".
[[nodiscard]] bool holds_user_password(std::string_view text);

// Whether a `--host` text holds more than host names and socket directories: in one of
// its comma-separated pieces, an address with a scheme ("postgresql://..."), settings
// ("host=db1 password=..."), or a user before an "@" ("nxd:pw@db1"). A piece that
// begins with "/" is a socket directory and is taken as it is.
[[nodiscard]] bool is_host_with_settings(std::string_view text);

// `text` as it may be shown: a connection string as libpq's parser (PQconninfoParse)
// reads it (its scheme in any letter case), each setting as keyword='value' in libpq's
// order, with the values libpq counts as secret (the password) replaced by "********";
// a text "user:password@host" or any other address with credentials
// ("scheme://user:password@...") with the password replaced likewise. None when the
// text reads as neither: then no part of it may be shown, as any part may be the
// password.
[[nodiscard]] std::optional<std::string> masked_connection_text(std::string_view text);

}  // namespace dorvane::client
