#include "client/error.hpp"

namespace dorvane::client {

using ::errors::Message;

Error db_error(::errors::CausePtr source) {
    return Error(ErrorKind::DbError, Message::keyed("unexpected_db_error"), std::move(source));
}

Error create_replication_slot(::errors::CausePtr source) {
    return Error(ErrorKind::CreateReplicationSlot, Message::keyed("create_replication_slot"), std::move(source));
}

Error failed_to_connect(std::string settings, ::errors::CausePtr source) {
    return Error(ErrorKind::FailedToConnect, Message::keyed("failed_to_connect", {{"settings", std::move(settings)}}),
                 std::move(source));
}

Error cdc_version_mismatch(std::uint32_t expected, std::uint32_t actual) {
    return Error(
        ErrorKind::CdcVersionMismatch,
        Message::keyed("cdc_version_mismatch", {{"expected", tolmen::num(expected)}, {"actual", tolmen::num(actual)}}));
}

Error unexpected_cdc_version(std::int32_t version) {
    return Error(ErrorKind::UnexpectedCdcVersion,
                 Message::keyed("parse_cdc_version_error", {{"version", std::to_string(version)}}),
                 ::errors::share(::errors::TextError("out of range integral type conversion attempted")));
}

Error unexpected_base_version(std::string error) {
    return Error(ErrorKind::UnexpectedBaseVersion,
                 Message::keyed("get_cluster_version_error", {{"error", std::move(error)}}));
}

Error parse_base_version(std::string error, ::errors::CausePtr source) {
    return Error(ErrorKind::ParseBaseVersion,
                 Message::keyed("get_cluster_version_error", {{"error", std::move(error)}}), std::move(source));
}

Error invalid_version(::errors::CausePtr source) {
    return Error(ErrorKind::InvalidVersion, Message::text("Server returned invalid version"), std::move(source));
}

}  // namespace dorvane::client
