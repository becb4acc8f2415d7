// A thin layer over libpq: owned connection and result handles, the client's own
// error type, and parameterised statements whose columns are read with type checks.
//
// Every statement goes through `query`, which sends it with PQexecParams (the
// extended protocol): values always travel as parameters, never inside the SQL text.
// Results come back in binary form and each column read checks the server type, so
// a column of an unexpected type or a NULL is an error rather than a wrong value.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/chain.hpp"
#include "nxdx/pure/page.hpp"
#include "replication_client/replication_client.hpp"

namespace dorvane::client::pg {

enum class PgErrorKind {
    Connect,     // the connection could not be opened
    Server,      // the server answered with an error; carries its SQLSTATE
    Closed,      // the connection broke or was closed
    Conversion,  // a column of another type, a NULL, a short value
    RowCount,    // not the number of rows the statement must return
    Column,      // no such column
    Timeout,     // no answer by the time given; the connection is then unusable
};

// The error of the protocol client; fixed English texts (the server's own text for
// server errors). No text ever holds a password.
class PgError : public ::errors::Base {
public:
    PgError(PgErrorKind kind, std::string text, std::string sqlstate = {})
        : kind_(kind), text_(std::move(text)), sqlstate_(std::move(sqlstate)) {}
    [[nodiscard]] PgErrorKind kind() const { return kind_; }
    // The five-character SQLSTATE of a server error, empty for the others.
    [[nodiscard]] const std::string& sqlstate() const { return sqlstate_; }
    [[nodiscard]] std::string text() const override { return text_; }
    [[nodiscard]] const ::errors::Base* cause() const override { return nullptr; }

private:
    PgErrorKind kind_;
    std::string text_;
    std::string sqlstate_;
};

using Conn = pglink::Conn;

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Server type ids used here.
inline constexpr Oid k_bool = 16;
inline constexpr Oid k_bytea = 17;
inline constexpr Oid k_name = 19;
inline constexpr Oid k_int4 = 23;
inline constexpr Oid k_text = 25;
inline constexpr Oid k_oid = 26;
inline constexpr Oid k_bpchar = 1042;
inline constexpr Oid k_varchar = 1043;
inline constexpr Oid k_pg_lsn = 3220;

// One statement parameter: its server type and its value in binary form.
struct Param {
    Oid type;
    std::string value;

    [[nodiscard]] static Param text(std::string_view value) { return Param{k_text, std::string(value)}; }
    [[nodiscard]] static Param boolean(bool value) { return Param{k_bool, std::string(1, value ? '\1' : '\0')}; }
    [[nodiscard]] static Param oid(std::uint32_t value);
    // A log position as the server's pg_lsn: 8 bytes, most significant first.
    [[nodiscard]] static Param lsn(nxdx::pure::page::Lsn value);
};

// The rows of a finished statement.
class Rows {
public:
    explicit Rows(ResultPtr result) : result_(std::move(result)) {}

    [[nodiscard]] int size() const { return PQntuples(result_.get()); }
    // Fails with `RowCount` unless there is exactly one row / at least one row.
    [[nodiscard]] std::expected<void, PgError> expect_one() const;
    [[nodiscard]] std::expected<void, PgError> expect_some() const;
    // The index of the column of that name.
    [[nodiscard]] std::expected<int, PgError> column(std::string_view name) const;

    [[nodiscard]] std::expected<std::string, PgError> text(int row, int column) const;
    [[nodiscard]] std::expected<bool, PgError> boolean(int row, int column) const;
    [[nodiscard]] std::expected<std::int32_t, PgError> int4(int row, int column) const;
    [[nodiscard]] std::expected<std::uint32_t, PgError> oid(int row, int column) const;
    [[nodiscard]] std::expected<std::vector<std::byte>, PgError> bytea(int row, int column) const;
    [[nodiscard]] std::expected<nxdx::pure::page::Lsn, PgError> lsn(int row, int column) const;

private:
    // The raw value after the type and NULL checks; `wanted` names what the caller reads it as.
    [[nodiscard]] std::expected<std::span<const std::byte>, PgError> value(int row, int column,
                                                                           std::span<const Oid> accepted,
                                                                           std::string_view wanted) const;

    ResultPtr result_;
};

// Runs one statement with its parameters over the extended protocol, results in
// binary form. A server error keeps its SQLSTATE; a broken connection is `Closed`.
[[nodiscard]] std::expected<Rows, PgError> query(PGconn* conn, std::string_view sql,
                                                 std::span<const Param> params = {});

// `query`, waiting for the server's answer until `until` at most: `Timeout` when it
// has not come by then. The statement is then still running, so the connection must
// not be used again.
[[nodiscard]] std::expected<Rows, PgError> query_until(PGconn* conn, std::chrono::steady_clock::time_point until,
                                                       std::string_view sql, std::span<const Param> params = {});

using pglink::connection_error_text;

}  // namespace dorvane::client::pg
