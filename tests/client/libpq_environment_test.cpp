// The client library's environment, which the program does not let it read.
#include "client/libpq_environment.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/libpq_library.hpp"
#include "support/env_guard.hpp"

namespace {

// Every variable the client library itself lists for its settings is among those the
// program drops, but the password file's; dropping them leaves the rest of the
// environment as it was.
TEST(LibpqEnvironmentTest, EveryVariableButThePasswordFileIsForgotten) {
    const auto& dropped = dorvane::client::libpq_environment();
    const std::set<std::string_view> names(dropped.begin(), dropped.end());
    PQconninfoOption* defaults = PQconndefaults();
    ASSERT_NE(defaults, nullptr);
    for (const PQconninfoOption* option = defaults; option->keyword != nullptr; ++option) {
        if (option->envvar == nullptr) {
            continue;
        }
        const std::string_view variable(option->envvar);
        if (variable == "PGPASSFILE") {
            EXPECT_FALSE(names.contains(variable));
        } else {
            EXPECT_TRUE(names.contains(variable)) << variable << " (" << option->keyword << ")";
        }
    }
    PQconninfoFree(defaults);

    dorvane::testing::EnvGuard host("PGHOST", "db1");
    dorvane::testing::EnvGuard options("PGOPTIONS", "-csearch_path=elsewhere");
    dorvane::testing::EnvGuard service("PGSERVICE", "nowhere");
    dorvane::testing::EnvGuard password("PGPASSWORD", "S3cretPw");
    dorvane::testing::EnvGuard passfile("PGPASSFILE", "/etc/dorvane.pgpass");
    dorvane::testing::EnvGuard data("PGDATA", "/srv/pgdata");
    dorvane::client::forget_libpq_environment();
    for (const char* gone : {"PGHOST", "PGOPTIONS", "PGSERVICE", "PGPASSWORD"}) {
        EXPECT_EQ(std::getenv(gone), nullptr) << gone;
    }
    EXPECT_STREQ(std::getenv("PGPASSFILE"), "/etc/dorvane.pgpass");
    EXPECT_STREQ(std::getenv("PGDATA"), "/srv/pgdata");
}

// What the loaded library names is forgotten too (the password file's excepted), so a
// newer libpq's own variables are not read either.
TEST(LibpqEnvironmentTest, TheLoadedLibrarysVariablesAreForgotten) {
    const auto named = dorvane::client::loaded_libpq_environment();
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(std::ranges::find(named, "PGPASSFILE"), named.end());
    std::deque<dorvane::testing::EnvGuard> set;
    for (const std::string& name : named) {
        set.emplace_back(name.c_str(), "set");
    }
    dorvane::testing::EnvGuard passfile("PGPASSFILE", "/etc/dorvane.pgpass");
    dorvane::client::forget_loaded_libpq_environment();
    for (const std::string& name : named) {
        EXPECT_EQ(std::getenv(name.c_str()), nullptr) << name;
    }
    EXPECT_STREQ(std::getenv("PGPASSFILE"), "/etc/dorvane.pgpass");
}

// Asking the library keeps it for the connections; a run that turns out not to connect
// closes it again, with what it brought (TLS, Kerberos, LDAP).
TEST(LibpqEnvironmentTest, TheAskedLibraryIsKeptForTheConnectionsOrClosedUnlessCalled) {
    const auto mapped = [](std::string_view name) {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            if (line.find(name) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    if (mapped("libpq.so") || mapped("libgnutls")) {
        GTEST_SKIP() << "this process loaded the client library before";
    }
    ASSERT_FALSE(dorvane::client::loaded_libpq_environment().empty());
    EXPECT_TRUE(mapped("libpq.so"));
    // A run that talks to no server gives it back, with what it brought.
    dorvane::client::close_libpq_unless_called();
    EXPECT_FALSE(mapped("libpq.so"));
    EXPECT_FALSE(mapped("libldap"));

    // Once a call has gone through it, it stays.
    ASSERT_FALSE(dorvane::client::loaded_libpq_environment().empty());
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse("port=5432", &message);
    ASSERT_NE(options, nullptr);
    PQconninfoFree(options);
    dorvane::client::close_libpq_unless_called();
    EXPECT_TRUE(mapped("libpq.so"));
}

}  // namespace
