// Opening the PostgreSQL client library, which the program is not linked against
// (client/libpq_loader.cpp).
#pragma once

namespace dorvane::client {

// A handle of its own on the library, to give back with `dlclose`; the program ends
// with status 1 and the loader's message when the library cannot be opened.
[[nodiscard]] void* open_libpq();

// The library's `name`; the program ends with status 1 when it has none.
[[nodiscard]] void* libpq_symbol(void* library, const char* name);

// The handle the program's libpq calls go through, opened now if it is not yet: a
// question asked of the library before the first connection (its variables) loads it
// once for both.
[[nodiscard]] void* program_libpq();

// Closes that handle when none of the program's libpq calls has gone through it: a run
// that turns out not to connect (a direct backup of a stopped cluster) does not carry
// the library and what it brings (TLS, Kerberos, LDAP) for the rest of its work. A
// later call opens it again.
void close_libpq_unless_called();

}  // namespace dorvane::client
