// The error of the replication link.
//
// Texts are fixed English, as libpq's own are: they reach the user as causes in the
// error chain below the program's localised messages. A server error keeps the
// server's message and its SQLSTATE, so callers can tell "the slot already exists"
// (42710) from other refusals. No text ever holds a password.
#pragma once

#include <string>

#include "errors/chain.hpp"

namespace pglink::replication_client {

enum class ErrorKind {
    Connect,                   // "error connecting to server": the connection could not be opened
    ConnectionClosed,          // "connection closed": the socket broke or the server went away
    Db,                        // "db error": the server answered with an ErrorResponse
    UnexpectedServerResponse,  // "Unexpected server response": a message out of place
    UnexpectedMessage,         // "unexpected message from server": a copy message we cannot decode
    ReadyForQueryError,        // "ReadyForQuery message returned with an error status 'E'"
    ParseInt,                  // "error parsing response from server": a number that does not read
    InvalidConfiguration,      // "invalid configuration": refused before anything was sent
    Encode,                    // "error encoding message to server"
    Timeout,                   // "timeout waiting for server": the idle limit passed
    // Checks of the base-backup archive stream.
    InvalidDataStream,    // "Invalid data stream": an empty copy message, data out of place
    UnknownStreamPrefix,  // "Unknown stream prefix": a copy sub-message of unknown kind
    InvalidArchiveName,   // "Invalid archive name": neither base.tar nor <digits>.tar
    TruncatedStream,      // "Base backup stream ended early": before the end row, or inside a tar entry
    // Checks of the WAL stream.
    WalDiscontinuity,  // "WAL data out of sequence": a gap or an overlap between WAL messages
    InvalidWalSegSize,  // "invalid WAL segment size"
    InvalidProgress,    // "invalid WAL progress": a report of more than was received
};

class Error : public ::errors::Base {
public:
    explicit Error(ErrorKind kind, std::string detail = {}, std::string sqlstate = {},
                   ::errors::CausePtr source = nullptr)
        : kind_(kind), detail_(std::move(detail)), sqlstate_(std::move(sqlstate)), source_(std::move(source)) {}

    [[nodiscard]] ErrorKind kind() const { return kind_; }
    // What follows the kind's text after ": " (the server's message, for instance).
    [[nodiscard]] const std::string& detail() const { return detail_; }
    // The five-character SQLSTATE of a server error; empty for every other kind.
    [[nodiscard]] const std::string& sqlstate() const { return sqlstate_; }
    // The kind's text, then ": " and the detail when there is one.
    [[nodiscard]] std::string text() const override;
    [[nodiscard]] const ::errors::Base* cause() const override { return source_.get(); }

private:
    ErrorKind kind_;
    std::string detail_;
    std::string sqlstate_;
    ::errors::CausePtr source_;
};

// The text of a kind alone ("Unexpected server response").
[[nodiscard]] const char* kind_text(ErrorKind kind);

// SQLSTATE of CREATE_REPLICATION_SLOT for a slot name already in use.
inline constexpr std::string_view k_duplicate_object = "42710";

}  // namespace pglink::replication_client
