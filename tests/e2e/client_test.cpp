// The SQL client against a real server: connecting over a socket and TCP, password
// authentication and the prompt, host lists, the backup functions and the queries.
//
// The server's own functions stand in for the NXD ones (see the test server
// fixture); the cases a stock server cannot produce (change-data capture, odd
// release texts, NULL timelines) come from SQL functions made in a database of
// their own.
#include "client/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors/chain.hpp"
#include "locale.hpp"
#include "support/poll.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::client::ConnectionOptions;
using dorvane::client::DefaultClient;
using dorvane::client::Error;
using dorvane::client::ErrorKind;
using dorvane::client::PromptError;
using dorvane::client::pg::PgError;
using dorvane::client::pg::PgErrorKind;
using dorvane::testing::AuthMethod;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;
using nxdx::pure::page::Lsn;
namespace versions = dorvane::catalog::backward_compatibility::versions;

// The two passwords differ from each other and from ordinary message text, because the tests
// search errors and terminal output for them to prove that no password shows up there.
constexpr const char* k_md5_password = "md5-Secret-1";
constexpr const char* k_scram_password = "scram-Secret-2";

// A host that is a directory path selects the Unix socket in it. The port still matters there,
// since PostgreSQL puts it in the name of the socket file. Password and no_password keep their
// defaults, so a test that needs them sets them on the returned value.
ConnectionOptions socket_options(const TestServer& server, std::string user = "nxd", std::string db = "nxd") {
    ConnectionOptions options;
    options.host = server.socket_dir().string();
    options.port = std::to_string(server.port());
    options.user = std::move(user);
    options.db_name = std::move(db);
    return options;
}

// User, port and database stay those of the socket variant, so a difference between the two
// results comes from the transport alone.
ConnectionOptions tcp_options(const TestServer& server, std::string user = "nxd") {
    auto options = socket_options(server, std::move(user));
    options.host = "127.0.0.1";
    return options;
}

// A TCP port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
    // Binding to port 0, which the zeroed address asks for, makes the kernel pick a free port.
    // listen() is not called, so once the socket is closed a connection to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // The kernel's choice is not written back by bind(), so it has to be read from the socket
    // before the close.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Throws instead of asserting, because the fatal gtest assertions only work in functions returning
// void; gtest reports the exception as a failure of the running test. The options come by value
// since connecting may store a typed password in them.
DefaultClient connect_ok(ConnectionOptions options) {
    auto client = DefaultClient::connect(options);
    if (!client.has_value()) {
        throw std::runtime_error("connect failed: " + errors::chain_text(client.error()));
    }
    // The dereferenced result is an lvalue, so without the explicit move the return would ask for
    // a copy of the client.
    return std::move(*client);
}

// The protocol client's error at the end of a client error, when it is one.
const PgError* pg_source(const Error& error) { return dynamic_cast<const PgError*>(error.cause()); }

// Runs the same queries over both transports, then uses one socket connection for the tablespace
// and change-data cases. The expected values come from the server itself through psql where they
// can differ between installations.
TEST(ClientE2ETest, ConnectsOverSocketAndTcpAndReadsTheServer) {
    auto server = TestServer::create();
    for (const auto& options : {socket_options(server), tcp_options(server)}) {
        SCOPED_TRACE(*options.host);
        auto client = connect_ok(options);

        auto release = client.base_version();
        ASSERT_TRUE(release.has_value()) << errors::chain_text(release.error());
        EXPECT_EQ(*release, versions::BaseVersion::V1_5_2);

        auto cluster = client.cluster_version();
        ASSERT_TRUE(cluster.has_value()) << errors::chain_text(cluster.error());
        // The number is read a second time through psql, so the client's decoding is checked
        // against an independent path.
        EXPECT_EQ(std::to_string(*cluster), server.psql("select catalog_version_no from pg_control_system()"));
    }

    // Databases of a tablespace: the default one holds "nxd"; a new one holds none.
    auto client = connect_ok(socket_options(server));
    const fs::path location = server.root() / "ts";
    // CREATE TABLESPACE needs an existing, empty directory owned by the account the server runs
    // as, hence the creation and the change of owner before the SQL.
    fs::create_directory(location);
    dorvane::testing::chown_to_postgres(location);
    server.psql("CREATE TABLESPACE ts LOCATION '" + location.string() + "'", "postgres");
    // 1663 is the fixed OID of pg_default, so it needs no lookup; the OID of the new tablespace is
    // assigned by the server and has to be queried.
    auto in_default = client.db_oids_by_tablespace_oid(1663);
    ASSERT_TRUE(in_default.has_value()) << errors::chain_text(in_default.error());
    const auto nxd_oid =
        static_cast<std::uint32_t>(std::stoul(server.psql("select oid from pg_database where datname = 'nxd'")));
    // Membership is checked rather than the exact list, because the template databases and
    // "postgres" live in the default tablespace too.
    EXPECT_NE(std::find(in_default->begin(), in_default->end(), nxd_oid), in_default->end());
    const auto ts_oid =
        static_cast<std::uint32_t>(std::stoul(server.psql("select oid from pg_tablespace where spcname = 'ts'")));
    auto in_new = client.db_oids_by_tablespace_oid(ts_oid);
    ASSERT_TRUE(in_new.has_value()) << errors::chain_text(in_new.error());
    EXPECT_TRUE(in_new->empty());

    // The stock server has no change-data capture: both queries fail as database
    // errors that carry the server's SQLSTATE (undefined function), and the
    // connection stays usable.
    auto available = client.cdc_is_available(Lsn{1, 0});
    ASSERT_FALSE(available.has_value());
    EXPECT_EQ(available.error().kind(), ErrorKind::DbError);
    // Stops the test here when the cause is no PgError, since the next lines dereference the
    // pointer.
    ASSERT_NE(pg_source(available.error()), nullptr);
    EXPECT_EQ(pg_source(available.error())->kind(), PgErrorKind::Server);
    EXPECT_EQ(pg_source(available.error())->sqlstate(), "42883");
    auto maps = client.cdc_pagemaps(Lsn{1, 0});
    ASSERT_FALSE(maps.has_value());
    EXPECT_EQ(pg_source(maps.error())->sqlstate(), "42883");
    EXPECT_TRUE(client.base_version().has_value());
}

// Everything runs on one connection, because the server ties a running backup to the session that
// started it. The order counts: refused stop, start, refused second start, stop, new start, and
// last the lost connection, after which the client is of no more use.
TEST(ClientE2ETest, StartAndStopBackup) {
    auto server = TestServer::create();
    auto client = connect_ok(socket_options(server));

    // Stopping what was never started is the server's refusal, not a crash.
    auto early = client.stop_backup();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind(), ErrorKind::DbError);
    // 55000 is PostgreSQL's "object not in prerequisite state", given both for a stop without a
    // start and for a start while a backup is running.
    EXPECT_EQ(pg_source(early.error())->sqlstate(), "55000");

    auto start = client.start_backup("1A2B3C", true);
    ASSERT_TRUE(start.has_value()) << errors::chain_text(start.error());
    EXPECT_GT(start->lsn.to_u64(), 0u);
    EXPECT_EQ(start->timeline, 1u);

    // The refused call carries another label, so the label check after the stop also shows that
    // the first backup went on undisturbed.
    auto again = client.start_backup("1A2B3D", true);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(pg_source(again.error())->sqlstate(), "55000");

    // The table is written through psql, on a separate connection, and puts log records between
    // the start and stop positions.
    server.psql("CREATE TABLE t AS SELECT generate_series(1, 1000) AS n");
    auto stop = client.stop_backup();
    ASSERT_TRUE(stop.has_value()) << errors::chain_text(stop.error());
    EXPECT_GE(stop->lsn, start->lsn);
    EXPECT_EQ(stop->timeline, 1u);
    // The text after the position is part of the search so that the whole number has to match: a
    // start of 0/2000028 is not found in a line that says 0/20000280.
    EXPECT_NE(stop->label_file.find("START WAL LOCATION: " + start->lsn.to_string() + " (file "), std::string::npos)
        << stop->label_file;
    EXPECT_NE(stop->label_file.find("LABEL: 1A2B3C\n"), std::string::npos) << stop->label_file;
    EXPECT_NE(stop->label_file.find("START TIMELINE: 1\n"), std::string::npos) << stop->label_file;
    // This test makes no tablespace on its server, so the map has nothing to list and arrives as
    // an empty string.
    EXPECT_EQ(stop->tablespace_map, "");

    // A second backup on the same connection starts later in the log.
    auto next = client.start_backup("1A2B3E", true);
    ASSERT_TRUE(next.has_value()) << errors::chain_text(next.error());
    EXPECT_GE(next->lsn, stop->lsn);

    // A connection lost in the middle: the stop call fails as a database error and
    // the loss is reported once on standard error.
    server.psql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE datname = 'nxd' AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
    ::testing::internal::CaptureStderr();
    // The termination query spares its own backend, so what it ends is the client's session. The
    // stop call is the first to run into the closed connection.
    auto lost = client.stop_backup();
    // This second call on the dead connection gives the client a chance to report the loss again,
    // which the check for a single message below would notice.
    auto after = client.base_version();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind(), ErrorKind::DbError);
    EXPECT_EQ(pg_source(lost.error())->kind(), PgErrorKind::Closed) << errors::chain_text(lost.error());
    EXPECT_FALSE(after.has_value());
    EXPECT_TRUE(err.starts_with("connection error: ")) << err;
    // The search begins at offset 1 to step over the message already matched at offset 0; any hit
    // would be a second report.
    EXPECT_EQ(err.find("connection error: ", 1), std::string::npos) << err;
}

// Each role accepts one password method. Successful logins cover both methods on both transports;
// failures cover a wrong password and a missing one with the prompt turned off, so no row waits
// for input.
TEST(ClientE2ETest, PasswordAuthentication) {
    auto server = TestServer::create();
    server.create_role("md5_user", k_md5_password, AuthMethod::Md5);
    server.create_role("scram_user", k_scram_password, AuthMethod::ScramSha256);

    struct Case {
        const char* name;
        ConnectionOptions options;
        std::optional<std::string> password;
        bool no_password;
        bool ok;
    };
    const std::string wrong = "Wrong-Pass-9";
    const Case cases[] = {
        {"md5 socket", socket_options(server, "md5_user"), k_md5_password, false, true},
        {"md5 tcp", tcp_options(server, "md5_user"), k_md5_password, false, true},
        {"scram socket", socket_options(server, "scram_user"), k_scram_password, false, true},
        {"scram tcp", tcp_options(server, "scram_user"), k_scram_password, false, true},
        {"md5 wrong", tcp_options(server, "md5_user"), wrong, false, false},
        {"scram wrong", socket_options(server, "scram_user"), wrong, false, false},
        {"md5 none, never prompt", socket_options(server, "md5_user"), std::nullopt, true, false},
        {"scram none, never prompt", tcp_options(server, "scram_user"), std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy is needed because the cases are const while connecting takes options it may
        // change. The comparison after the call shows that without a prompt the password field is
        // left as it was.
        auto options = c.options;
        options.password = c.password;
        options.no_password = c.no_password;
        auto client = DefaultClient::connect(options);
        EXPECT_EQ(options.password, c.password);
        if (c.ok) {
            ASSERT_TRUE(client.has_value()) << errors::chain_text(client.error());
            EXPECT_TRUE(client->base_version().has_value());
            continue;
        }
        ASSERT_FALSE(client.has_value());
        // A wrong password is not a missing one: no prompt, a plain refusal.
        EXPECT_EQ(client.error().kind(), ErrorKind::FailedToConnect);
        ASSERT_NE(pg_source(client.error()), nullptr);
        const std::string text = errors::chain_text(client.error());
        EXPECT_EQ(text.find(wrong), std::string::npos) << text;
        EXPECT_EQ(text.find(k_md5_password), std::string::npos) << text;
        EXPECT_EQ(text.find(k_scram_password), std::string::npos) << text;
        // The message tells the two failures apart: a password that was sent is rejected by
        // authentication, while a missing one is reported as not supplied.
        if (c.password.has_value()) {
            EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("no password supplied"), std::string::npos) << text;
        }
    }
    // The server log names no password either.
    const std::string log = server.log_text();
    EXPECT_EQ(log.find(wrong), std::string::npos);
}

// Covers how host and port lists are paired and tried in order. One port serves every host,
// several ports must match the hosts in number, and the first host that answers wins.
TEST(ClientE2ETest, MissingServersAndHostLists) {
    auto server = TestServer::create();
    const std::string port = std::to_string(server.port());
    const std::string closed = std::to_string(closed_port());
    const std::string no_socket = (server.root() / "no-socket-here").string();

    struct Case {
        const char* name;
        std::string host;
        std::string port;
        bool ok;
        // Text that must occur somewhere in the error chain; rows that connect leave it empty and
        // it is not looked at.
        const char* in_error;
    };
    // In "a port per host" both entries name the same address, so the ports decide: the first pair
    // is refused, the second reaches the server, and the blank after the comma must be ignored.
    // "two ports for one host" fails although both ports are the right one, because the counts 2
    // and 1 do not match.
    const Case cases[] = {
        {"nothing listens", "127.0.0.1", closed, false, "Connection refused"},
        {"no socket", no_socket, port, false, "No such file or directory"},
        {"first host down", "127.0.0.2," + std::string("127.0.0.1"), port, true, ""},
        {"first socket missing", no_socket + "," + server.socket_dir().string(), port, true, ""},
        {"a port per host", "127.0.0.1, 127.0.0.1", closed + "," + port, true, ""},
        {"every host down", "127.0.0.2," + no_socket, port, false, "127.0.0.2"},
        {"two ports for one host", "127.0.0.1", port + "," + port, false, "could not match 2 port numbers to 1 hosts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = socket_options(server);
        options.host = c.host;
        options.port = c.port;
        // The role used here logs in without a password, so forbidding the prompt must change
        // neither the successes nor the failures.
        for (const bool no_password : {false, true}) {
            options.no_password = no_password;
            auto client = DefaultClient::connect(options);
            if (c.ok) {
                ASSERT_TRUE(client.has_value()) << errors::chain_text(client.error());
                EXPECT_TRUE(client->base_version().has_value());
                continue;
            }
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error().kind(), ErrorKind::FailedToConnect);
            const std::string text = errors::chain_text(client.error());
            EXPECT_NE(text.find(c.in_error), std::string::npos) << text;
        }
    }
}

// Functions of a stock server replaced by SQL ones returning what the case needs.
class FakeFunctionsTest : public ::testing::Test {
protected:
    // The order is fixed: the database must exist before the client connects to it. Each test gets
    // a server of its own, so fakes made by one test are not seen by another.
    void SetUp() override {
        server_.emplace(TestServer::create());
        server_->psql("CREATE DATABASE fakes", "postgres");
        client_.emplace(connect_ok(socket_options(*server_, "nxd", "fakes")));
    }
    // Runs through psql and not through client_, so the new definitions are in place before the
    // client's next call and its session is not used for setup.
    void sql(const std::string& text) { server_->psql(text, "fakes"); }

    // Members are destroyed in reverse order, so client_ is gone before server_; keep this order.
    std::optional<TestServer> server_;
    std::optional<DefaultClient> client_;
};

// Replaces a function by an SQL one; `returns` is its result type.
std::string fake_function(const std::string& signature, const std::string& returns, const std::string& body) {
    // The function is dropped first because CREATE OR REPLACE cannot change a result type, and the
    // cases do change it. Dollar quoting lets the body hold single quotes as they are, but the
    // body must not contain $$ itself.
    return "DROP FUNCTION IF EXISTS " + signature + "; CREATE FUNCTION " + signature + " RETURNS " + returns +
           " LANGUAGE sql AS $$ " + body + " $$;";
}

// The position is strict and the timeline lenient: a position of the wrong type or NULL fails the
// call, while a timeline that is NULL, negative or of another type is just left unset. A result
// that does not have exactly one row is an error as well.
TEST_F(FakeFunctionsTest, StartBackupResults) {
    struct Case {
        const char* name;
        const char* columns;
        const char* body;
        std::optional<std::uint32_t> timeline;
        // Set for rows that must fail; it also decides which checks run, so the timeline above is
        // not compared for those rows.
        std::optional<PgErrorKind> error;
    };
    const Case cases[] = {
        {"timeline NULL", "lsn pg_lsn, timeline int4", "SELECT '16/B374D848'::pg_lsn, NULL::int4", std::nullopt, {}},
        {"timeline -1", "lsn pg_lsn, timeline int4", "SELECT '16/B374D848'::pg_lsn, -1", std::nullopt, {}},
        {"timeline 1", "lsn pg_lsn, timeline int4", "SELECT '16/B374D848'::pg_lsn, 1", 1u, {}},
        {"timeline of another type",
         "lsn pg_lsn, timeline text",
         "SELECT '16/B374D848'::pg_lsn, '1'",
         std::nullopt,
         {}},
        {"position as text", "lsn text, timeline int4", "SELECT '16/B374D848', 1", std::nullopt,
         PgErrorKind::Conversion},
        {"position NULL", "lsn pg_lsn, timeline int4", "SELECT NULL::pg_lsn, 1", std::nullopt, PgErrorKind::Conversion},
        {"no row", "lsn pg_lsn, timeline int4", "SELECT '16/B374D848'::pg_lsn, 1 WHERE false", std::nullopt,
         PgErrorKind::RowCount},
        {"two rows", "lsn pg_lsn, timeline int4", "SELECT '16/B374D848'::pg_lsn, 1 UNION ALL SELECT '0/1', 1",
         std::nullopt, PgErrorKind::RowCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same connection calls the function again after each replacement, so the client has
        // to cope with column types that change between calls.
        sql(fake_function("nxd_start_backup(text, boolean, boolean)", std::string("TABLE(") + c.columns + ")", c.body));
        auto result = client_->start_backup("label", false);
        if (!c.error.has_value()) {
            ASSERT_TRUE(result.has_value()) << errors::chain_text(result.error());
            // The two halves of the text form are hexadecimal: '16/B374D848' has 0x16 as its high
            // part and 0xB374D848 as its low part.
            EXPECT_EQ(result->lsn, (Lsn{0x16, 0xB374D848}));
            EXPECT_EQ(result->timeline, c.timeline);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::DbError);
        ASSERT_NE(pg_source(result.error()), nullptr);
        EXPECT_EQ(pg_source(result.error())->kind(), *c.error) << errors::chain_text(result.error());
        // For a column of an unexpected type the message must name the type the client wanted to
        // read.
        if (std::string(c.name) == "position as text") {
            EXPECT_NE(pg_source(result.error())->text().find("dorvane::catalog::backup::SqlLsn"), std::string::npos);
        }
    }

    // The label and the flag arrive as parameters, quotes and all.
    sql(fake_function("nxd_start_backup(text, boolean, boolean)", "TABLE(lsn pg_lsn, timeline int4)",
                      "SELECT CASE WHEN $1 = 'it''s; DROP TABLE x' AND $2 AND NOT $3 THEN '1/2'::pg_lsn "
                      "ELSE '0/0'::pg_lsn END, 1"));
    // The fake answers 1/2 only if the label arrives unchanged, the second argument is true and
    // the third is false; otherwise it answers 0/0. A label pasted into the SQL text would break
    // at its quote instead.
    auto quoted = client_->start_backup("it's; DROP TABLE x", true);
    ASSERT_TRUE(quoted.has_value()) << errors::chain_text(quoted.error());
    EXPECT_EQ(quoted->lsn, (Lsn{1, 2}));
}

TEST_F(FakeFunctionsTest, StopBackupResults) {
    // The CASE has no ELSE, so the timeline is 7 only when the first argument is false and the
    // second true; other arguments give NULL and fail the last check. Reading the timeline thus
    // checks the arguments too.
    sql(fake_function(
        "nxd_stop_backup(boolean, boolean)", "TABLE(lsn pg_lsn, labelfile text, spcmapfile text, timeline int4)",
        "SELECT '0/3000100'::pg_lsn, E'LABEL: x\\n', E'16384 /ts\\n', CASE WHEN NOT $1 AND $2 THEN 7 END"));
    auto stop = client_->stop_backup();
    ASSERT_TRUE(stop.has_value()) << errors::chain_text(stop.error());
    EXPECT_EQ(stop->lsn, (Lsn{0, 0x3000100}));
    EXPECT_EQ(stop->label_file, "LABEL: x\n");
    EXPECT_EQ(stop->tablespace_map, "16384 /ts\n");
    EXPECT_EQ(stop->timeline, 7u);
}

// First decides availability from the version and the initial position, then reads page maps, all
// on one connection with the functions replaced in between.
TEST_F(FakeFunctionsTest, ChangeDataCapture) {
    struct Case {
        const char* name;
        const char* version;  // body of vcdc_get_version
        const char* init;     // body of vcdc_get_init_lsn, or null: the function does not exist
        Lsn since;
        // Either this or `error` is set: a value means the call must succeed with it, an empty one
        // means it must fail.
        std::optional<bool> available;
        std::optional<ErrorKind> error;
        std::vector<std::pair<const char*, const char*>> args;
    };
    // With version 1 the answer is true when the initial position is not 0/0 and lies strictly
    // below the asked one. For 1/0, the position 0/FFFFFFFF is one byte lower and gives true,
    // while 1/0 itself and 2/0 give false. 0/0 is also lower, but it counts as no position.
    const Case cases[] = {
        {"version 2",
         "SELECT 2",
         "SELECT '0/0'::pg_lsn",
         Lsn{1, 0},
         {},
         ErrorKind::CdcVersionMismatch,
         {{"expected", "1"}, {"actual", "2"}}},
        {"version -3",
         "SELECT -3",
         "SELECT '0/0'::pg_lsn",
         Lsn{1, 0},
         {},
         ErrorKind::UnexpectedCdcVersion,
         {{"version", "-3"}}},
        // Version 0 does not ask for the initial position (the function is missing).
        {"version 0", "SELECT 0", nullptr, Lsn{1, 0}, false, {}, {}},
        {"no initial position", "SELECT 1", "SELECT '0/0'::pg_lsn", Lsn{1, 0}, false, {}, {}},
        {"initial position equal", "SELECT 1", "SELECT '1/0'::pg_lsn", Lsn{1, 0}, false, {}, {}},
        {"initial position one byte below", "SELECT 1", "SELECT '0/FFFFFFFF'::pg_lsn", Lsn{1, 0}, true, {}, {}},
        {"initial position above", "SELECT 1", "SELECT '2/0'::pg_lsn", Lsn{1, 0}, false, {}, {}},
        {"version NULL", "SELECT NULL::int4", nullptr, Lsn{1, 0}, {}, ErrorKind::DbError, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = fake_function("vcdc_get_version()", "int4", c.version);
        // Dropped in every round, because a function left by the previous row would hide a client
        // that asks for the position when it should not.
        text += "DROP FUNCTION IF EXISTS vcdc_get_init_lsn();";
        if (c.init != nullptr) {
            text += fake_function("vcdc_get_init_lsn()", "pg_lsn", c.init);
        }
        sql(text);
        auto result = client_->cdc_is_available(c.since);
        if (c.available.has_value()) {
            ASSERT_TRUE(result.has_value()) << errors::chain_text(result.error());
            EXPECT_EQ(*result, *c.available);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *c.error);
        for (const auto& [name, value] : c.args) {
            EXPECT_EQ(result.error().arg(name), value) << name;
        }
    }

    // Page maps: keys from the first "PG_14_" component on, the later row wins, and
    // the position reaches the server as a pg_lsn.
    sql(fake_function("vcdc_get_changes(pg_lsn)", "TABLE(path text, pagemap bytea)",
                      "VALUES ('base/5/112', '\\x01'::bytea), "
                      "('pg_tblspc/700/PG_14_300/5/112', '\\x02'), "
                      "('pg_tblspc/701/PG_14_300/5/112', '\\x0304'), "
                      "('since/' || $1::text, '\\x')"));
    auto maps = client_->cdc_pagemaps(Lsn{0x16, 0xB374D848});
    ASSERT_TRUE(maps.has_value()) << errors::chain_text(maps.error());
    // The rows for tablespaces 700 and 701 both shorten to "PG_14_300/5/112", so the bytes 3 and 4
    // replace the earlier 2. "base/5/112" has no such component and stays whole. The "since/" key
    // echoes the parameter, and its empty bytea becomes an empty map entry, not a missing one.
    const dorvane::client::PageMaps expected = {
        {"base/5/112", {std::byte{1}}},
        {"PG_14_300/5/112", {std::byte{3}, std::byte{4}}},
        {"since/16/B374D848", {}},
    };
    EXPECT_EQ(*maps, expected);

    // The WHERE false yields the right column types with no rows, which must give an empty result
    // and not an error.
    sql(fake_function("vcdc_get_changes(pg_lsn)", "TABLE(path text, pagemap bytea)",
                      "SELECT NULL::text, NULL::bytea WHERE false"));
    auto none = client_->cdc_pagemaps(Lsn{1, 0});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // One bad row ends the whole call.
    sql(fake_function("vcdc_get_changes(pg_lsn)", "TABLE(path text, pagemap bytea)",
                      "VALUES ('base/1/1', '\\x01'::bytea), (NULL, '\\x02')"));
    auto bad = client_->cdc_pagemaps(Lsn{1, 0});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::DbError);
}

// Line breaks inside or after the text are ignored before it is matched, and each failure must
// report the text it stumbled over.
TEST_F(FakeFunctionsTest, ServerReleaseTexts) {
    struct Case {
        const char* text;  // SQL literal
        std::optional<versions::BaseVersion> release;
        std::optional<ErrorKind> error;
        const char* error_arg;
    };
    // "1.", a newline and "5.1" read as 1.5.1, and 1.4.7 counts as V1_4_0. A text of another
    // product is reported whole, with its line break removed, while an unknown NXD release is
    // reported by its number alone, without the trailing blank.
    const Case cases[] = {
        {"'NXD 1.5.2'", versions::BaseVersion::V1_5_2, {}, ""},
        {"E'NXD 1.\\n5.1'", versions::BaseVersion::V1_5_1, {}, ""},
        {"E'NXD 1.4.7\\r\\n'", versions::BaseVersion::V1_4_0, {}, ""},
        {"'PostgreSQL 15.4'", {}, ErrorKind::UnexpectedBaseVersion, "PostgreSQL 15.4"},
        {"E'Post\\ngreSQL'", {}, ErrorKind::UnexpectedBaseVersion, "PostgreSQL"},
        {"'NXD 9.9.9 '", {}, ErrorKind::ParseBaseVersion, "9.9.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The schema must be given: a bare version() in the DROP would resolve to the built-in
        // function in pg_catalog, which the server refuses to drop.
        sql(fake_function("public.version()", "text", std::string("SELECT ") + c.text));
        auto result = client_->base_version();
        if (c.release.has_value()) {
            ASSERT_TRUE(result.has_value()) << errors::chain_text(result.error());
            EXPECT_EQ(*result, *c.release);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *c.error);
        // Both kinds of failure share one message key, so the kind and the argument are what tells
        // them apart.
        EXPECT_EQ(result.error().key(), "get_cluster_version_error");
        EXPECT_EQ(result.error().arg("error"), c.error_arg);
        if (*c.error == ErrorKind::ParseBaseVersion) {
            ASSERT_NE(result.error().cause(), nullptr);
            EXPECT_EQ(result.error().cause()->text(), "Unknown version error.");
        }
    }
}

// Runs `body` in a child process, English messages registered there: on a new
// pseudo-terminal, or in a new session without any terminal.
template <class F>
pid_t run_child(F&& body, int& pty_master, bool with_terminal) {
    pid_t pid = -1;
    if (with_terminal) {
        // forkpty() gives the child a new session with the pseudo-terminal as its controlling
        // terminal and standard streams; the parent types and reads through the master side.
        pid = ::forkpty(&pty_master, nullptr, nullptr, nullptr);
    } else {
        pty_master = -1;
        pid = ::fork();
    }
    // The child does not leave this branch. _exit() ends it without running destructors or exit
    // handlers, so the copied TestServer objects and the gtest run stay the parent's business.
    if (pid == 0) {
        if (!with_terminal) {
            ::setsid();  // no controlling terminal from here on
        }
        ::setenv("LANG", "C", 1);
        ::unsetenv("LC_ALL");
        // fork() copied the parent's message state, so it is reset before the setup runs again
        // under the environment set just above.
        tolmen::reset_for_tests();
        (void)dorvane::locale::setup_tolmen();
        ::_exit(body());
    }
    return pid;
}

// The child's exit status; a child still running after the time limit is killed and
// counts as hung (-1).
int wait_child(pid_t pid, std::chrono::seconds limit) {
    // WNOHANG makes waitpid() return 0 while the child runs, so the condition holds once the child
    // has been reaped and `status` is filled in.
    int status = 0;
    if (dorvane::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit,
                                     std::chrono::milliseconds(20))) {
        // Death by a signal is mapped the way shells do it: signal 11 gives 139, which cannot be
        // confused with an Outcome value.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // An exit status lies between 0 and 255, so -1 is free to mean a hang.
    return -1;
}

// What a child reports through its exit status.
enum Outcome : int {
    // The values start at 10 to stay apart from the usual 0 and 1 and below the 128 where signals
    // begin.
    k_connected = 10,
    k_failed_to_connect_prompt = 11,  // FailedToConnect caused by the prompt's error
    k_db_error = 12,
    k_other_error = 13,
    k_password_not_kept = 14,
    k_second_connect_failed = 15,
};

// Runs in the child, where a failed gtest assertion would be lost to the parent, so the result is
// returned as an Outcome. `typed` is what the options must hold after a successful connect; it is
// not looked at when connecting fails.
int connect_in_child(ConnectionOptions options, const std::string& typed) {
    auto client = DefaultClient::connect(options);
    if (!client.has_value()) {
        // The refusal names the reason in plain words.
        if (client.error().kind() == ErrorKind::FailedToConnect &&
            dynamic_cast<const PromptError*>(client.error().cause()) != nullptr &&
            errors::chain_text(client.error()).find("could not be read from the terminal") != std::string::npos) {
            return k_failed_to_connect_prompt;
        }
        return client.error().kind() == ErrorKind::DbError ? k_db_error : k_other_error;
    }
    if (options.password != typed) {
        return k_password_not_kept;
    }
    // The typed password is kept: the next connection asks nothing.
    return DefaultClient::connect(options).has_value() ? k_connected : k_second_connect_failed;
}

// Without a controlling terminal the prompt has nowhere to read from, so connecting must fail with
// the prompt's error. A child that waits for input instead is killed after 60 seconds and shows up
// as -1.
TEST(ClientPromptTest, NoTerminalFailsAtOnce) {
    auto server = TestServer::create();
    server.create_role("md5_user", k_md5_password, AuthMethod::Md5);
    int master = -1;
    const pid_t pid =
        run_child([&] { return connect_in_child(socket_options(server, "md5_user"), ""); }, master, false);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_child(pid, std::chrono::seconds(60)), k_failed_to_connect_prompt);
}

// Reads the terminal until `text` has appeared `count` times in all that was read.
bool read_until(int master, std::string& seen, const std::string& text, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Counts in everything read so far, so a prompt split across two reads is still found.
    auto occurrences = [&] {
        int n = 0;
        for (auto at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    // The count is checked before reading, since an earlier call may already have picked up the
    // text and no more output would come.
    while (occurrences() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        pollfd pfd{master, POLLIN, 0};
        // The short timeout brings the loop back to the deadline check every 100 ms; an
        // interrupted poll is simply tried again.
        if (::poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails once the child's side is closed, so this is the end
        // of output and what has been seen decides.
        if (n <= 0) {
            return occurrences() >= count;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of output or an error. Call it after the child has ended, because read() would
// otherwise block waiting for more.
void drain(int master, std::string& seen) {
    char buffer[256];
    for (ssize_t n = 0; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<std::size_t>(n));
    }
}

// Plays the user at the terminal: waits for each prompt, types an answer, then judges the child by
// its exit status and by everything it printed.
TEST(ClientPromptTest, AsksOnTheTerminalOnce) {
    auto server = TestServer::create();
    server.create_role("md5_user", k_md5_password, AuthMethod::Md5);
    server.create_role("scram_user", k_scram_password, AuthMethod::ScramSha256);
    const std::string prompt = "Input your password: ";

    struct Case {
        const char* user;
        std::vector<std::string> answers;  // lines typed, one per prompt
        std::string kept;                  // the password the child must end up with
        int outcome;
    };
    // The wrong answer ends as a DbError, unlike a wrong password given in the options, which is a
    // FailedToConnect. Its `kept` value is not reached, as the child returns before comparing it.
    const Case cases[] = {
        // An empty answer asks again; the second answer is used.
        {"md5_user", {"", k_md5_password}, k_md5_password, k_connected},
        {"scram_user", {k_scram_password}, k_scram_password, k_connected},
        // A wrong answer is not asked again: the second attempt's error ends it.
        {"scram_user", {"Wrong-Pass-9"}, "", k_db_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + std::string(" ") + std::to_string(c.answers.size()));
        int master = -1;
        const pid_t pid =
            run_child([&] { return connect_in_child(socket_options(server, c.user), c.kept); }, master, true);
        ASSERT_GT(pid, 0);
        std::string seen;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // Waiting for prompt number i + 1 keeps the typing in step with the child: for two
            // answers the second line is sent only after the prompt has appeared twice.
            ASSERT_TRUE(read_until(master, seen, prompt, static_cast<int>(i) + 1)) << seen;
            const std::string line = c.answers[i] + "\n";
            ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        EXPECT_EQ(wait_child(pid, std::chrono::seconds(60)), c.outcome) << seen;
        // Output after the last prompt was not read by the loop above; without it an extra prompt
        // or an echoed answer would go unnoticed.
        drain(master, seen);
        ::close(master);
        // Asked exactly once per answer, and nothing typed was echoed.
        int prompts = 0;
        for (auto at = seen.find(prompt); at != std::string::npos; at = seen.find(prompt, at + 1)) {
            ++prompts;
        }
        // The child connects a second time after a success, so a password that was not reused
        // would show here as one prompt too many.
        EXPECT_EQ(prompts, static_cast<int>(c.answers.size())) << seen;
        for (const auto& answer : c.answers) {
            // An empty string is found at offset 0 of any text, so the empty answer has to be left
            // out of the echo check.
            if (!answer.empty()) {
                EXPECT_EQ(seen.find(answer), std::string::npos) << seen;
            }
        }
    }
}

}  // namespace
