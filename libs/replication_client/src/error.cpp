/*
 * Supplies the wording of replication errors: kind_text gives the fixed phrase for a kind, and
 * Error::text puts the detail of the particular failure after it.
 */
#include "replication_client/error.hpp"

namespace pglink::replication_client {

const char* kind_text(ErrorKind kind) {
    // The switch has no default, so compilers that check enum coverage can point out a new
    // ErrorKind that lacks a phrase. A value outside the enumerators falls through to the general
    // text at the end.
    switch (kind) {
        case ErrorKind::Connect:
            return "error connecting to server";
        case ErrorKind::ConnectionClosed:
            return "connection closed";
        case ErrorKind::Db:
            return "db error";
        case ErrorKind::UnexpectedServerResponse:
            return "Unexpected server response";
        case ErrorKind::UnexpectedMessage:
            return "unexpected message from server";
        case ErrorKind::ReadyForQueryError:
            return "ReadyForQuery message returned with an error status 'E'";
        case ErrorKind::ParseInt:
            return "error parsing response from server";
        case ErrorKind::InvalidConfiguration:
            return "invalid configuration";
        case ErrorKind::Encode:
            return "error encoding message to server";
        case ErrorKind::Timeout:
            return "timeout waiting for server";
        case ErrorKind::InvalidDataStream:
            return "Invalid data stream";
        case ErrorKind::UnknownStreamPrefix:
            return "Unknown stream prefix";
        case ErrorKind::InvalidArchiveName:
            return "Invalid archive name";
        case ErrorKind::TruncatedStream:
            return "Base backup stream ended early";
        case ErrorKind::WalDiscontinuity:
            return "WAL data out of sequence";
        case ErrorKind::InvalidWalSegSize:
            return "invalid WAL segment size";
        case ErrorKind::InvalidProgress:
            return "invalid WAL progress";
    }
    return "replication error";
}

std::string Error::text() const {
    std::string out = kind_text(kind_);
    // Without a detail the phrase stands alone, with no dangling colon: a bare Timeout reads
    // "timeout waiting for server", while a Db error with detail "ERROR: x" reads "db error:
    // ERROR: x". Other data, such as an SQLSTATE, is not part of this text.
    if (!detail_.empty()) {
        out += ": ";
        out += detail_;
    }
    return out;
}

}  // namespace pglink::replication_client
