// The one rule for the client library's environment: its variables are not read.
//
// libpq reads a variable for every setting it is not given (PGHOST, PGPORT, PGUSER,
// PGSERVICE, PGOPTIONS, PGPASSWORD, ...) and sends some to every session (PGTZ,
// PGDATESTYLE, PGGEQO); an empty value given to it does not stop that. So the
// program removes them from its environment at start-up: a server is named by the
// program's options and their DORVANE_* variables only, every check that asks whether
// a server was named sees all there is, and no variable changes the session the
// program's statements run in. The password file stays libpq's (PGPASSFILE, else
// ~/.pgpass): it names no server and changes no session, and a standby made by
// `replica` is pointed at the same file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::client {

// The variables libpq 15 reads, but PGPASSFILE.
[[nodiscard]] const std::vector<std::string_view>& libpq_environment();

// Removes `libpq_environment()` from the process's environment. Call it before any
// thread starts: the environment is not safe to change while another thread reads it.
void forget_libpq_environment();

// The variables the libpq loaded at run time names for its settings (a newer one
// reads more than libpq 15: PGREQUIREAUTH, PGSSLCERTMODE, PGLOADBALANCEHOSTS, ...),
// but PGPASSFILE, as `PQconndefaults` lists them.
[[nodiscard]] std::vector<std::string> loaded_libpq_environment();

// Removes those too. Opens libpq for the program's connections: for the commands that
// may connect, before any thread starts.
void forget_loaded_libpq_environment();

}  // namespace dorvane::client
