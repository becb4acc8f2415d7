// Connection texts given where a database name or a host belongs, and how they are shown.
#include "client/connection_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using dorvane::client::is_connection_string;
using dorvane::client::is_host_with_settings;
using dorvane::client::masked_connection_text;

// What the command line refuses as a database name or a host: anything libpq would
// take for settings, where a password may hide. Plain names, lists and socket
// directories pass.
TEST(ConnectionStringTest, ConnectionStringsAmongNamesAndHosts) {
    for (const char* name : {"nxd", "my db", "nxd-2026", "Große"}) {
        EXPECT_FALSE(is_connection_string(name)) << name;
    }
    for (const char* text : {"dbname=nxd", "dbname=nxd password=pw", "a=b", "postgresql://db1/nxd",
                             "postgres://nxd:pw@db1", "POSTGRESQL://nxd:pw@db1/nxd", "Postgres://db1",
                             "nxd:pw@db1", "ssh://db1"}) {
        EXPECT_TRUE(is_connection_string(text)) << text;
    }
    // Where any name belongs (a user name too): credentials in an address of any kind.
    for (const char* text : {"nxd:pw@db1", "nxd:p@w@db1", "POSTGRESQL://db1/nxd", "mysql://x"}) {
        EXPECT_TRUE(dorvane::client::holds_user_password(text)) << text;
    }
    for (const char* text : {"nxd", "nxd@example.com", "a:b", "Große"}) {
        EXPECT_FALSE(dorvane::client::holds_user_password(text)) << text;
    }
    for (const char* host : {"db1", "db1,db2", "::1", "fe80::1%eth0", "/var/run/postgresql", "/tmp/a=b",
                             "db1, /run/nxd", ""}) {
        EXPECT_FALSE(is_host_with_settings(host)) << host;
    }
    for (const char* host : {"postgresql://nxd:pw@db1/nxd", "host=db1 password=pw", "nxd:pw@db1", "nxd@db1",
                             "db1,nxd:pw@db2", "/run/nxd,postgres://db2", "ssh://db1"}) {
        EXPECT_TRUE(is_host_with_settings(host)) << host;
    }
}

// A connection text is shown with its password masked in every form libpq reads, and
// not at all where the password cannot be told from the rest.
TEST(ConnectionStringTest, ConnectionTextsAreShownWithThePasswordMasked) {
    struct Case {
        const char* text;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"dbname=nxd password=S3cretPw", "password='********' dbname='nxd'"},
        {"host=db1 port=5433 user=nxd password='S3cret Pw' dbname=nxd",
         "user='nxd' password='********' dbname='nxd' host='db1' port='5433'"},
        {"dbname='it\\'s' sslpassword=S3cretPw", "dbname='it\\'s' sslpassword='********'"},
        {"postgresql://nxd:S3cretPw@db1:5433/nxd", "user='nxd' password='********' dbname='nxd' host='db1' port='5433'"},
        {"postgres://nxd:S3%63retPw@db1/nxd", "user='nxd' password='********' dbname='nxd' host='db1'"},
        {"postgresql://db1/nxd?password=S3cretPw", "password='********' dbname='nxd' host='db1'"},
        {"nxd:S3cretPw@db1", "nxd:********@db1"},
        {"nxd:S3cret@Pw@db1", "nxd:********@db1"},
        {"nxd@db1", "nxd@db1"},
        // libpq's scheme in another letter case is read as libpq reads its own; any
        // other scheme has its user part masked.
        {"POSTGRESQL://nxd:S3cretPw@db1/nxd", "user='nxd' password='********' dbname='nxd' host='db1'"},
        {"Postgres://nxd:S3cretPw@db1", "user='nxd' password='********' host='db1'"},
        {"mysql://nxd:S3cretPw@db1/x", "mysql://nxd:********@db1/x"},
        // Not readable as settings: nothing of it is shown.
        {"dbname=nxd password='S3cretPw", std::nullopt},
        {"dbname=nxd S3cretPw", std::nullopt},
        {"postgresql://nxd:S3cretPw@db1/nxd?nosuchsetting=1", std::nullopt},
        {"S3cretPw", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto shown = masked_connection_text(c.text);
        EXPECT_EQ(shown, c.shown);
        if (shown) {
            EXPECT_EQ(shown->find("S3cret"), std::string::npos);
            EXPECT_EQ(shown->find("S3%63ret"), std::string::npos);
        }
    }
}

}  // namespace
