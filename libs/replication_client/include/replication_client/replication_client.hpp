// The replication link: a connection in replication mode over libpq, its commands, the
// rows they return and the two copy streams (base backup and WAL).
//
// Usage (each call blocks its thread until the server answers; one thread per connection):
//
//   namespace rc = pglink::replication_client;
//   auto conn = TRY(rc::connect(parameters));   // libpq keyword/value pairs with "replication"
//   auto client = TRY(rc::ReplicationClient::new_(std::move(conn)));
//   client.server_version();                    // 150004 for "15.4"; 0 when not reported
//   auto system = TRY(client.identify_system());
//   auto seg = TRY(client.wal_segment_size());  // SHOW wal_segment_size, checked
//   TRY(client.create_replication_slot("s1", /*temporary=*/true, rc::ReplicationSlotOptions::PhysicalReserveWal));
//
//   // WAL: start where a segment begins; write what arrives; report honestly.
//   auto wal = TRY(client.start_replication({.slot_name = "s1", .start_position = start.to_string(),
//                                            .timeline = system.timeline}));
//   for (;;) {
//       auto item = TRY(wal.next(std::chrono::milliseconds(500)));   // bounded wait
//       if (auto* data = std::get_if<rc::XLogData>(&item)) { write(data->wal_data);
//           TRY(wal.report_written(data->end())); }                     // after write()
//       ...  TRY(wal.report_flushed(end_synced));                        // after fsync()
//       if (std::holds_alternative<rc::StreamEnd>(item)) break;
//   }
//   TRY(wal.send_copy_done());
//
//   // Base backup: rows and archives, already checked, in the server's order.
//   rc::BaseBackupOptionsExt options{.options = {.label = "1ABC", .progress = true}};
//   auto stream = TRY(client.base_backup_for_server_version(options, client.server_version()));
//   rc::BaseBackupReader reader(std::move(stream), client.server_version());
//   for (;;) {
//       auto event = TRY(reader.next());
//       // StartPosition, Tablespace..., ArchiveStart, ArchiveData..., Progress,
//       // ..., EndPosition, then BackupEnd.
//       if (std::holds_alternative<rc::BackupEnd>(event)) break;
//   }
//
// Server notices on these connections go to the logger (target
// "pglink::replication_client"; a warning at warn level, any other notice at info),
// or to the handler a replication client was given; never to the terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <libpq-fe.h>

#include "nxdx/pure/page.hpp"
#include "nxdx/pure/wal.hpp"
#include "replication_client/error.hpp"
#include "replication_client/messages.hpp"
#include "replication_client/options.hpp"
#include "replication_client/rows.hpp"
#include "replication_client/start_wait.hpp"

namespace pglink::config {

// The start-up parameter "replication".
enum class ReplicationParameter {
    True,      // "true": a physical replication connection
    False,     // "false": an ordinary connection (no parameter is sent)
    Database,  // "database": a replication connection bound to the configured database
};
[[nodiscard]] const char* as_str(ReplicationParameter value);
[[nodiscard]] inline bool is_enabled(ReplicationParameter value) { return value != ReplicationParameter::False; }

}  // namespace pglink::config

namespace pglink {

struct ConnDeleter {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
// An open libpq connection, closed when dropped.
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// A notice the server sent (NoticeResponse): a warning, a notice, an informational line.
struct ServerNotice {
    std::string severity;  // as the server wrote it ("WARNING", or its translation)
    bool warning = false;  // a WARNING, whatever the server's language
    std::string sqlstate;
    std::string message;
};
using NoticeHandler = std::function<void(const ServerNotice&)>;

// The default handling of a notice: a log line "<severity>: <message>", target
// "pglink::replication_client", at warn level for a warning and info for the rest.
void log_server_notice(const ServerNotice& notice);

// The outcome of one connection attempt that failed.
struct ConnectFailure {
    replication_client::Error error;  // `Connect`, with libpq's text
    bool needs_password = false;  // the server asked for a password that was not given
};

// Opens a connection from libpq keyword/value pairs (expand_dbname off: a database
// name is a name, never a connection string) and routes the server's notices to the
// logger. The pairs hold the password when there is one: they are never logged.
[[nodiscard]] std::expected<Conn, ConnectFailure> connect(const std::vector<std::pair<std::string, std::string>>& parameters);
// Whether a server answers with these parameters, whatever it would say to the login
// (PQpingParams: anything but no response at all).
[[nodiscard]] bool server_answers(const std::vector<std::pair<std::string, std::string>>& parameters);

// libpq's last error text on the connection, without its final line break.
[[nodiscard]] std::string connection_error_text(const PGconn* conn);

// The server version number of a version text: major × 10000 + minor for "15.4",
// major × 10000 + minor × 100 + patch for "9.6.24", from the leading numbers only, so
// "15.18 (Debian 15.18-0+deb12u1)" gives 150018 and "16beta1" gives 160000. A text that
// does not begin with a number is "error parsing response from server".
[[nodiscard]] std::expected<std::uint32_t, replication_client::Error> parse_server_version(std::string_view text);

}  // namespace pglink

namespace pglink::replication_client {

using nxdx::pure::page::Lsn;
using nxdx::pure::wal::WalSegSize;

// A copy message as libpq handed it over; freed when dropped.
class CopyBuffer {
public:
    CopyBuffer() = default;
    CopyBuffer(char* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] std::span<const std::byte> bytes() const {
        return {reinterpret_cast<const std::byte*>(data_.get()), size_};
    }

private:
    struct Free {
        void operator()(char* p) const { PQfreemem(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
};

// The connection state shared by a client and the stream it started.
struct Connection;

// Breaks off the connection from another thread: the socket is shut down, so that a
// call waiting on it, or the next one, ends at once with "connection closed", also
// when the server or the network has stopped answering; the server then ends the
// command. The connection must outlive the handle's last use.
class AbortHandle {
public:
    explicit AbortHandle(const Connection& connection);
    void abort() const noexcept;

private:
    int socket_ = -1;
};

// Items common to both streams.
struct CopyBothStart {};  // the server switched to copy-both (START_REPLICATION)
struct CopyOutStart {};   // the server starts a copy-out (an archive, or all of them from 15 on)
struct CommandComplete {
    std::uint64_t rows = 0;
};
struct CopyDone {};
struct StreamEnd {};  // the command is over (CommandComplete of the WAL stream; ReadyForQuery of a base backup)
struct Idle {};       // nothing arrived within the wait given to `next`

// A WAL data message together with the buffer its `wal_data` views.
struct WalData : XLogData {
    CopyBuffer buffer;
};

using StartReplicationResponse = std::variant<WalData, PrimaryKeepAliveBody, CopyBothStart, Idle, StreamEnd>;

// The copy-both exchange of one START_REPLICATION.
//
// Checks every WAL data message: the first must start at the requested position, each
// later one where the previous one ended (a gap or an overlap is `WalDiscontinuity`).
// Status updates carry only what the caller reported: written = the end of the WAL it
// wrote, flushed = the end of the WAL it synced to disk (0 until then), applied = 0.
// One is sent for every keep-alive that asks for a reply, on its own every status
// interval (10 s by default, below any sane wal_sender_timeout) from `next`, and a
// last one by `send_copy_done`, so the server (and a slot) learns the final positions.
//
// With the client's idle timeout set, the stream fails with `Timeout` when nothing at
// all (no data, no keep-alive) has arrived for that long, however often `next` is
// called. Once the server has been silent for half of it, the status updates (then
// sent at least every quarter of it) ask for a reply, so a live but idle server
// always answers in time.
class WalReplicationStream {
public:
    WalReplicationStream(std::shared_ptr<Connection> connection, Lsn start);
    WalReplicationStream(WalReplicationStream&&) noexcept;
    WalReplicationStream& operator=(WalReplicationStream&&) noexcept;
    ~WalReplicationStream();

    // The next item, waiting at most `wait` (Idle when nothing arrived by then).
    [[nodiscard]] std::expected<StartReplicationResponse, Error> next(
        std::chrono::milliseconds wait = std::chrono::milliseconds::max());

    // The caller wrote the WAL up to `end`; it must not be past what was received.
    [[nodiscard]] std::expected<void, Error> report_written(Lsn end);
    // The caller synced the WAL up to `end` to disk; it must not be past what was written.
    [[nodiscard]] std::expected<void, Error> report_flushed(Lsn end);
    [[nodiscard]] Lsn written() const;
    [[nodiscard]] Lsn flushed() const;
    // The end of the WAL received so far (the start position before any data).
    [[nodiscard]] Lsn received_end() const;

    // Sends a status update now with the reported positions.
    [[nodiscard]] std::expected<void, Error> send_status_update(bool reply_requested = false);
    void set_status_interval(std::chrono::milliseconds interval);

    // Ends the exchange from our side: a last status update, then CopyDone; the server
    // then finishes the command.
    [[nodiscard]] std::expected<void, Error> send_copy_done();
    // Ends the exchange as the protocol asks: `send_copy_done`, then reads (and drops)
    // what the server still sends until its own CopyDone, the command's completion and
    // ReadyForQuery, within the idle timeout. The connection is then idle, and closing
    // it ends the server's side cleanly; the stream has ended (`StreamEnd`).
    [[nodiscard]] std::expected<void, Error> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

using BaseBackupResponse =
    std::variant<BaseBackupInfo, TablespaceInfo, CopyBuffer, CopyOutStart, CommandComplete, CopyDone, StreamEnd>;

// The responses of one BASE_BACKUP, as they arrive: position rows, tablespace rows,
// copy-out starts, copy data (raw payloads), command completions, copy done, and the
// end (ReadyForQuery). A row that is neither a position nor a tablespace row is
// "Unexpected server response". Most callers read it through `BaseBackupReader`.
class BaseBackupReplicationStream {
public:
    explicit BaseBackupReplicationStream(std::shared_ptr<Connection> connection);
    BaseBackupReplicationStream(BaseBackupReplicationStream&&) noexcept;
    BaseBackupReplicationStream& operator=(BaseBackupReplicationStream&&) noexcept;
    ~BaseBackupReplicationStream();

    // The next response; a wait for the server that lasts past `until` ends the
    // stream with `Timeout`.
    [[nodiscard]] std::expected<BaseBackupResponse, Error> next(
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // A handle that breaks off the base backup from another thread.
    [[nodiscard]] AbortHandle abort_handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The events of a base backup, decoded and checked, the same for every server version.
struct StartPosition {
    BaseBackupInfo info;
};
struct EndPosition {
    BaseBackupInfo info;
};
struct Tablespace {
    TablespaceInfo info;
};
// A new archive begins; data that follows belongs to it.
struct ArchiveStart {
    std::string name;                            // "base.tar" or "<oid>.tar"
    std::optional<std::uint32_t> tablespace_oid;  // none: the main data directory
    std::string location;                        // the tablespace's directory on the server ("" for base)
};
// Bytes of the current archive (tar); `bytes` views `buffer`.
struct ArchiveData {
    CopyBuffer buffer;
    std::span<const std::byte> bytes;
};
// The server's count of bytes sent so far (when progress was asked for).
struct Progress {
    std::uint64_t bytes_done = 0;
};
struct BackupEnd {};

using BaseBackupEvent =
    std::variant<StartPosition, Tablespace, ArchiveStart, ArchiveData, Progress, EndPosition, BackupEnd>;

// Reads a BASE_BACKUP stream into `BaseBackupEvent`s and refuses a stream that is not
// whole: archive names other than "base.tar" and "<digits>.tar" (`InvalidArchiveName`),
// data before the first archive or after the manifest (`InvalidDataStream`), an
// unknown sub-message kind (`UnknownStreamPrefix`), and a stream that ends before
// the end-position row or inside a tar entry (`TruncatedStream`). Servers before
// version 15 send one copy-out per archive in the order of the tablespace rows with
// the main data directory last; their archives get the same `ArchiveStart` events.
//
// Its waits for the server are bounded by the limits it is given, phase by phase
// (none by default). Before the start position the server runs the backup's
// checkpoint, which may first wait for a spread checkpoint already under way: with a
// `start_probe`, the reader asks it how the backup stands every half `silence` (at
// most every 10 s) and waits as long as it answers that it still works toward the
// start position; otherwise, or when the probe cannot ask, the start position must
// come within `start` of the reader's making (`StartWaitRules`). From then on the server
// may stay silent for at most `silence` at a time, except after the main archive
// while the server waits for the WAL to be archived (`server_waits_for_archive`),
// which takes as long as the server's archiver does. Such a server keeps the main
// archive's last bytes in its send buffer until its first notice about that wait, so
// inside the main archive the silence allowed is then at least 15 s. A limit that passes ends the
// stream with `Timeout`, saying which wait it was.
class BaseBackupReader {
public:
    BaseBackupReader(BaseBackupReplicationStream stream, std::uint32_t server_version);
    BaseBackupReader(BaseBackupReader&&) noexcept;
    BaseBackupReader& operator=(BaseBackupReader&&) noexcept;
    ~BaseBackupReader();

    void set_limits(const BaseBackupLimits& limits);
    // Asked while the start position has not come (see above); it runs on the thread
    // that calls `next`, inside that call.
    void set_start_probe(StartProbe probe);
    [[nodiscard]] std::expected<BaseBackupEvent, Error> next();
    [[nodiscard]] StartWait start_wait() const;
    [[nodiscard]] AbortHandle abort_handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A connection in replication mode and the commands sent on it. The connection
// carries one command at a time; START_REPLICATION and BASE_BACKUP occupy it until
// their stream ends. Dropping the client and its streams closes the connection.
class ReplicationClient {
public:
    // Takes over an open connection made with "replication" set; reads the server
    // version from its "server_version" parameter (0 when absent).
    [[nodiscard]] static std::expected<ReplicationClient, Error> new_(Conn conn);

    // major × 10000 + minor (150004); 0 when the server did not report it.
    [[nodiscard]] std::uint32_t server_version() const;
    // The process id of the server's side of this connection (its WAL sender).
    [[nodiscard]] int backend_pid() const;
    // A wait for the server longer than this ends a command or a stream with
    // `Timeout`; none by default (a checkpoint before a base backup may take long).
    void set_idle_timeout(std::optional<std::chrono::milliseconds> timeout);
    // The server's notices on this connection go to `handler` instead of the log.
    void set_notice_handler(NoticeHandler handler);

    // "IDENTIFY_SYSTEM"
    [[nodiscard]] std::expected<SystemInformation, Error> identify_system();
    // "SHOW <name>": the setting's text; the name must be a plain identifier.
    [[nodiscard]] std::expected<std::string, Error> show(std::string_view name);
    // SHOW wal_segment_size, read ("16MB", "1GB") and checked: `InvalidWalSegSize`
    // unless a power of two from 1 MiB to 1 GiB.
    [[nodiscard]] std::expected<WalSegSize, Error> wal_segment_size();
    // SHOW wal_sender_timeout, read ("60s", "500ms", "1min", "0"); 0 when the server
    // never times a replication peer out.
    [[nodiscard]] std::expected<std::chrono::milliseconds, Error> wal_sender_timeout();
    // SHOW checkpoint_timeout, read the same way ("5min"): the longest time between
    // the server's timed checkpoints.
    [[nodiscard]] std::expected<std::chrono::milliseconds, Error> checkpoint_timeout();
    // "TIMELINE_HISTORY <n>;"
    [[nodiscard]] std::expected<TimelineHistory, Error> timeline_history(std::uint64_t timeline);
    // "CREATE_REPLICATION_SLOT <name> [TEMPORARY] <options>;". An existing slot is a
    // `Db` error with SQLSTATE 42710.
    [[nodiscard]] std::expected<ReplicationSlotInfo, Error> create_replication_slot(std::string_view name,
                                                                                    bool temporary,
                                                                                    ReplicationSlotOptions options);
    // Sends START_REPLICATION; the server's answer is met by the stream's first `next`.
    [[nodiscard]] std::expected<WalReplicationStream, Error> start_replication(const StartReplicationOptions& options);
    // Sends BASE_BACKUP in the syntax of `server_version`.
    [[nodiscard]] std::expected<BaseBackupReplicationStream, Error> base_backup_for_server_version(
        const BaseBackupOptionsExt& options, std::uint32_t server_version);

private:
    ReplicationClient(std::shared_ptr<Connection> connection, std::uint32_t server_version)
        : connection_(std::move(connection)), server_version_(server_version) {}

    std::shared_ptr<Connection> connection_;
    std::uint32_t server_version_ = 0;
};

}  // namespace pglink::replication_client
