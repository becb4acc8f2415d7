/*
 * Wraps libpq's connection, query and copy calls so that failures come back as Error values and
 * waits for server data can end at a deadline. connect opens the connection from keyword and value
 * pairs; queries then go out through send_query and their results come back through next_result,
 * while copy streams use next_copy_data and put_copy_data. Both readers share one pattern: ask
 * libpq for what it has buffered, wait in wait_readable if that is not enough, then feed the
 * socket's bytes in with PQconsumeInput and ask again. Errors are built from the connection's
 * state, so a lost connection is reported as ConnectionClosed whatever call noticed it.
 */
#include "connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "logging/logging.hpp"

namespace pglink {

namespace {

constexpr std::string_view k_target = "pglink::replication_client";

// Notices (a checkpoint warning, a slot message, a file the server skipped) are log
// lines or go to the connection's handler, never to the terminal.
void receive_notice(void* arg, const PGresult* result) {
    // A field the server did not send is null in libpq and becomes an empty string here. The text
    // is copied because it belongs to the result.
    const auto field = [result](int code) {
        const char* value = PQresultErrorField(result, code);
        return std::string(value == nullptr ? "" : value);
    };
    ServerNotice notice;
    notice.severity = field(PG_DIAG_SEVERITY);
    if (notice.severity.empty()) {
        notice.severity = "NOTICE";
    }
    // The untranslated severity tells a warning in any language of the server.
    std::string plain = field(PG_DIAG_SEVERITY_NONLOCALIZED);
    // Without the untranslated field, the displayed severity decides, and then a translated word
    // for "WARNING" counts as an ordinary notice.
    notice.warning = (plain.empty() ? notice.severity : plain) == "WARNING";
    notice.sqlstate = field(PG_DIAG_SQLSTATE);
    notice.message = field(PG_DIAG_MESSAGE_PRIMARY);
    const auto* connection = static_cast<const replication_client::Connection*>(arg);
    // The handler is looked up for each notice, so one set or cleared on the Connection later
    // takes effect without registering the receiver again.
    if (connection != nullptr && connection->notice_handler) {
        connection->notice_handler(notice);
    } else {
        log_server_notice(notice);
    }
}

}  // namespace

void log_server_notice(const ServerNotice& notice) {
    if (notice.warning) {
        logging::warn(k_target, "{}: {}", notice.severity, notice.message);
    } else {
        logging::info(k_target, "{}: {}", notice.severity, notice.message);
    }
}

void set_notice_receiver(PGconn* conn, const replication_client::Connection* connection) {
    // libpq keeps this raw pointer and passes it back with later notices, so the Connection must
    // stay alive and at the same address while it is registered. The const_cast only fits libpq's
    // void* argument; receive_notice turns it back into a const pointer.
    PQsetNoticeReceiver(conn, receive_notice, const_cast<replication_client::Connection*>(connection));
}

namespace config {

const char* as_str(ReplicationParameter value) {
    switch (value) {
        case ReplicationParameter::True:
            return "true";
        case ReplicationParameter::False:
            return "false";
        case ReplicationParameter::Database:
            return "database";
    }
    return "false";
}

}  // namespace config

std::string connection_error_text(const PGconn* conn) {
    // libpq's connect functions return a null connection only when they cannot allocate one, hence
    // the fixed text for null.
    std::string text = conn == nullptr ? "out of memory" : PQerrorMessage(conn);
    // libpq ends its messages with a newline, which would break up the one-line text of an Error
    // that embeds it.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

namespace {

// libpq's keyword and value arrays, each ended by a null entry, pointing into `parameters`.
struct KeywordArrays {
    std::vector<const char*> keywords;
    std::vector<const char*> values;

    // Only pointers are stored, so the parameter strings must outlive this object and stay
    // unchanged. One pair such as {"host", "db"} gives two arrays of two entries, the second entry
    // null in both.
    explicit KeywordArrays(const std::vector<std::pair<std::string, std::string>>& parameters) {
        for (const auto& [keyword, value] : parameters) {
            keywords.push_back(keyword.c_str());
            values.push_back(value.c_str());
        }
        keywords.push_back(nullptr);
        values.push_back(nullptr);
    }
};

}  // namespace

bool server_answers(const std::vector<std::pair<std::string, std::string>>& parameters) {
    const KeywordArrays arrays(parameters);
    // A server that is still starting up or turns connections away has answered, so it counts as
    // true here. The last argument, 0, makes libpq take a dbname value literally instead of
    // expanding it as a connection string.
    return PQpingParams(arrays.keywords.data(), arrays.values.data(), 0) != PQPING_NO_RESPONSE;
}

std::expected<Conn, ConnectFailure> connect(const std::vector<std::pair<std::string, std::string>>& parameters) {
    using replication_client::Error;
    using replication_client::ErrorKind;
    const KeywordArrays arrays(parameters);
    Conn conn(PQconnectdbParams(arrays.keywords.data(), arrays.values.data(), 0));
    if (conn == nullptr) {
        return std::unexpected(ConnectFailure{Error(ErrorKind::Connect, "out of memory"), false});
    }
    // A failed attempt still yields a connection object, which holds the error text and whether a
    // password was asked for but not supplied. Both are read before conn goes out of scope.
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        return std::unexpected(ConnectFailure{Error(ErrorKind::Connect, connection_error_text(conn.get())),
                                              PQconnectionNeedsPassword(conn.get()) != 0});
    }
    // No Connection exists yet at this point, so notices go to the log until a later call
    // registers one.
    set_notice_receiver(conn.get(), nullptr);
    return conn;
}

// Turns the reported version into one comparable number. Three parts weigh 10000, 100 and 1, so
// "9.6.24" gives 90624; with one or two parts the second is added as it is, so "17.2" gives 170002
// and "17beta1" gives 170000. Text that does not start with a digit is a ParseInt error.
std::expected<std::uint32_t, replication_client::Error> parse_server_version(std::string_view text) {
    using replication_client::Error;
    using replication_client::ErrorKind;
    // Up to three numbers separated by "."; whatever follows the leading numbers (a
    // "beta1", a distributor's note in parentheses) is not part of the version.
    std::uint32_t parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t i = 0;
    while (count < 3) {
        const std::size_t start = i;
        std::uint64_t value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // Checked after every digit, so value is at most 4294967295 before the next
            // multiplication by ten and the 64-bit arithmetic cannot wrap.
            if (value > 0xFFFFFFFFULL) {
                return std::unexpected(Error(ErrorKind::ParseInt, {}, {},
                                             ::errors::share(::errors::TextError("number too large to fit in target type"))));
            }
            ++i;
        }
        if (i == start) {
            break;
        }
        parts[count++] = static_cast<std::uint32_t>(value);
        // A dot is consumed only when a digit follows, so "17." or "17.x" ends cleanly after 17
        // instead of starting an empty part.
        if (i < text.size() && text[i] == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            ++i;
        } else {
            break;
        }
    }
    if (count == 0) {
        const char* why = text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
        return std::unexpected(Error(ErrorKind::ParseInt, {}, {}, ::errors::share(::errors::TextError(why))));
    }
    const std::uint64_t number = count == 3 ? parts[0] * 10000ULL + parts[1] * 100ULL + parts[2]
                                            : parts[0] * 10000ULL + parts[1];
    // Parts that fit on their own can still be too large once weighted: "429497" becomes
    // 4294970000, just above the 32-bit maximum of 4294967295.
    if (number > 0xFFFFFFFFULL) {
        return std::unexpected(Error(ErrorKind::ParseInt, {}, {},
                                     ::errors::share(::errors::TextError("number too large to fit in target type"))));
    }
    return static_cast<std::uint32_t>(number);
}

}  // namespace pglink

namespace pglink::replication_client {

Error Connection::failure(ErrorKind fallback) const {
    // The connection's state outranks the caller's fallback, since a call that failed because the
    // link is gone would otherwise be reported as an encoding or response error.
    if (conn == nullptr || PQstatus(conn.get()) == CONNECTION_BAD) {
        return Error(ErrorKind::ConnectionClosed, connection_error_text(conn.get()));
    }
    return Error(fallback, connection_error_text(conn.get()));
}

Clock::time_point Connection::idle_deadline() const {
    // time_point::max() stands for no limit: it loses every std::min against a real deadline, and
    // wait_readable turns it into an endless poll.
    return idle_timeout.has_value() ? Clock::now() + *idle_timeout : Clock::time_point::max();
}

std::expected<bool, Error> Connection::wait_readable(Clock::time_point until) const {
    const int socket = PQsocket(conn.get());
    if (socket < 0) {
        return std::unexpected(Error(ErrorKind::ConnectionClosed, connection_error_text(conn.get())));
    }
    // Each round works out the remaining time afresh, so an interrupted poll or one cut off at
    // 60000 ms simply goes round again. With 150 s left, the waits are about 60, 60 and 30 s, and
    // false is returned only after a poll with a zero timeout has found nothing.
    for (;;) {
        int timeout_ms = -1;
        bool last_look = false;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // A deadline that has passed still looks once: what arrived while the
            // caller was busy elsewhere counts.
            last_look = left <= 0;
            // Whole milliseconds, rounded up so a wait never ends a little early.
            timeout_ms = last_look ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
        }
        pollfd fd{socket, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeout_ms);
        // poll also reports a hang-up or socket error as ready, so true means that reading will
        // not wait, not that data came. The PQconsumeInput that follows in the callers brings such
        // an error to light.
        if (ready > 0) {
            return true;
        }
        if (last_look && ready == 0) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            return std::unexpected(Error(ErrorKind::ConnectionClosed, std::strerror(errno)));
        }
    }
}

std::expected<void, Error> Connection::send_query(const std::string& text) {
    // This only starts the command. libpq refuses another one until next_result has been called
    // down to its null result.
    if (PQsendQuery(conn.get(), text.c_str()) == 0) {
        return std::unexpected(failure(ErrorKind::Encode));
    }
    return {};
}

std::expected<ResultPtr, Error> Connection::next_result() { return next_result(idle_deadline()); }

std::expected<ResultPtr, Error> Connection::next_result(Clock::time_point until) {
    // The deadline is fixed once per call, so bytes that arrive without completing a result do not
    // extend it.
    until = std::min(until, idle_deadline());
    while (PQisBusy(conn.get()) != 0) {
        auto readable = wait_readable(until);
        if (!readable.has_value()) {
            return std::unexpected(std::move(readable).error());
        }
        if (!*readable) {
            return std::unexpected(Error(ErrorKind::Timeout));
        }
        if (PQconsumeInput(conn.get()) == 0) {
            return std::unexpected(failure(ErrorKind::ConnectionClosed));
        }
    }
    // PQgetResult would block while libpq is busy; the loop above has ruled that out.
    return ResultPtr(PQgetResult(conn.get()));
}

std::expected<Connection::CopyRead, Error> Connection::next_copy_data(Clock::time_point until, CopyBuffer& out) {
    const auto idle_until = idle_deadline();
    // While the sender is ahead, the next message is already waiting in the socket: it
    // is read at once, and only a read that finds nothing waits in poll.
    bool read_first = true;
    for (;;) {
        char* buffer = nullptr;
        // With the last argument 1 libpq does not block: a positive value is a message's length, 0
        // means no whole message yet, -1 the end of the copy and -2 an error.
        const int size = PQgetCopyData(conn.get(), &buffer, 1);
        if (size > 0) {
            out = CopyBuffer(buffer, static_cast<std::size_t>(size));
            return CopyRead::Data;
        }
        if (size == -1) {
            return CopyRead::Done;
        }
        if (size == -2) {
            return std::unexpected(failure(ErrorKind::ConnectionClosed));
        }
        // exchange lets one read without poll happen, then the loop looks for a message again.
        // Only if that read did not complete one does the code go on to wait.
        if (std::exchange(read_first, false)) {
            if (PQconsumeInput(conn.get()) == 0) {
                return std::unexpected(failure(ErrorKind::ConnectionClosed));
            }
            continue;
        }
        read_first = true;
        const auto wait_until = std::min(until, idle_until);
        auto readable = wait_readable(wait_until);
        if (!readable.has_value()) {
            return std::unexpected(std::move(readable).error());
        }
        if (!*readable) {
            // Two deadlines share one wait, and this tells them apart. With an idle timeout of 60
            // s and until 10 s away, the wait ends as TimedOut and the caller can carry on; once
            // the idle deadline has passed it is a Timeout error.
            if (Clock::now() >= idle_until) {
                return std::unexpected(Error(ErrorKind::Timeout));
            }
            return CopyRead::TimedOut;
        }
        if (PQconsumeInput(conn.get()) == 0) {
            return std::unexpected(failure(ErrorKind::ConnectionClosed));
        }
    }
}

std::expected<void, Error> Connection::put_copy_data(std::span<const std::byte> payload) {
    // PQputCopyData only queues the message, and 1 means it was accepted. PQflush pushes it to the
    // socket at once, so a short message does not sit in libpq's buffer.
    if (PQputCopyData(conn.get(), reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size())) !=
            1 ||
        PQflush(conn.get()) != 0) {
        return std::unexpected(failure(ErrorKind::Encode));
    }
    return {};
}

Error result_error(const Connection& connection, const PGresult* result) {
    // A missing result or a broken connection leaves no server error worth reporting, so these
    // cases come before any field is read.
    if (result == nullptr || PQstatus(connection.get()) == CONNECTION_BAD) {
        return Error(ErrorKind::ConnectionClosed, connection_error_text(connection.get()));
    }
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (message == nullptr) {
        // An error libpq made itself (a broken protocol, for instance).
        std::string text = PQresultErrorMessage(result);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return Error(ErrorKind::UnexpectedServerResponse, text);
    }
    // For a missing table the detail reads like "ERROR: relation does not exist", with the
    // SQLSTATE kept apart for callers that branch on it.
    std::string detail = severity == nullptr ? message : std::string(severity) + ": " + message;
    return Error(ErrorKind::Db, std::move(detail), sqlstate == nullptr ? "" : sqlstate);
}

// The descriptor is copied, not owned. The handle must not be used once the connection is closed,
// because the system may give the same number to another socket.
AbortHandle::AbortHandle(const Connection& connection) : socket_(PQsocket(connection.get())) {}

void AbortHandle::abort() const noexcept {
    // Shutting down (not closing) leaves the descriptor to libpq, which closes it with
    // the connection; a wait on it from another thread wakes up.
    if (socket_ >= 0) {
        (void)::shutdown(socket_, SHUT_RDWR);
    }
}

}  // namespace pglink::replication_client
