/*
 * Sends replication commands over one libpq connection and turns the answers into typed values or
 * streams. A command that answers with one row is sent, read and drained in a single call, so the
 * connection is idle for the next one. The two streaming commands are only sent; their answer is
 * read by the first `next()` of the stream returned. Client and streams share one `Connection`, so
 * no other command can run until a stream has been read to its end. The WAL stream also talks
 * back: its `next()` sends the status updates that fall due, so the caller has to keep calling it.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "connection.hpp"
#include "errors/try.hpp"
#include "replication_client/replication_client.hpp"

namespace pglink::replication_client {

namespace {

Error unexpected(std::string detail = {}) { return Error(ErrorKind::UnexpectedServerResponse, std::move(detail)); }

// Reads what is left of the command's results, so the connection is idle again.
std::expected<void, Error> drain(Connection& connection) {
    // libpq accepts a new command only after the previous one has given a null result, so this
    // reads on to that null, whatever the results before it say.
    for (;;) {
        auto result = TRY(connection.next_result());
        if (result == nullptr) {
            return {};
        }
    }
}

// Runs a command that answers with one row and reads it with `T::try_from_row`.
template <class T>
std::expected<T, Error> single_row(Connection& connection, const std::string& text) {
    TRY(connection.send_query(text));
    auto result = TRY(connection.next_result());
    // Null as the very first result means the command gave no answer at all. It is also the end of
    // the results, so there is nothing to drain.
    if (result == nullptr) {
        return std::unexpected(unexpected());
    }
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_FATAL_ERROR) {
        // The error is built before the drain, and the drain's own outcome is dropped, so the
        // caller gets the server's reason and not a later failure.
        auto error = result_error(connection, result.get());
        (void)drain(connection);
        return std::unexpected(std::move(error));
    }
    // Exactly one row is accepted: none and two are both refused.
    if (status != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        (void)drain(connection);
        return std::unexpected(unexpected());
    }
    // `Row` shares ownership of its result, so the result passes from the unique pointer to a
    // shared one that frees it with `PQclear`.
    const std::shared_ptr<const PGresult> shared(result.release(), PQclear);
    // Not checked until the drain is done: a row that does not read still leaves the connection
    // idle.
    auto value = T::try_from_row(Row(shared, 0));
    TRY(drain(connection));
    return value;
}

// A number followed by one of `units` (a suffix and its factor), as SHOW writes a
// setting; `kind` for any other text or a number too large to be a setting.
std::expected<std::uint64_t, Error> parse_setting(
    std::string_view text, std::initializer_list<std::pair<std::string_view, std::uint64_t>> units,
    ErrorKind kind) {
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // `from_chars` into an unsigned number takes neither a sign nor leading blanks, so "-1" and "
    // 5" end here, as does text without digits.
    if (ec != std::errc{} || end == text.data() || number > (1ULL << 40)) {
        return std::unexpected(Error(kind, std::string(text)));
    }
    // All that follows the digits is the unit and must match a suffix whole and in the same case:
    // "16MB" splits into 16 and "MB" and gives 16 * 1048576 = 16777216, while "16mb" matches none.
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    for (const auto& [suffix, factor] : units) {
        if (unit == suffix) {
            return number * factor;
        }
    }
    return std::unexpected(Error(kind, std::string(text)));
}

// "16MB", "1GB", "512kB": the unit suffixes SHOW writes for a size in bytes.
std::expected<std::uint64_t, Error> parse_size_setting(std::string_view text) {
    // The empty suffix lets a bare number through as bytes. "512kB" gives 512 * 1024 = 524288.
    return parse_setting(text, {{"", 1}, {"B", 1}, {"kB", 1024}, {"MB", 1024 * 1024}, {"GB", 1024ULL * 1024 * 1024}},
                         ErrorKind::InvalidWalSegSize);
}

// "60s", "500ms", "1min", "0": the unit suffixes SHOW writes for a time in milliseconds.
std::expected<std::chrono::milliseconds, Error> parse_time_setting(std::string_view text) {
    // A bare number counts as milliseconds, so "0" gives 0; "1min" gives 60000.
    const std::uint64_t ms = TRY(parse_setting(
        text, {{"", 1}, {"ms", 1}, {"s", 1000}, {"min", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}},
        ErrorKind::ParseInt));
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

// ----- ReplicationClient -----

std::expected<ReplicationClient, Error> ReplicationClient::new_(Conn conn) {
    if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
        return std::unexpected(Error(ErrorKind::ConnectionClosed, connection_error_text(conn.get())));
    }
    // libpq waits for whole results; the streams rely on non-blocking reads.
    PQsetnonblocking(conn.get(), 0);
    // Stays 0 when the server reported no version; a version that is reported but does not read
    // fails the whole construction.
    std::uint32_t version = 0;
    if (const char* text = PQparameterStatus(conn.get(), "server_version"); text != nullptr) {
        version = TRY(parse_server_version(text));
    }
    // On the heap and shared: the streams keep the connection alive by themselves, and its address
    // stays the same when the client is moved, which matters because `set_notice_handler` hands
    // out the raw pointer.
    auto connection = std::make_shared<Connection>();
    connection->conn = std::move(conn);
    return ReplicationClient(std::move(connection), version);
}

std::uint32_t ReplicationClient::server_version() const { return server_version_; }

int ReplicationClient::backend_pid() const { return PQbackendPID(connection_->get()); }

// Stored on the shared connection, so it also applies to a stream already open: the WAL stream
// reads it afresh on each turn of its loop. Without a value, silence never ends that stream's
// wait.
void ReplicationClient::set_idle_timeout(std::optional<std::chrono::milliseconds> timeout) {
    connection_->idle_timeout = timeout;
}

void ReplicationClient::set_notice_handler(NoticeHandler handler) {
    connection_->notice_handler = std::move(handler);
    // The receiver gets the connection's raw address, through which the handler stored just above
    // can be found; hence the handler is put in place first.
    set_notice_receiver(connection_->get(), connection_.get());
}

std::expected<SystemInformation, Error> ReplicationClient::identify_system() {
    return single_row<SystemInformation>(*connection_, "IDENTIFY_SYSTEM");
}

std::expected<std::string, Error> ReplicationClient::show(std::string_view name) {
    // The name goes into the command text unquoted, so just lowercase letters, digits and
    // underscores pass: "wal_segment_size" does, "my.setting" does not. The check comes before
    // anything is sent and leaves the connection as it was.
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) {
            return std::unexpected(Error(ErrorKind::InvalidConfiguration, "not a setting name"));
        }
    }
    // An empty name passes the loop above, having no character to refuse, and would send "SHOW ;".
    if (name.empty()) {
        return std::unexpected(Error(ErrorKind::InvalidConfiguration, "not a setting name"));
    }
    TRY(connection_->send_query(fmt::format("SHOW {};", name)));
    auto result = TRY(connection_->next_result());
    if (result == nullptr) {
        return std::unexpected(unexpected());
    }
    if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR) {
        auto error = result_error(*connection_, result.get());
        (void)drain(*connection_);
        return std::unexpected(std::move(error));
    }
    // The order matters: the value at row 0, column 0 may be asked about only once one row and one
    // column are known to be there.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1 ||
        PQnfields(result.get()) != 1 || PQgetisnull(result.get(), 0, 0) != 0) {
        (void)drain(*connection_);
        return std::unexpected(unexpected());
    }
    // `PQgetvalue` points into the result, so the text is copied to outlive it.
    std::string text(PQgetvalue(result.get(), 0, 0), static_cast<std::size_t>(PQgetlength(result.get(), 0, 0)));
    TRY(drain(*connection_));
    return text;
}

std::expected<WalSegSize, Error> ReplicationClient::wal_segment_size() {
    const std::string text = TRY(show("wal_segment_size"));
    const std::uint64_t bytes = TRY(parse_size_setting(text));
    auto size = WalSegSize::new_(bytes);
    if (!size.has_value()) {
        // Reports the text the server sent, such as "16MB", and not the number derived from it.
        return std::unexpected(Error(ErrorKind::InvalidWalSegSize, text));
    }
    return *size;
}

std::expected<std::chrono::milliseconds, Error> ReplicationClient::wal_sender_timeout() {
    // A setting of "0" comes back as zero milliseconds; in PostgreSQL that means the timeout is
    // switched off, not that it is immediate.
    return parse_time_setting(TRY(show("wal_sender_timeout")));
}

std::expected<std::chrono::milliseconds, Error> ReplicationClient::checkpoint_timeout() {
    return parse_time_setting(TRY(show("checkpoint_timeout")));
}

std::expected<TimelineHistory, Error> ReplicationClient::timeline_history(std::uint64_t timeline) {
    return single_row<TimelineHistory>(*connection_, fmt::format("TIMELINE_HISTORY {};", timeline));
}

std::expected<ReplicationSlotInfo, Error> ReplicationClient::create_replication_slot(std::string_view name,
                                                                                     bool temporary,
                                                                                     ReplicationSlotOptions options) {
    // The name becomes part of the command text, so it is checked before anything is sent.
    TRY(check_slot_name(name));
    return single_row<ReplicationSlotInfo>(
        *connection_,
        fmt::format("CREATE_REPLICATION_SLOT {} {} {};", name, temporary ? "TEMPORARY" : "", to_sql_options(options)));
}

std::expected<WalReplicationStream, Error> ReplicationClient::start_replication(const StartReplicationOptions& options) {
    if (options.slot_name.has_value()) {
        TRY(check_slot_name(*options.slot_name));
    }
    // Parsed here as well as sent as text, because the stream compares the first WAL message with
    // this position. A bad position is refused before the command goes out.
    const auto start = Lsn::parse(options.start_position);
    if (!start.has_value()) {
        return std::unexpected(Error(ErrorKind::InvalidConfiguration, "not a log position"));
    }
    // Only sends. Whether the server accepts the command shows in the first `next()`.
    TRY(connection_->send_query(options.to_sql_options()));
    return WalReplicationStream(connection_, *start);
}

std::expected<BaseBackupReplicationStream, Error> ReplicationClient::base_backup_for_server_version(
    const BaseBackupOptionsExt& options, std::uint32_t server_version) {
    // The option text follows the version passed in, which need not be the one read when the
    // client was made.
    TRY(connection_->send_query(options.to_sql_options(server_version)));
    return BaseBackupReplicationStream(connection_);
}

// ----- WalReplicationStream -----

struct WalReplicationStream::State {
    std::shared_ptr<Connection> connection;
    // The end of the WAL received without a gap. The reports keep `flushed` <= `written` <=
    // `received_end` once progress has been reported.
    Lsn received_end;
    Lsn written;
    Lsn flushed;
    bool copy_started = false;
    bool copy_done_sent = false;
    bool ended = false;
    std::chrono::milliseconds status_interval{10'000};
    Clock::time_point last_status = Clock::now();
    Clock::time_point last_heard = Clock::now();  // when the server last sent anything

    // The status interval, shortened so that a silent server is asked for a reply
    // more than once in the second half of the idle timeout.
    [[nodiscard]] std::chrono::milliseconds interval() const {
        // With an idle timeout of 20 s and the default interval of 10 s this gives min(10, 20 / 4)
        // = 5 s, and `ping_after` gives 10 s: in a silence the updates at about 10 s and 15 s ask
        // for a reply before the wait fails at 20 s. The floor of 1 ms matters for timeouts under
        // 4 ms, whose quarter rounds to 0 and would make an update due on every turn.
        if (!connection->idle_timeout.has_value()) {
            return status_interval;
        }
        return std::max(std::chrono::milliseconds(1), std::min(status_interval, *connection->idle_timeout / 4));
    }
    [[nodiscard]] Clock::duration ping_after() const {
        // Without an idle timeout the limit is the largest duration, which no silence reaches, so
        // no reply is asked for.
        return connection->idle_timeout.has_value() ? Clock::duration(*connection->idle_timeout / 2)
                                                    : Clock::duration::max();
    }
    [[nodiscard]] Clock::time_point silence_deadline() const {
        return connection->idle_timeout.has_value() ? last_heard + *connection->idle_timeout : Clock::time_point::max();
    }
};

WalReplicationStream::WalReplicationStream(std::shared_ptr<Connection> connection, Lsn start)
    : state_(std::make_unique<State>()) {
    state_->connection = std::move(connection);
    // The first WAL message must begin exactly at the position the command asked for.
    state_->received_end = start;
}
// The move operations and the destructor are defined here because `State` is incomplete outside
// this source, and a `unique_ptr` needs the full type to delete it.
WalReplicationStream::WalReplicationStream(WalReplicationStream&&) noexcept = default;
WalReplicationStream& WalReplicationStream::operator=(WalReplicationStream&&) noexcept = default;
WalReplicationStream::~WalReplicationStream() = default;

Lsn WalReplicationStream::written() const { return state_->written; }
Lsn WalReplicationStream::flushed() const { return state_->flushed; }
Lsn WalReplicationStream::received_end() const { return state_->received_end; }

void WalReplicationStream::set_status_interval(std::chrono::milliseconds interval) {
    state_->status_interval = interval;
}

std::expected<void, Error> WalReplicationStream::report_written(Lsn end) {
    // Both bounds are allowed, so repeating a report is harmless. With `written` at 0/2000 and
    // `received_end` at 0/3000, 0/2800 passes, while 0/1000 and 0/4000 are refused and change
    // nothing. The position is only stored; the next status update carries it to the server.
    if (end > state_->received_end || end < state_->written) {
        return std::unexpected(Error(ErrorKind::InvalidProgress,
                                     fmt::format("written {} outside {}..{}", end.to_string(),
                                                 state_->written.to_string(), state_->received_end.to_string())));
    }
    state_->written = end;
    return {};
}

std::expected<void, Error> WalReplicationStream::report_flushed(Lsn end) {
    // Bounded by `written`, not by what was received: new WAL has to go through `report_written`
    // before it can be reported as flushed.
    if (end > state_->written || end < state_->flushed) {
        return std::unexpected(Error(ErrorKind::InvalidProgress,
                                     fmt::format("flushed {} outside {}..{}", end.to_string(),
                                                 state_->flushed.to_string(), state_->written.to_string())));
    }
    state_->flushed = end;
    return {};
}

std::expected<void, Error> WalReplicationStream::send_status_update(bool reply_requested) {
    const StandbyStatusUpdateBody body{state_->written, state_->flushed, Lsn{}, now_pg_micros(), reply_requested};
    const auto bytes = body.write_buf();
    TRY(state_->connection->put_copy_data(bytes));
    // Moved only after the send succeeded; `next()` counts the following interval from here.
    state_->last_status = Clock::now();
    return {};
}

std::expected<void, Error> WalReplicationStream::send_copy_done() {
    // A second call does nothing, so `finish()` may follow a `send_copy_done()` the caller already
    // made.
    if (state_->copy_done_sent) {
        return {};
    }
    // The server hears the final positions before the copy ends: a slot's restart
    // position follows the flushed one.
    if (state_->copy_started) {
        TRY(send_status_update());
    }
    if (PQputCopyEnd(state_->connection->get(), nullptr) != 1 || PQflush(state_->connection->get()) != 0) {
        return std::unexpected(state_->connection->failure(ErrorKind::Encode));
    }
    state_->copy_done_sent = true;
    return {};
}

std::expected<void, Error> WalReplicationStream::finish() {
    TRY(send_copy_done());
    if (!state_->copy_started) {
        return {};
    }
    // What the server sent before it saw our CopyDone is read and dropped: leaving it
    // unread would make the close a reset that the server logs as a lost client.
    while (!state_->ended) {
        // WAL dropped here still advances `received_end`, but the server never hears of it as
        // written, because status updates stop once CopyDone is sent. Without an idle timeout this
        // waits for as long as the server stays silent.
        TRY(next());
    }
    return {};
}

// The first call reads the answer to START_REPLICATION. Each later one loops until it has one
// message to return or the wait is over, sending due status updates on the way. After the end it
// returns `StreamEnd` again without touching the connection.
std::expected<StartReplicationResponse, Error> WalReplicationStream::next(std::chrono::milliseconds wait) {
    State& s = *state_;
    Connection& connection = *s.connection;
    if (s.ended) {
        return StreamEnd{};
    }
    if (!s.copy_started) {
        // The caller's `wait` is not applied to this read; it bounds only the waiting inside the
        // copy.
        auto result = TRY(connection.next_result());
        if (result == nullptr) {
            return std::unexpected(unexpected());
        }
        switch (PQresultStatus(result.get())) {
            case PGRES_COPY_BOTH:
                s.copy_started = true;
                // Both clocks start afresh, so the time the server took to answer the command
                // counts neither as silence nor towards the next update.
                s.last_status = Clock::now();
                s.last_heard = s.last_status;
                return CopyBothStart{};
            case PGRES_FATAL_ERROR: {
                auto error = result_error(connection, result.get());
                (void)drain(connection);
                return std::unexpected(std::move(error));
            }
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
                // START_REPLICATION at the end of an old timeline answers with no copy at all.
                TRY(drain(connection));
                s.ended = true;
                return StreamEnd{};
            default:
                return std::unexpected(unexpected());
        }
    }
    const auto now = Clock::now();
    // Adding the largest duration to the current time would overflow, so "no limit" is mapped to
    // the largest time point.
    const auto until = wait == std::chrono::milliseconds::max() ? Clock::time_point::max() : now + wait;
    for (;;) {
        const auto interval = s.interval();
        const auto current = Clock::now();
        // Keep the server hearing from us well within wal_sender_timeout; once it has
        // been silent for half the idle timeout, ask it for a sign of life.
        if (!s.copy_done_sent && current - s.last_status >= interval) {
            TRY(send_status_update(current - s.last_heard >= s.ping_after()));
        }
        // No update can be sent after CopyDone, so `last_status` stands still; a due time based on
        // it would soon lie in the past and make this loop spin.
        const auto status_due = s.copy_done_sent ? Clock::time_point::max() : s.last_status + interval;
        CopyBuffer buffer;
        const auto read =
            TRY(connection.next_copy_data(std::min({until, status_due, s.silence_deadline()}), buffer));
        if (read == Connection::CopyRead::TimedOut) {
            // Silence is tested before the caller's limit: when both have passed, a server that
            // stopped is reported as an error and not as `Idle`.
            if (Clock::now() >= s.silence_deadline()) {
                return std::unexpected(Error(
                    ErrorKind::Timeout,
                    fmt::format("nothing arrived on the WAL stream for {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(*connection.idle_timeout).count())));
            }
            if (Clock::now() >= until) {
                return Idle{};
            }
            // Neither limit has passed, so a status update is due, and the next turn sends it.
            continue;
        }
        // Whatever arrives counts as a sign of life, keepalives and the end of the copy included.
        s.last_heard = Clock::now();
        if (read == Connection::CopyRead::Done) {
            // The server ended the copy: with an error, after our CopyDone (the end of
            // the command), or on its own (a response we do not follow).
            if (!s.copy_done_sent) {
                // The result after the copy tells the cases apart: the server's own error first,
                // as it says the most, then a lost connection, then an end without a stated
                // reason.
                auto result = TRY(connection.next_result());
                if (result != nullptr && PQresultStatus(result.get()) == PGRES_FATAL_ERROR) {
                    return std::unexpected(result_error(connection, result.get()));
                }
                if (PQstatus(connection.get()) == CONNECTION_BAD) {
                    return std::unexpected(connection.failure());
                }
                return std::unexpected(unexpected("the server ended the WAL stream"));
            }
            for (;;) {
                // Reads up to the null that ends the command, dropping results that are not
                // errors, so the connection is idle when `StreamEnd` is returned.
                auto result = TRY(connection.next_result());
                if (result == nullptr) {
                    break;
                }
                if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR) {
                    auto error = result_error(connection, result.get());
                    (void)drain(connection);
                    return std::unexpected(std::move(error));
                }
            }
            s.ended = true;
            return StreamEnd{};
        }
        const auto payload = buffer.bytes();
        // Guards the look at the first byte, which gives the message type.
        if (payload.empty()) {
            return std::unexpected(Error(ErrorKind::UnexpectedMessage));
        }
        if (payload[0] == std::byte{'w'}) {
            auto data = TRY(XLogData::parse(payload));
            // A gap and an overlap are both refused: after a message ending at 0/3002000 the next
            // must start at exactly 0/3002000.
            if (data.start_wal_location != s.received_end) {
                return std::unexpected(Error(ErrorKind::WalDiscontinuity,
                                             fmt::format("expected {}, the server sent {}", s.received_end.to_string(),
                                                         data.start_wal_location.to_string())));
            }
            // Raises the upper bound for `report_written`. `written` itself moves only when the
            // caller reports it.
            s.received_end = data.end();
            WalData item;
            // The parsed fields are copied into the item's base part and the buffer they were read
            // from moves in beside them, so the caller gets both in one value.
            static_cast<XLogData&>(item) = data;
            item.buffer = std::move(buffer);
            return StartReplicationResponse(std::move(item));
        }
        if (payload[0] == std::byte{'k'}) {
            auto keep_alive = TRY(PrimaryKeepAliveBody::parse(payload));
            if (keep_alive.client_reply && !s.copy_done_sent) {
                // Answered at once and not at the next interval: the server drops a client it has
                // not heard from within its wal_sender_timeout. The keepalive still goes to the
                // caller and leaves `received_end` alone.
                TRY(send_status_update());
            }
            return keep_alive;
        }
        return std::unexpected(Error(ErrorKind::UnexpectedMessage));
    }
}

// ----- BaseBackupReplicationStream -----

struct BaseBackupReplicationStream::State {
    std::shared_ptr<Connection> connection;
    bool in_copy = false;
    bool ended = false;
    // Rows of the current result set still to hand out, then its completion.
    std::shared_ptr<const PGresult> rows;
    int next_row = 0;
    // Taken from the command tag when the rows arrive and handed out after the last of them.
    std::uint64_t completed_rows = 0;
    // The result that followed a copy, handed out by the next call.
    ResultPtr stashed;
};

BaseBackupReplicationStream::BaseBackupReplicationStream(std::shared_ptr<Connection> connection)
    : state_(std::make_unique<State>()) {
    state_->connection = std::move(connection);
}
BaseBackupReplicationStream::BaseBackupReplicationStream(BaseBackupReplicationStream&&) noexcept = default;
BaseBackupReplicationStream& BaseBackupReplicationStream::operator=(BaseBackupReplicationStream&&) noexcept = default;
BaseBackupReplicationStream::~BaseBackupReplicationStream() = default;

AbortHandle BaseBackupReplicationStream::abort_handle() const { return AbortHandle(*state_->connection); }

// Each call returns one item. Pending rows come first, then copy data, then the next result: a set
// of two rows gives two row items and a `CommandComplete`, a copy gives `CopyOutStart`, its
// buffers and `CopyDone`, and the result kept from the copy comes after that.
std::expected<BaseBackupResponse, Error> BaseBackupReplicationStream::next(Clock::time_point until) {
    State& s = *state_;
    Connection& connection = *s.connection;
    if (s.ended) {
        return StreamEnd{};
    }
    if (s.rows != nullptr) {
        if (s.next_row < PQntuples(s.rows.get())) {
            // The index moves on before the row is read, so a row that fits neither type is not
            // tried again by a later call.
            const Row row(s.rows, s.next_row++);
            // The columns decide the type: a tablespace row lacks "recptr" and "tli" and so fails
            // here and is tried below.
            if (auto position = BaseBackupInfo::try_from_row(row); position.has_value()) {
                return *position;
            }
            if (auto tablespace = TablespaceInfo::try_from_row(row); tablespace.has_value()) {
                return *tablespace;
            }
            return std::unexpected(unexpected());
        }
        s.rows.reset();
        return CommandComplete{s.completed_rows};
    }
    if (s.in_copy) {
        CopyBuffer buffer;
        const auto read = TRY(connection.next_copy_data(until, buffer));
        if (read == Connection::CopyRead::TimedOut) {
            // The copy is still marked as open, so a later call goes on reading it.
            return std::unexpected(Error(ErrorKind::Timeout));
        }
        if (read == Connection::CopyRead::Data) {
            return buffer;
        }
        s.in_copy = false;
        // The copy's own result says whether it ended well: an error in the middle of
        // the copy is reported as such, not as an early end.
        auto copy_result = TRY(connection.next_result(until));
        if (copy_result == nullptr || PQresultStatus(copy_result.get()) == PGRES_FATAL_ERROR) {
            s.ended = true;
            return std::unexpected(result_error(connection, copy_result.get()));
        }
        // libpq gives each result once, and this call already returns `CopyDone`, so the result is
        // kept for the next call.
        s.stashed = std::move(copy_result);
        return CopyDone{};
    }
    // Moving the kept result out leaves `stashed` null, so the call after this one reads from the
    // connection again.
    auto result = s.stashed != nullptr ? std::move(s.stashed) : TRY(connection.next_result(until));
    if (result == nullptr) {
        s.ended = true;
        // Null ends the command, and the transaction state tells how: idle or in an open
        // transaction is a normal end, a failed transaction is an error, and the rest, such as a
        // lost connection, is a connection failure.
        switch (PQtransactionStatus(connection.get())) {
            case PQTRANS_IDLE:
            case PQTRANS_INTRANS:
                return StreamEnd{};
            case PQTRANS_INERROR:
                return std::unexpected(Error(ErrorKind::ReadyForQueryError));
            default:
                return std::unexpected(connection.failure());
        }
    }
    switch (PQresultStatus(result.get())) {
        case PGRES_TUPLES_OK: {
            const char* count = PQcmdTuples(result.get());
            std::uint64_t rows = 0;
            // `PQcmdTuples` gives an empty string when the command tag has no count; nothing is
            // parsed then and `rows` stays 0. The count is read before the result is handed over
            // below.
            std::from_chars(count, count + std::strlen(count), rows);
            s.completed_rows = rows;
            s.rows = std::shared_ptr<const PGresult>(result.release(), PQclear);
            s.next_row = 0;
            // Goes one level deep at most: `rows` is set now, so that call returns the first row
            // or, for an empty set, `CommandComplete`.
            return next(until);
        }
        case PGRES_COMMAND_OK: {
            const char* count = PQcmdTuples(result.get());
            std::uint64_t rows = 0;
            std::from_chars(count, count + std::strlen(count), rows);
            return CommandComplete{rows};
        }
        case PGRES_COPY_OUT:
            s.in_copy = true;
            return CopyOutStart{};
        case PGRES_FATAL_ERROR: {
            auto error = result_error(connection, result.get());
            // Later calls return `StreamEnd` without reading the connection, so the error is
            // reported once.
            s.ended = true;
            return std::unexpected(std::move(error));
        }
        default:
            return std::unexpected(unexpected());
    }
}

}  // namespace pglink::replication_client
