// From command-line connection options to the settings libpq receives.
#include "client/connection_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using dorvane::client::ConnectionOptions;
using dorvane::client::parse_ports;
using dorvane::client::config::ReplicationParameter;

std::map<std::string, std::string> parameters(const ConnectionOptions& options) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : options.to_config().libpq_parameters()) {
        EXPECT_TRUE(out.emplace(k, v).second) << "duplicate keyword " << k;
    }
    return out;
}

TEST(ConnectionOptionsTest, NoOptionsGiveTheDefaults) {
    const auto config = ConnectionOptions{}.to_config();
    EXPECT_EQ(config.hosts, std::vector<std::string>{"localhost"});
    EXPECT_EQ(config.user, "nxd");
    EXPECT_FALSE(config.db_name.has_value());
    EXPECT_TRUE(config.ports.empty());
    EXPECT_FALSE(config.password.has_value());

    const auto p = parameters(ConnectionOptions{});
    EXPECT_EQ(p.at("host"), "localhost");
    EXPECT_EQ(p.at("port"), "5432");
    EXPECT_EQ(p.at("user"), "nxd");
    // The server's default database is the user's; named so that libpq's environment
    // cannot choose another.
    EXPECT_EQ(p.at("dbname"), "nxd");
    EXPECT_FALSE(p.contains("password"));
    EXPECT_EQ(p.at("sslmode"), "disable");
    EXPECT_EQ(p.at("gssencmode"), "disable");
    EXPECT_FALSE(p.contains("replication"));
}

TEST(ConnectionOptionsTest, PortTexts) {
    struct Case {
        const char* text;
        std::vector<std::uint16_t> ports;
        const char* libpq;
    };
    const Case cases[] = {
        {"5433", {5433}, "5433"},
        {"  5433 ", {5433}, "5433"},
        {"1", {1}, "1"},
        {"65535", {65535}, "65535"},
        {"5432,5433", {5432, 5433}, "5432,5433"},
        {"5432, 5433", {5432, 5433}, "5432,5433"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_ports(c.text), c.ports);
        ConnectionOptions options;
        options.port = c.text;
        EXPECT_EQ(options.to_config().ports, c.ports);
        EXPECT_EQ(parameters(options).at("port"), c.libpq);
    }
    // Anything else is refused, never read as the default port.
    for (const char* text : {"", " ", "abc", "54x3", "65536", "99999", "0", "-1", "+5433", "0x10", "5433.0",
                             "abc,5434", "5432,", ",5432", "5432, ,5433", "5432;5433"}) {
        SCOPED_TRACE(text);
        const auto ports = parse_ports(text);
        ASSERT_FALSE(ports.has_value());
        EXPECT_NE(ports.error().find("from 1 to 65535"), std::string::npos) << ports.error();
    }
}

// Several hosts are tried in turn, as the help of --host promises: the text is split
// like the port text, not handed over as one host name with commas in it.
TEST(ConnectionOptionsTest, HostTexts) {
    struct Case {
        const char* text;
        std::vector<std::string> hosts;
        const char* libpq;
    };
    const Case cases[] = {
        {"db1", {"db1"}, "db1"},
        {"/run/nxd", {"/run/nxd"}, "/run/nxd"},
        {"db1,db2", {"db1", "db2"}, "db1,db2"},
        {" db1 , /run/nxd ,", {"db1", "/run/nxd"}, "db1,/run/nxd"},
        {"", {""}, ""},
        {" , ", {""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConnectionOptions options;
        options.host = c.text;
        EXPECT_EQ(options.to_config().hosts, c.hosts);
        EXPECT_EQ(parameters(options).at("host"), c.libpq);
    }
}

TEST(ConnectionOptionsTest, GivenValuesPassUnchanged) {
    ConnectionOptions options;
    options.user = "backup user";
    options.db_name = "host=elsewhere dbname=other";
    options.password = "p'a ss=word";
    options.no_password = false;
    auto config = options.to_config();
    EXPECT_EQ(config.user, "backup user");
    EXPECT_EQ(config.db_name, "host=elsewhere dbname=other");
    EXPECT_EQ(config.password, "p'a ss=word");
    config.replication = ReplicationParameter::True;
    const auto pairs = config.libpq_parameters();
    auto find = [&](const std::string& key) {
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        return it == pairs.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(find("dbname"), "host=elsewhere dbname=other");
    EXPECT_EQ(find("password"), "p'a ss=word");
    EXPECT_EQ(find("replication"), "true");
    // A peer that stops answering is noticed, on every connection.
    EXPECT_EQ(find("keepalives"), "1");
    EXPECT_NE(find("keepalives_idle"), "<none>");
    EXPECT_NE(find("tcp_user_timeout"), "<none>");

    // An empty user is kept as given; the database is then left to libpq.
    ConnectionOptions empty_user;
    empty_user.user = "";
    EXPECT_EQ(empty_user.to_config().user, "");
    EXPECT_FALSE(parameters(empty_user).contains("dbname"));
}

// A connection of the program's own that must never hang is bounded in connecting and
// in each statement; the others are not. Only an address given names a server.
TEST(ConnectionOptionsTest, BoundsAndNamedServers) {
    ConnectionOptions options;
    EXPECT_FALSE(options.names_a_server());
    EXPECT_FALSE(parameters(options).contains("connect_timeout"));
    EXPECT_FALSE(parameters(options).contains("options"));
    options.timeout_seconds = 5;
    const auto p = parameters(options);
    EXPECT_EQ(p.at("connect_timeout"), "5");
    EXPECT_EQ(p.at("options"), "-c statement_timeout=5s");

    options.password = "secret";
    options.no_password = true;
    EXPECT_FALSE(options.names_a_server());
    for (auto field : {&ConnectionOptions::host, &ConnectionOptions::port, &ConnectionOptions::user,
                       &ConnectionOptions::db_name}) {
        ConnectionOptions named;
        named.*field = "5433";
        EXPECT_TRUE(named.names_a_server());
    }
}

}  // namespace
