// The errors of the SQL and replication clients.
//
// Every variant that wraps a lower error (the protocol client's `pg::PgError`, the
// password prompt's error, a version parser's error) keeps it as its source, so the
// error chain of a failed command shows it. No text holds a password.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.hpp"

namespace dorvane::client {

enum class ErrorKind {
    DbError,                // "unexpected_db_error"
    CreateReplicationSlot,  // "create_replication_slot"
    FailedToConnect,        // "failed_to_connect"
    CdcVersionMismatch,     // "cdc_version_mismatch" (expected, actual)
    UnexpectedCdcVersion,   // "parse_cdc_version_error" (version)
    UnexpectedBaseVersion,  // "get_cluster_version_error" (error)
    ParseBaseVersion,       // "get_cluster_version_error" (error), source: the version-parse error
    InvalidVersion,         // "Server returned invalid version" (fixed text)
};

using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error db_error(::errors::CausePtr source);
[[nodiscard]] Error create_replication_slot(::errors::CausePtr source);
// The connection failed; `settings` names what was tried (user, database, host, port)
// and which of them were defaults.
[[nodiscard]] Error failed_to_connect(std::string settings, ::errors::CausePtr source);
[[nodiscard]] Error cdc_version_mismatch(std::uint32_t expected, std::uint32_t actual);
// `version` is the negative number the server gave; the source is the conversion error.
[[nodiscard]] Error unexpected_cdc_version(std::int32_t version);
[[nodiscard]] Error unexpected_base_version(std::string error);
[[nodiscard]] Error parse_base_version(std::string error, ::errors::CausePtr source);
[[nodiscard]] Error invalid_version(::errors::CausePtr source);

}  // namespace dorvane::client
