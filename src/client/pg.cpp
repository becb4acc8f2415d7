/*
 * Runs parameterised SQL over libpq and turns what comes back into typed values or a PgError. The
 * parameters pass through ParamArrays into libpq's parallel arrays; `query` then blocks for the
 * answer, while `query_until` sends the statement and polls the socket up to a deadline. Both hand
 * the result to `rows_of`, which decides between Rows and an error. The typed readers of Rows go
 * through `value`, which checks range, type, format and NULL before they decode the bytes. The
 * spans it returns point into the PGresult that Rows owns.
 */
#include "client/pg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <poll.h>

#include "catalog/backup.hpp"
#include "errors/try.hpp"

namespace dorvane::client::pg {

namespace {

// libpq ends its messages with a newline, which would break an error text meant to be one line. A
// text of nothing but newlines and spaces comes back empty.
std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Serves the wording of conversion errors only; which types a reader accepts is decided by its own
// list. So int8 and int2 are named here although no reader takes them, and an unlisted type shows
// its number, as in "type oid 1184".
std::string type_name(Oid type) {
    switch (type) {
        case k_bool:
            return "bool";
        case k_bytea:
            return "bytea";
        case k_name:
            return "name";
        case k_int4:
            return "int4";
        case k_text:
            return "text";
        case k_oid:
            return "oid";
        case k_bpchar:
            return "bpchar";
        case k_varchar:
            return "varchar";
        case k_pg_lsn:
            return "pg_lsn";
        case 20:
            return "int8";
        case 21:
            return "int2";
        default:
            return fmt::format("type oid {}", type);
    }
}

// Reads exactly four bytes without looking at the span's size, so callers check the length first.
// The bytes 00 00 01 02 give 1 * 256 + 2 = 258.
std::uint32_t read_be32(std::span<const std::byte> bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint32_t>(bytes[i]);
    }
    return value;
}

// The server's error as one line: severity, message, detail and the SQLSTATE.
PgError server_error(const PGresult* result) {
    auto field = [&](int code) -> std::string {
        // libpq returns null for a field the server did not send, and a std::string must not be
        // built from null; absent fields become empty and are left out below.
        const char* value = PQresultErrorField(result, code);
        return value == nullptr ? std::string() : std::string(value);
    };
    std::string severity = field(PG_DIAG_SEVERITY);
    std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
    const std::string sqlstate = field(PG_DIAG_SQLSTATE);
    if (message.empty()) {
        message = trim_end(PQresultErrorMessage(result));
    }
    // A complete text reads like "ERROR: message (detail) [SQLSTATE 42P01]"; each missing part
    // drops out together with its punctuation.
    std::string text = severity.empty() ? message : severity + ": " + message;
    if (const std::string detail = field(PG_DIAG_MESSAGE_DETAIL); !detail.empty()) {
        text += " (" + detail + ")";
    }
    if (!sqlstate.empty()) {
        text += " [SQLSTATE " + sqlstate + "]";
    }
    // The SQLSTATE is also passed separately, so that callers can compare it without parsing the
    // text.
    return PgError(PgErrorKind::Server, std::move(text), sqlstate);
}

}  // namespace

Param Param::oid(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        // The shifts run 24, 16, 8, 0 and the cast keeps the low byte, so 258 becomes 00 00 01 02,
        // the order `read_be32` expects.
        bytes[i] = static_cast<char>(value >> (24 - 8 * i));
    }
    return Param{k_oid, std::move(bytes)};
}

Param Param::lsn(nxdx::pure::page::Lsn value) {
    const auto bytes = catalog::backup::SqlLsn{value}.to_sql();
    // The size is given explicitly because the binary form may hold zero bytes, at which a C
    // string would end.
    return Param{k_pg_lsn, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

namespace {

// The statement's parameters as libpq takes them, all in binary form.
struct ParamArrays {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit ParamArrays(std::span<const Param> params) {
        for (const auto& param : params) {
            types.push_back(param.type);
            // Only the pointer is stored, so the caller's parameters must outlive the libpq call.
            // It is never null, even for an empty string, so an empty text travels as an empty
            // value and not as SQL NULL.
            values.push_back(param.value.data());
            lengths.push_back(static_cast<int>(param.value.size()));
            formats.push_back(1);
        }
    }
};

// Takes ownership of the result and frees it on every error path. The connection is tested before
// the result's status: once it is bad, even a result that carries a server error is reported as
// `Closed`.
std::expected<Rows, PgError> rows_of(PGconn* conn, ResultPtr result) {
    if (result == nullptr || PQstatus(conn) == CONNECTION_BAD) {
        return std::unexpected(PgError(PgErrorKind::Closed, connection_error_text(conn)));
    }
    switch (PQresultStatus(result.get())) {
        case PGRES_TUPLES_OK:
        // A command without rows succeeds too and yields Rows of size 0.
        case PGRES_COMMAND_OK:
            return Rows(std::move(result));
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
            if (PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) == nullptr) {
                // libpq's own failure (a lost connection, a protocol error).
                return std::unexpected(PgError(PgErrorKind::Closed, trim_end(PQresultErrorMessage(result.get()))));
            }
            return std::unexpected(server_error(result.get()));
        // Any other status, such as an empty query or the start of a COPY, is not something Rows
        // can hold.
        default:
            return std::unexpected(
                PgError(PgErrorKind::Closed,
                        fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(result.get())))));
    }
}

}  // namespace

std::expected<Rows, PgError> query(PGconn* conn, std::string_view sql, std::span<const Param> params) {
    const ParamArrays p(params);
    // libpq needs a terminating NUL, which a string_view does not promise.
    const std::string statement(sql);
    // The final 1 asks for binary results; `value` refuses a column in text form. This call waits
    // without a time limit.
    ResultPtr result(PQexecParams(conn, statement.c_str(), static_cast<int>(params.size()), p.types.data(),
                                  p.values.data(), p.lengths.data(), p.formats.data(), 1));
    return rows_of(conn, std::move(result));
}

std::expected<Rows, PgError> query_until(PGconn* conn, std::chrono::steady_clock::time_point until,
                                         std::string_view sql, std::span<const Param> params) {
    const ParamArrays p(params);
    const std::string statement(sql);
    if (PQsendQueryParams(conn, statement.c_str(), static_cast<int>(params.size()), p.types.data(), p.values.data(),
                          p.lengths.data(), p.formats.data(), 1) == 0) {
        return std::unexpected(PgError(PgErrorKind::Closed, connection_error_text(conn)));
    }
    // Every result up to the statement's end (ReadyForQuery), so that the connection
    // is idle again afterwards; the first one is the answer.
    ResultPtr answer;
    // Each round takes one result; a null one from PQgetResult marks the end of the statement.
    for (;;) {
        // While this is nonzero, PQgetResult would block, so the waiting is done here, where the
        // deadline is tested before each poll.
        while (PQisBusy(conn) != 0) {
            // The cast drops fractions: with 0.9 ms left the count is 0 and the wait ends as a
            // timeout, rather than polling with 0 in a tight loop.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::unexpected(PgError(PgErrorKind::Timeout, "no answer from the server in time"));
            }
            pollfd waiting{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
            // The cap keeps the wait within poll's int argument. A longer wait takes several
            // rounds: with 2,500,000 ms left, poll waits at most 1,000,000 ms before the rest is
            // worked out again.
            const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
            // A signal only interrupts the wait; the loop then goes round with a fresh remaining
            // time.
            if (ready < 0 && errno != EINTR) {
                return std::unexpected(PgError(PgErrorKind::Closed, connection_error_text(conn)));
            }
            // Readable data must be taken in here, or PQisBusy would keep its answer and poll
            // would return at once each time.
            if (ready > 0 && PQconsumeInput(conn) == 0) {
                return std::unexpected(PgError(PgErrorKind::Closed, connection_error_text(conn)));
            }
        }
        ResultPtr result(PQgetResult(conn));
        if (result == nullptr) {
            break;
        }
        // Later results are dropped at the end of their round; they are fetched only to bring the
        // connection back to idle.
        if (answer == nullptr) {
            answer = std::move(result);
        }
    }
    // If no result came at all, `answer` is still null and `rows_of` reports `Closed`.
    return rows_of(conn, std::move(answer));
}

std::expected<void, PgError> Rows::expect_one() const {
    if (size() != 1) {
        return std::unexpected(PgError(PgErrorKind::RowCount, "query returned an unexpected number of rows"));
    }
    return {};
}

std::expected<void, PgError> Rows::expect_some() const {
    if (size() < 1) {
        return std::unexpected(PgError(PgErrorKind::RowCount, "query returned an unexpected number of rows"));
    }
    return {};
}

// The comparison is exact, including case, and the first of several columns with the same name
// wins.
std::expected<int, PgError> Rows::column(std::string_view name) const {
    const int count = PQnfields(result_.get());
    for (int i = 0; i < count; ++i) {
        if (name == PQfname(result_.get(), i)) {
            return i;
        }
    }
    return std::unexpected(PgError(PgErrorKind::Column, fmt::format("invalid column `{}`", name)));
}

// The indexes are checked first because the libpq lookups below need valid ones. The type comes
// before NULL, so a NULL in a column of the wrong type is reported as a type error. The returned
// span is valid only while the result lives.
std::expected<std::span<const std::byte>, PgError> Rows::value(int row, int column, std::span<const Oid> accepted,
                                                               std::string_view wanted) const {
    if (column < 0 || column >= PQnfields(result_.get())) {
        return std::unexpected(PgError(PgErrorKind::Column, fmt::format("invalid column `{}`", column)));
    }
    if (row < 0 || row >= size()) {
        return std::unexpected(PgError(PgErrorKind::RowCount, fmt::format("invalid row {}", row)));
    }
    const Oid type = PQftype(result_.get(), column);
    if (std::find(accepted.begin(), accepted.end(), type) == accepted.end() || PQfformat(result_.get(), column) != 1) {
        return std::unexpected(PgError(PgErrorKind::Conversion,
                                       fmt::format("error deserializing column {}: cannot convert between the type "
                                                   "`{}` and the server type `{}`",
                                                   column, wanted, type_name(type))));
    }
    // Without this test a NULL would pass for an empty value, since libpq gives it length 0.
    if (PQgetisnull(result_.get(), row, column) != 0) {
        return std::unexpected(
            PgError(PgErrorKind::Conversion, fmt::format("error deserializing column {}: a NULL value was found "
                                                         "where `{}` is required",
                                                         column, wanted)));
    }
    const auto* data = reinterpret_cast<const std::byte*>(PQgetvalue(result_.get(), row, column));
    return std::span<const std::byte>(data, static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

namespace {

PgError short_value(int column, std::string_view wanted) {
    return PgError(PgErrorKind::Conversion,
                   fmt::format("error deserializing column {}: the value is too short for `{}`", column, wanted));
}

}  // namespace

// These four types share one binary form, the bare characters, so one copy by length serves them
// all. Nothing is trimmed: the padding blanks of a bpchar stay.
std::expected<std::string, PgError> Rows::text(int row, int column) const {
    static constexpr std::array k_types{k_text, k_varchar, k_bpchar, k_name};
    const auto bytes = TRY(value(row, column, k_types, "text"));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<bool, PgError> Rows::boolean(int row, int column) const {
    static constexpr std::array k_types{k_bool};
    const auto bytes = TRY(value(row, column, k_types, "bool"));
    if (bytes.size() != 1) {
        return std::unexpected(short_value(column, "bool"));
    }
    return bytes[0] != std::byte{0};
}

std::expected<std::int32_t, PgError> Rows::int4(int row, int column) const {
    static constexpr std::array k_types{k_int4};
    const auto bytes = TRY(value(row, column, k_types, "std::int32_t"));
    if (bytes.size() != 4) {
        return std::unexpected(short_value(column, "std::int32_t"));
    }
    // The bits are reinterpreted as signed: FF FF FF FF reads as 4294967295 and becomes -1. `oid`
    // keeps the unsigned value.
    return static_cast<std::int32_t>(read_be32(bytes));
}

std::expected<std::uint32_t, PgError> Rows::oid(int row, int column) const {
    static constexpr std::array k_types{k_oid};
    const auto bytes = TRY(value(row, column, k_types, "std::uint32_t"));
    if (bytes.size() != 4) {
        return std::unexpected(short_value(column, "std::uint32_t"));
    }
    return read_be32(bytes);
}

// Copies the bytes, so the vector stays valid after the Rows is gone; an empty value gives an
// empty vector.
std::expected<std::vector<std::byte>, PgError> Rows::bytea(int row, int column) const {
    static constexpr std::array k_types{k_bytea};
    const auto bytes = TRY(value(row, column, k_types, "byte string"));
    return std::vector<std::byte>(bytes.begin(), bytes.end());
}

std::expected<nxdx::pure::page::Lsn, PgError> Rows::lsn(int row, int column) const {
    static constexpr std::string_view k_wanted = "dorvane::catalog::backup::SqlLsn";
    static constexpr std::array k_types{k_pg_lsn};
    const auto bytes = TRY(value(row, column, k_types, k_wanted));
    // The length is not tested here as in `int4`; bytes that `from_sql` gives no position for end
    // in the conversion error below.
    const auto lsn = catalog::backup::SqlLsn::from_sql(bytes);
    if (!lsn.has_value()) {
        return std::unexpected(short_value(column, k_wanted));
    }
    return lsn->lsn;
}

}  // namespace dorvane::client::pg
