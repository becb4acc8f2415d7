/*
 * Checks or fills in the checksum of one data page, wraps file errors in this module's error type,
 * and tells by name which files to leave out. A check goes from the page header to the computed
 * value, and the first test that fails decides the error. The caller supplies the block number,
 * because the checksum depends on it.
 */
#include "nxd_checksums/directory_utils.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "nxd_checksums/checksum.hpp"

namespace nxd_checksums::directory_utils {

namespace pg = nxdx::pure::page;

std::expected<void, Error> checksum_block(checksum_file::ChecksummablePage& page, std::uint32_t block_number) {
    const auto header = page.as_header();
    // Tested before pd_upper, so an all-zero page ends here as a version mismatch, not as a new
    // page.
    if (header.pd_pagesize_version != pg::PAGE_SIZE_VERSION) {
        return std::unexpected(Error(ErrorKind::BlockVersionMismatch, ::errors::Message::text("Possibly encrypted block")));
    }
    if (header.pd_upper == 0) {
        return std::unexpected(Error(ErrorKind::NewPage, ::errors::Message::keyed("new_page_reached")));
    }
    const std::uint16_t computed = checksum::nxd_checksum_page(page.as_data(), block_number);
    // 0 means no checksum is stored yet: a writable page gets one, a read-only page passes
    // unchanged.
    if (header.pd_checksum == 0) {
        if (page.writable()) {
            pg::set_page_checksum(page.as_data_mut(), computed);
        }
        return {};
    }
    if (header.pd_checksum == computed) {
        return {};
    }
    return std::unexpected(Error(ErrorKind::MismatchBlockChecksum,
                                 ::errors::Message::keyed("checksum_mismatch_err",
                                                          {{"calculated", fmt::format("{:08X}", computed)},
                                                           {"contains", fmt::format("{:08X}", header.pd_checksum)},
                                                           {"new_checksum", tolmen::num(computed)},
                                                           {"old_checksum", tolmen::num(header.pd_checksum)}})));
}

Error checksum_file_error(checksum_file::Error error) {
    // Taken before the move below, which may leave error without its text.
    std::string text = error.text();
    return Error(ErrorKind::ChecksumFileError, ::errors::Message::text(std::move(text)),
                 ::errors::share(std::move(error)));
}

// Compares the whole last path component, case included.
bool is_skip_file(const std::filesystem::path& entry) {
    static constexpr std::array<std::string_view, 7> k_names = {
        "pg_control",       "PG_VERSION",       "NXD_VERSION",      "nxd-cdc.map",
        "pg_filenode.map",  "pg_internal.init", "nxd-cdc.map.temp",
    };
    const std::string name = ::errors::path_text(entry.filename());
    for (const std::string_view skip : k_names) {
        if (name == skip) {
            return true;
        }
    }
    return false;
}

}  // namespace nxd_checksums::directory_utils
