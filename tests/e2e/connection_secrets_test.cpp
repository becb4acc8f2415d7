// What the program makes of the ways a connection is given: a password inside a
// connection string, an address or an SSH connection never reaches a message or the
// catalog; the client library's own variables (PGOPTIONS, PGSERVICE, PGPASSWORD, ...)
// are not read, its password file is; a server that admits a user by peer
// authentication only gets a failure that says whom to run as. Against one real
// server with a password role and a peer-only role.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::CommandResult;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

// The password of the role `secretive`; no output of the program may hold any part
// of it that is long enough to tell.
constexpr std::string_view k_password = "Qz7S3cretPw";
constexpr std::string_view k_part = "S3cret";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ConnectionSecretsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestServer(TestServer::create());
        server_->create_role("secretive", k_password, dorvane::testing::AuthMethod::ScramSha256);
        // A role the socket admits only from the operating-system user of its name,
        // whom no test runs as; its lines come first, so they decide.
        server_->psql("CREATE ROLE peerless LOGIN REPLICATION SUPERUSER;");
        const fs::path hba = server_->data_dir() / "pg_hba.conf";
        const std::string lines = read_file(hba);
        std::ofstream(hba, std::ios::trunc) << "local all peerless peer\nlocal replication peerless peer\n" << lines;
        server_->reload();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static TestServer& server() { return *server_; }
    static std::string port() { return std::to_string(server_->port()); }
    static std::string socket() { return server_->socket_dir().string(); }

    TempDir tmp_{"dorvane-secrets-"};

private:
    static TestServer* server_;
};

TestServer* ConnectionSecretsE2e::server_ = nullptr;

// Each form in which a password can be given, refused or failing: standard error, standard
// output and the catalog hold nothing of it.
TEST_F(ConnectionSecretsE2e, PasswordsInEveryConnectionFormStayOutOfOutputAndCatalog) {
    const std::string password(k_password);
    const std::string wrong = password + "x";
    const fs::path backups = tmp_ / "backups";
    const fs::path restore_catalog = tmp_ / "restore-catalog";
    fs::create_directories(restore_catalog);
    ASSERT_TRUE(dorvane::catalog::Catalog::load_or_create(restore_catalog, false, false).has_value());
    const std::string tcp_uri = "postgresql://secretive:" + password + "@127.0.0.1:" + port() + "/nxd";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
    };
    const std::vector<std::string> backup{"backup", "-B", backups.string(), "-f"};
    auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Case> cases{
        {with(backup, {"-h", socket(), "-p", port(), "--db-name", "dbname=nxd password=" + password}), {}, 2},
        {with(backup, {"--db-name", tcp_uri}), {}, 2},
        {with(backup, {"-h", tcp_uri}), {}, 2},
        {with(backup, {"-h", "secretive:" + password + "@127.0.0.1", "-p", port()}), {}, 2},
        {backup, {{"DORVANE_DBNAME", "host=127.0.0.1 user=secretive password=" + password}}, 2},
        // An address with credentials where a name belongs, in any letter case, in
        // every connection option; and one the subcommand does not take at all.
        {with(backup, {"--db-name", "secretive:" + password + "@127.0.0.1"}), {}, 2},
        {with(backup, {"--db-name", "POSTGRESQL://secretive:" + password + "@127.0.0.1:" + port() + "/nxd"}), {}, 2},
        {with(backup, {"-h", "Postgres://secretive:" + password + "@127.0.0.1"}), {}, 2},
        {with(backup, {"-u", "secretive:" + password + "@127.0.0.1"}), {}, 2},
        {with(backup, {"-p", "secretive:" + password + "@127.0.0.1"}), {}, 2},
        {backup, {{"DORVANE_USER", "secretive:" + password + "@127.0.0.1"}}, 2},
        {{"list", "-B", backups.string(), "--db-name", "host=x password=" + password}, {}, 2},
        {{"list", "-B", backups.string(), "--db-name=POSTGRESQL://secretive:" + password + "@x/nxd"}, {}, 2},
        {backup, {{"DORVANE_HOST", tcp_uri}}, 2},
        {with(backup, {"-h", "127.0.0.1", "-p", port(), "-u", "secretive", "--db-name", "nxd", "-W", wrong}), {}, 1},
        {with(backup, {"-h", "127.0.0.1", "-p", port(), "-u", "secretive"}), {{"DORVANE_PASSWORD", wrong}}, 1},
        {with(backup, {"--direct", "-D", server().data_dir().string(), "-h", "127.0.0.1", "-p", port(), "-u",
                       "secretive", "-W", wrong}),
         {},
         1},
        {{"replica", "-D", (tmp_ / "standby").string(), "-h", "127.0.0.1", "-p", port(), "-u", "secretive",
          "--password=" + wrong},
         {},
         1},
        {{"restore", "-B", restore_catalog.string(), "-i", "X", "-D", "/srv/data", "-C",
          "nxd:" + password + "@127.0.0.1:" + std::to_string(dorvane::testing::free_port())},
         {},
         1},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) {
            shown += arg + " ";
        }
        for (const auto& [name, value] : c.env) {
            shown += name + "=" + value;
        }
        SCOPED_TRACE(shown);
        const CommandResult r = dorvane::testing::run_dorvane_clean(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.err.find(k_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(k_part), std::string::npos) << r.out;
    }
    // Whatever the catalog recorded of the failed attempts holds no password either.
    for (const fs::path& dir : {backups, restore_catalog}) {
        const std::string catalog = read_file(dir / "catalog.json");
        EXPECT_EQ(catalog.find(k_part), std::string::npos) << catalog;
    }
}

// A user turned away by peer authentication is told to run the command as the server's
// operating-system user, for an ordinary and for a replication connection alike.
TEST_F(ConnectionSecretsE2e, PeerAuthenticationFailureSaysWhichUserToRunAs) {
    for (const std::string command : {"backup", "replica"}) {
        SCOPED_TRACE(command);
        const fs::path dir = tmp_ / command;
        const CommandResult r = dorvane::testing::run_dorvane_clean(
            {command, command == "backup" ? "-B" : "-D", dir.string(), "-h", socket(), "-p", port(), "-u",
             "peerless"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("Peer authentication failed for user \"peerless\""), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run the command as the server's operating-system user, for example \"sudo -u "
                             "peerless dorvane"),
                  std::string::npos)
            << r.err;
    }
}

// The client library's variables would each change this backup if they were read: a
// search path that passes the server's own version() over, a service that is defined
// nowhere, an address where no server listens, a password for a role that has no
// other. None is read; the password file is.
TEST_F(ConnectionSecretsE2e, LibpqVariablesAreNotReadButThePasswordFileIs) {
    const fs::path passfile = tmp_ / "pgpass";
    std::ofstream(passfile) << "*:*:*:secretive:" << k_password << "\n";
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string user;
        std::map<std::string, std::string> env;
        int status;
    };
    const std::vector<Case> cases{
        {"nxd", {{"PGOPTIONS", "-csearch_path=pg_catalog"}}, 0},
        {"nxd", {{"PGSERVICE", "nowhere"}}, 0},
        {"nxd", {{"PGHOSTADDR", "127.0.0.2"}, {"PGDATABASE", "no_such_database"}}, 0},
        {"secretive", {{"PGPASSWORD", std::string(k_password)}}, 1},
        {"secretive", {{"PGPASSFILE", passfile.string()}}, 0},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.begin()->first);
        const fs::path backups = tmp_ / ("backups" + std::to_string(++run));
        const CommandResult r = dorvane::testing::run_dorvane_clean(
            {"backup", "-B", backups.string(), "-f", "-X", "fetch", "-h", "127.0.0.1", "-p", port(), "-u", c.user,
             "--db-name", "nxd", "-w"},
            c.env);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("no password supplied"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
