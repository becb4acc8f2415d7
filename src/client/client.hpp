// The SQL client for the NXD server.
//
// `Client` names what the backup commands need of a server connection; the
// `DefaultClient` implements it over one ordinary libpq connection. `open_connection`
// is the one way any connection of the program (SQL or replication) is opened: it
// asks for the password once on the terminal when the server wants one that was not
// given, and stores the typed password into the caller's options so that later
// connections from the same options do not ask again.
//
// Each call blocks until the server has answered. A connection belongs to one thread
// at a time. Statements are sent with their values as parameters only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/backward_compatibility/versions/versions.hpp"
#include "client/auth_prompt.hpp"
#include "client/config.hpp"
#include "client/connection_options.hpp"
#include "client/error.hpp"
#include "client/pg.hpp"
#include "nxdx/pure/page.hpp"

namespace dorvane::client {

struct StartBackup {
    nxdx::pure::page::Lsn lsn;
    std::optional<std::uint32_t> timeline;
};

struct StopBackup {
    nxdx::pure::page::Lsn lsn;
    std::string label_file;      // the text to store as "backup_label", byte for byte
    std::string tablespace_map;  // the "tablespace_map" text
    std::optional<std::uint32_t> timeline;
};

// Change-data-capture page maps: relation path -> the server's raw page map of that
// segment. Paths compare by their components.
using PageMaps = std::map<std::filesystem::path, std::vector<std::byte>>;

class Client {
public:
    virtual ~Client() = default;
    // Starts a backup on the server with `label`; logs "starting_backup_msg".
    [[nodiscard]] virtual std::expected<StartBackup, Error> start_backup(std::string_view label,
                                                                         bool fast_checkpoint) = 0;
    // Stops the backup started on this connection.
    [[nodiscard]] virtual std::expected<StopBackup, Error> stop_backup() = 0;
    // The pages changed since `lsn`, as the server's change-data capture reports them.
    [[nodiscard]] virtual std::expected<PageMaps, Error> cdc_pagemaps(nxdx::pure::page::Lsn lsn) = 0;
    // Whether the server's change-data capture covers the changes since `lsn`.
    [[nodiscard]] virtual std::expected<bool, Error> cdc_is_available(nxdx::pure::page::Lsn lsn) = 0;
};

// Opens a connection from the options (see the file comment for the password).
// Fails with `FailedToConnect`, or with `DbError` when the attempt with the typed
// password fails. `replication` asks for a replication connection.
[[nodiscard]] std::expected<pg::Conn, Error> open_connection(
    ConnectionOptions& options, config::ReplicationParameter replication = config::ReplicationParameter::False);

// Whether a server answers at the address the options name, whatever it would say
// to this user (a refused login or an unknown database is an answer). Never prompts;
// each address is given `timeout_seconds` of the options, or 10 seconds.
[[nodiscard]] bool server_answers(const ConnectionOptions& options);

// Cancels, from another thread, the statement running on the connection it was made
// from (the server's stop call waiting for archiving, for instance): the server ends
// that statement with an error, and the connection stays usable. It asks over a
// connection of its own, as libpq's cancel request does; it must not outlive the
// connection's client.
class StatementCanceller {
public:
    explicit StatementCanceller(PGcancel* cancel) : cancel_(cancel) {}
    // True when the request reached the server, which may have ended the statement
    // already; the failure's text otherwise.
    [[nodiscard]] std::expected<void, std::string> cancel() const;

private:
    struct Free {
        void operator()(PGcancel* cancel) const;
    };
    std::unique_ptr<PGcancel, Free> cancel_;
};

class DefaultClient final : public Client {
public:
    [[nodiscard]] static std::expected<DefaultClient, Error> connect(ConnectionOptions& options);

    DefaultClient(DefaultClient&&) noexcept = default;
    DefaultClient& operator=(DefaultClient&&) noexcept = default;

    [[nodiscard]] std::expected<StartBackup, Error> start_backup(std::string_view label, bool fast_checkpoint) override;
    [[nodiscard]] std::expected<StopBackup, Error> stop_backup() override;
    [[nodiscard]] std::expected<PageMaps, Error> cdc_pagemaps(nxdx::pure::page::Lsn lsn) override;
    [[nodiscard]] std::expected<bool, Error> cdc_is_available(nxdx::pure::page::Lsn lsn) override;

    // What cancels the statement that runs on this connection, from another thread;
    // none when libpq cannot make one (no connection).
    [[nodiscard]] std::optional<StatementCanceller> canceller() const;

    // The server's catalog version number.
    [[nodiscard]] std::expected<std::uint32_t, Error> cluster_version();
    // The system identifier of the server's cluster, as its control file holds it.
    [[nodiscard]] std::expected<std::uint64_t, Error> system_identifier();
    // Whether the server is in recovery (a standby), and the timeline of the latest
    // checkpoint in its control file.
    struct RecoveryState {
        bool in_recovery = false;
        std::uint32_t checkpoint_timeline = 0;
    };
    [[nodiscard]] std::expected<RecoveryState, Error> recovery_state();
    // What the server's archiver reports (pg_stat_archiver): the files archived and
    // the last of them, the failed attempts, and the segment and time of the last
    // failure (empty when none failed). Asked with a wait for the answer until `until`
    // at most; a question that gets no answer in time leaves this connection unusable.
    struct ArchiverState {
        std::uint64_t archived_count = 0;
        std::string last_archived_wal;
        std::uint64_t failed_count = 0;
        std::string last_failed_wal;
        std::string last_failed_time;
    };
    [[nodiscard]] std::expected<ArchiverState, Error> archiver_state(std::chrono::steady_clock::time_point until);
    // The name of the WAL segment the server writes its next record into (on a
    // standby: the segment of the last record replayed).
    [[nodiscard]] std::expected<std::string, Error> current_wal_segment();
    // The server's `data_directory` setting; empty when the role may not read it
    // (neither a superuser nor a member of pg_read_all_settings).
    [[nodiscard]] std::expected<std::string, Error> data_directory();
    // The server's `archive_mode` setting ("off", "on", "always").
    [[nodiscard]] std::expected<std::string, Error> archive_mode();
    // The server release named by `select version();`, which must begin with "NXD".
    [[nodiscard]] std::expected<catalog::backward_compatibility::versions::BaseVersion, Error> base_version();
    // The databases that have objects in the tablespace.
    [[nodiscard]] std::expected<std::vector<std::uint32_t>, Error> db_oids_by_tablespace_oid(std::uint32_t oid);

    // Every tablespace of the server but the data directory's own two, by object id,
    // with its location as the server gives it (`pg_tablespace_location`: a relative
    // "pg_tblspc/<oid>" for one made in place).
    [[nodiscard]] std::expected<std::vector<std::pair<std::uint32_t, std::string>>, Error> tablespace_locations();

    // How the base backup that the server process `sender_pid` (the WAL sender of a
    // replication connection) runs stands, as pg_stat_progress_basebackup shows it,
    // asked with a wait for the answer until `until` at most. A question that gets no
    // answer in time leaves this connection unusable: every later call fails.
    struct BaseBackupPhase {
        enum class Answer {
            Phase,     // `phase` holds the server's name of it ("waiting for checkpoint to finish")
            NoSender,  // the server runs no base backup in that process
            Unknown,   // the question cannot be asked (no such view, no right to see the phase,
                       // the connection is gone)
            NoAnswer,  // no answer in time
        };
        Answer answer = Answer::Unknown;
        std::string phase;
    };
    [[nodiscard]] BaseBackupPhase base_backup_phase(int sender_pid, std::chrono::steady_clock::time_point until);

private:
    explicit DefaultClient(pg::Conn conn) : conn_(std::move(conn)) {}
    // Runs a statement; a failure becomes `DbError`, and a connection lost on the way
    // is also reported once on standard error.
    [[nodiscard]] std::expected<pg::Rows, Error> run(std::string_view sql, std::span<const pg::Param> params = {});

    pg::Conn conn_;
    bool loss_reported_ = false;
    bool stalled_ = false;  // a statement still runs on the connection after its wait ran out
};

}  // namespace dorvane::client
