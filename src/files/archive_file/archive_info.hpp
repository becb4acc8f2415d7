// The page-signature index "archive_info" beside a compressed backup.
//
// It maps a file's path (relative to the backup directory) and a block number to the
// page's signature, so that an incremental backup can compare pages with a full
// backup whose files sit inside an archive. The file is a compact binary form with
// little-endian fixed-width integers and no header:
//   u64 file count, then per file: u64 path length, the path (UTF-8), u64 block
//   count, then per block in ascending order: u64 block, u32 log position high
//   half, u32 low half, u16 checksum.
// Files are saved in the order of their paths, so saving the same index always gives
// the same bytes. Loading never trusts a length or count before the bytes it
// announces are there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "files/archive_file/archive_error.hpp"
#include "files/archive_file/page_signature.hpp"
#include "fs_utils/target_tree.hpp"

namespace dorvane::files::archive_file::archive_functions {

using incremental::bitmap::PageSignature;

// The pages of one file: block number to signature, ascending.
using PagesInfo = std::map<std::uint64_t, PageSignature>;

inline constexpr std::string_view k_archive_info_name = "archive_info";

class ArchiveInfo {
public:
    // Records a page; a later record of the same block replaces the earlier one.
    void insert_page(std::string_view path, std::uint64_t block, PageSignature signature);
    // Records a file's pages whole, replacing an earlier record of the same path.
    void insert_file(std::string_view path, PagesInfo pages);

    [[nodiscard]] std::optional<PageSignature> page_signature(const std::filesystem::path& path,
                                                              std::uint64_t block) const;
    // Paths in their comparable form (see entry_path::comparable).
    [[nodiscard]] const std::map<std::string, PagesInfo>& files() const { return files_; }
    [[nodiscard]] bool empty() const { return files_.empty(); }

    // Writes "archive_info" in the directory (created or truncated, not synced).
    [[nodiscard]] static std::expected<void, Error> save(ArchiveInfo info, const std::filesystem::path& dir);
    // The same, made new beneath the open directory `dir` (a new backup's).
    [[nodiscard]] static std::expected<void, Error> save(ArchiveInfo info, fs_utils::TargetTree& dir);
    [[nodiscard]] static std::expected<ArchiveInfo, Error> load(const std::filesystem::path& dir);

    friend bool operator==(const ArchiveInfo&, const ArchiveInfo&) = default;

private:
    [[nodiscard]] static std::expected<void, Error> write_to(ArchiveInfo info, sys::Fd fd,
                                                            const std::filesystem::path& file);
    std::map<std::string, PagesInfo> files_;
};

}  // namespace dorvane::files::archive_file::archive_functions
