/*
 * Turns failures of bitmap building and increment handling into `Error` values that pair a kind
 * with a message. Factories given a concrete error move it into a shared cause through `share`,
 * those given a `CausePtr` pass it on as it is, and those without a parameter carry no cause.
 */
#include "incremental/bitmap_error.hpp"

namespace dorvane::incremental::bitmap {

namespace {

using ::errors::Message;
using ::errors::share;

}  // namespace

// The two checksums of a mismatch are not part of the text; a caller that wants them reads the
// accessors.
std::string ChecksumError::text() const {
    switch (kind_) {
        case ChecksumErrorKind::NewPage: return "NewPage";
        case ChecksumErrorKind::BlockVersionMismatch: return "BlockVersionMismatch";
        case ChecksumErrorKind::MismatchBlockChecksum: return "MismatchBlockChecksum";
    }
    // The switch names every enumerator and has no default, so this is reached only by a value
    // outside the enumeration.
    return "ChecksumError";
}

Error write_incremental_file(::errors::IoError source) {
    return Error(ErrorKind::WriteIncrementalFile, Message::keyed("write_incremental_file"), share(std::move(source)));
}
Error write_pages(::errors::IoError source) {
    return Error(ErrorKind::WritePages, Message::keyed("write_pages"), share(std::move(source)));
}
Error incorrect_cdc_data() { return Error(ErrorKind::IncorrectCdcData, Message::keyed("incorrect_cdc_data")); }
Error cdc_parse(::errors::CausePtr source) {
    return Error(ErrorKind::CdcParse, Message::keyed("cdc_parse"), std::move(source));
}
Error checksum(ChecksumError source) {
    return Error(ErrorKind::Checksum, Message::text("ChecksumError"), share(std::move(source)));
}
Error flush_err(::errors::IoError source) {
    return Error(ErrorKind::FlushErr, Message::keyed("flush_error_incremental"), share(std::move(source)));
}
Error common_err(common_errors::Error source) {
    return Error(ErrorKind::CommonErr, Message::text("CommonError"), share(std::move(source)));
}
Error unexpected_end_of_incremental_file() {
    return Error(ErrorKind::UnexpectedEndOfIncrementalFile, Message::keyed("unexpected_end_of_incremental_file"));
}
Error deserialization(::errors::CausePtr source) {
    return Error(ErrorKind::Deserialization, Message::keyed("unexpected_deserialization_error"), std::move(source));
}

}  // namespace dorvane::incremental::bitmap
