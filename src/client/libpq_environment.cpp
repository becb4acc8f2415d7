#include "client/libpq_environment.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "client/libpq_library.hpp"

namespace dorvane::client {

const std::vector<std::string_view>& libpq_environment() {
    // Its connection defaults, the session settings it sends, the deprecated
    // PGREQUIRESSL, where its service file and its translations lie. A test compares
    // the list with the library's own.
    static const std::vector<std::string_view> k_names{
        "PGAPPNAME",        "PGCHANNELBINDING",        "PGCLIENTENCODING",        "PGCONNECT_TIMEOUT",
        "PGDATABASE",       "PGDATESTYLE",             "PGGEQO",                  "PGGSSENCMODE",
        "PGGSSLIB",         "PGHOST",                  "PGHOSTADDR",              "PGKRBSRVNAME",
        "PGLOCALEDIR",      "PGOPTIONS",               "PGPASSWORD",              "PGPORT",
        "PGREQUIREPEER",    "PGREQUIRESSL",            "PGSERVICE",               "PGSERVICEFILE",
        "PGSSLCERT",        "PGSSLCOMPRESSION",        "PGSSLCRL",                "PGSSLCRLDIR",
        "PGSSLKEY",         "PGSSLMAXPROTOCOLVERSION", "PGSSLMINPROTOCOLVERSION", "PGSSLMODE",
        "PGSSLROOTCERT",    "PGSSLSNI",                "PGSYSCONFDIR",            "PGTARGETSESSIONATTRS",
        "PGTZ",             "PGUSER",
    };
    return k_names;
}

void forget_libpq_environment() {
    for (const std::string_view name : libpq_environment()) {
        ::unsetenv(std::string(name).c_str());
    }
}

std::vector<std::string> loaded_libpq_environment() {
    // Asked of the library the program's connections will use: loading it costs more
    // than the question, and most runs that ask connect next. One that does not closes
    // it (`close_libpq_unless_called`).
    void* library = program_libpq();
    const auto defaults_of = reinterpret_cast<decltype(&PQconndefaults)>(libpq_symbol(library, "PQconndefaults"));
    const auto free_options = reinterpret_cast<decltype(&PQconninfoFree)>(libpq_symbol(library, "PQconninfoFree"));
    std::vector<std::string> names;
    if (PQconninfoOption* defaults = defaults_of(); defaults != nullptr) {
        for (const PQconninfoOption* option = defaults; option->keyword != nullptr; ++option) {
            if (option->envvar != nullptr && std::string_view(option->envvar) != "PGPASSFILE") {
                names.emplace_back(option->envvar);
            }
        }
        free_options(defaults);
    }
    return names;
}

void forget_loaded_libpq_environment() {
    // Those known to be read go first, so that asking the library reads none of them
    // (its defaults follow PGSERVICE into a service file).
    forget_libpq_environment();
    for (const std::string& name : loaded_libpq_environment()) {
        ::unsetenv(name.c_str());
    }
}

}  // namespace dorvane::client
