// The errors of page bitmaps and increment files.
//
// `Error` is what building a bitmap, writing an increment and applying one report.
// `ChecksumError` is the outcome of a page check other than success; the page check
// and the bitmap builders only use it to decide, it reaches the user as the cause of
// `Checksum` when an increment cannot be written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common_errors.hpp"
#include "errors/error.hpp"

namespace dorvane::incremental::bitmap {

enum class ChecksumErrorKind { NewPage, BlockVersionMismatch, MismatchBlockChecksum };

// Shown as the variant's name; no cause.
class ChecksumError : public ::errors::Base {
public:
    [[nodiscard]] static ChecksumError new_page() { return ChecksumError(ChecksumErrorKind::NewPage, 0, 0); }
    [[nodiscard]] static ChecksumError block_version_mismatch() {
        return ChecksumError(ChecksumErrorKind::BlockVersionMismatch, 0, 0);
    }
    [[nodiscard]] static ChecksumError mismatch_block_checksum(std::uint16_t old_checksum, std::uint16_t new_checksum) {
        return ChecksumError(ChecksumErrorKind::MismatchBlockChecksum, old_checksum, new_checksum);
    }

    [[nodiscard]] ChecksumErrorKind kind() const { return kind_; }
    // The checksum stored in the page and the one computed (MismatchBlockChecksum only).
    [[nodiscard]] std::uint16_t old_checksum() const { return old_checksum_; }
    [[nodiscard]] std::uint16_t new_checksum() const { return new_checksum_; }

    [[nodiscard]] std::string text() const override;
    [[nodiscard]] const ::errors::Base* cause() const override { return nullptr; }

    friend bool operator==(const ChecksumError& a, const ChecksumError& b) {
        return a.kind_ == b.kind_ && a.old_checksum_ == b.old_checksum_ && a.new_checksum_ == b.new_checksum_;
    }

private:
    ChecksumError(ChecksumErrorKind kind, std::uint16_t old_checksum, std::uint16_t new_checksum)
        : kind_(kind), old_checksum_(old_checksum), new_checksum_(new_checksum) {}

    ChecksumErrorKind kind_;
    std::uint16_t old_checksum_;
    std::uint16_t new_checksum_;
};

enum class ErrorKind {
    WriteIncrementalFile,
    WritePages,
    IncorrectCdcData,
    CdcParse,
    Checksum,
    FlushErr,
    CommonErr,
    // The increment file ends inside a record.
    UnexpectedEndOfIncrementalFile,
    // The increment file cannot be read, or a record holds more than one page.
    Deserialization,
};
using Error = ::errors::Error<ErrorKind>;

// "write_incremental_file", the writer's I/O error as cause.
[[nodiscard]] Error write_incremental_file(::errors::IoError source);
// "write_pages", the I/O error as cause.
[[nodiscard]] Error write_pages(::errors::IoError source);
[[nodiscard]] Error incorrect_cdc_data();
[[nodiscard]] Error cdc_parse(::errors::CausePtr source);
// "ChecksumError", the page check's outcome as cause.
[[nodiscard]] Error checksum(ChecksumError source);
// "flush_error_incremental", the I/O error as cause.
[[nodiscard]] Error flush_err(::errors::IoError source);
// "CommonError", the shared error as cause.
[[nodiscard]] Error common_err(common_errors::Error source);
// "unexpected_end_of_incremental_file": the file stops inside a record.
[[nodiscard]] Error unexpected_end_of_incremental_file();
// "unexpected_deserialization_error", with the reason as cause.
[[nodiscard]] Error deserialization(::errors::CausePtr source);

}  // namespace dorvane::incremental::bitmap
