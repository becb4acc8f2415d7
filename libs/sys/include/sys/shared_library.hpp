// Libraries opened while the program runs rather than linked: what only some runs
// need (the server's client library, the SSH library) costs the others nothing, not
// their loading nor the memory of everything they bring.
#pragma once

namespace sys {

// A handle of its own on the library `name` (resolved at once, its symbols kept to
// itself), to give back with `dlclose`. A library that cannot be opened ends the
// program with status 1 and the loader's message, naming it as `what` ("the
// PostgreSQL client library").
[[nodiscard]] void* open_library(const char* name, const char* what);

// The library's `symbol`; the program ends with status 1 when it has none.
[[nodiscard]] void* library_symbol(void* library, const char* name, const char* what, const char* symbol);

}  // namespace sys
