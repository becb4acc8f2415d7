#include "client/libpq_environment.hpp"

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

}  // namespace dorvane::client
