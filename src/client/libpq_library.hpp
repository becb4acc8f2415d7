// Opening the PostgreSQL client library, which the program is not linked against
// (client/libpq_loader.cpp).
#pragma once

namespace dorvane::client {

// A handle of its own on the library, to give back with `dlclose`; the program ends
// with status 1 and the loader's message when the library cannot be opened.
[[nodiscard]] void* open_libpq();

// The library's `name`; the program ends with status 1 when it has none.
[[nodiscard]] void* libpq_symbol(void* library, const char* name);

}  // namespace dorvane::client
