// The connection state shared by a replication client and its streams, and the
// waiting primitives over libpq's non-blocking calls: every wait for the server is
// bounded by the idle timeout when one is set.
#pragma once

#include <chrono>
#include <optional>

#include "replication_client/replication_client.hpp"

namespace pglink::replication_client {
struct Connection;
}

namespace pglink {

// Routes the connection's notices to `connection`'s handler, or to the log when it is
// null or has none.
void set_notice_receiver(PGconn* conn, const replication_client::Connection* connection);

}  // namespace pglink

namespace pglink::replication_client {

using Clock = std::chrono::steady_clock;

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct Connection {
    Conn conn;
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Takes the server's notices in place of the log (see `set_notice_handler`).
    NoticeHandler notice_handler;

    [[nodiscard]] PGconn* get() const { return conn.get(); }

    // The error for a failed libpq call: "connection closed" when the connection is
    // gone, else `fallback` with libpq's text.
    [[nodiscard]] Error failure(ErrorKind fallback = ErrorKind::UnexpectedServerResponse) const;

    // Waits until the socket is readable or `until` passes; false on time-out.
    [[nodiscard]] std::expected<bool, Error> wait_readable(Clock::time_point until) const;
    // The deadline of a wait that starts now under the idle timeout.
    [[nodiscard]] Clock::time_point idle_deadline() const;

    // Sends a simple query without waiting for its results.
    [[nodiscard]] std::expected<void, Error> send_query(const std::string& text);
    // The next result of the running command, or null at its end (ReadyForQuery);
    // `Timeout` when it has not come by the idle deadline, or by `until`.
    [[nodiscard]] std::expected<ResultPtr, Error> next_result();
    [[nodiscard]] std::expected<ResultPtr, Error> next_result(Clock::time_point until);
    // The next copy message into `out`; `Done` when the copy ended, `TimedOut` when
    // nothing arrived by `until`.
    enum class CopyRead { Data, Done, TimedOut };
    [[nodiscard]] std::expected<CopyRead, Error> next_copy_data(Clock::time_point until, CopyBuffer& out);
    // Sends one CopyData message and flushes it.
    [[nodiscard]] std::expected<void, Error> put_copy_data(std::span<const std::byte> payload);
};

// The server error a failed result holds ("db error" with SQLSTATE and message).
[[nodiscard]] Error result_error(const Connection& connection, const PGresult* result);

}  // namespace pglink::replication_client
