#include "client/libpq_environment.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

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
    std::vector<std::string> names;
    PQconninfoOption* defaults = PQconndefaults();
    if (defaults == nullptr) {
        return names;
    }
    for (const PQconninfoOption* option = defaults; option->keyword != nullptr; ++option) {
        if (option->envvar != nullptr && std::string_view(option->envvar) != "PGPASSFILE") {
            names.emplace_back(option->envvar);
        }
    }
    PQconninfoFree(defaults);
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
