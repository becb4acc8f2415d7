// Which pages of a relation segment an incremental backup stores, and the writing and
// applying of increment files.
//
// A `Bitmap` has one bit per page of a 1 GiB segment (131072 pages): set means the
// page is unchanged since the chain the backup is based on and is left out, clear
// means it is written. Pages at index 131072 or above have no bit and always count
// as changed. A bitmap comes either from the server's change-data-capture page maps
// or from comparing each page's signature (log position and checksum) with the one
// the chain holds for it. When a page cannot be judged, the builders give no bitmap
// and the caller copies the file whole, which is always correct.
//
// The source segment is only read: a page's checksum is computed on a copy of it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "files/archive_file/page_signature.hpp"
#include "incremental/bitmap_error.hpp"
#include "incremental/file_location.hpp"
#include "incremental/increment_file.hpp"
#include "incremental/segment_file.hpp"
#include "nxdx/pure/page.hpp"

namespace dorvane::incremental::bitmap {

inline constexpr std::uint64_t k_bitmap_pages = nxdx::pure::page::RELSEG_SIZE;
inline constexpr std::size_t k_bitmap_words = k_bitmap_pages / 64;
// A page map must hold at least one whole bitmap.
inline constexpr std::size_t k_min_page_map_len = k_bitmap_words * 8;

// The server's change-data-capture page maps: the raw map of each file, keyed by the
// file's path from its tablespace version directory ("PG_14_...") on, or by its whole
// path outside tablespaces. Keys compare by components.
using PageMaps = std::map<std::filesystem::path, std::vector<std::byte>>;

// The page-signature index of a compressed backup as the signature search reads it:
// the signature recorded for a block of a file named by its path inside the backup.
// `ArchiveIndex::of(info)` adapts any index with that `page_signature` member (the
// archive module's `ArchiveInfo`); the index must outlive the adapter.
class ArchiveIndex {
public:
    using Lookup = std::function<std::optional<PageSignature>(const std::filesystem::path&, std::uint64_t)>;

    explicit ArchiveIndex(Lookup lookup) : lookup_(std::move(lookup)) {}
    template <class Info>
    [[nodiscard]] static ArchiveIndex of(const Info& info) {
        return ArchiveIndex([&info](const std::filesystem::path& path, std::uint64_t block) {
            return std::optional<PageSignature>(info.page_signature(path, block));
        });
    }

    [[nodiscard]] std::optional<PageSignature> page_signature(const std::filesystem::path& path,
                                                              std::uint64_t block) const {
        return lookup_(path, block);
    }

private:
    Lookup lookup_;
};

// The page check used to judge and to write pages. In this order: size-and-version
// field 0 gives `NewPage` when the upper pointer is 0 and `BlockVersionMismatch`
// otherwise; a field other than 8196 gives `BlockVersionMismatch`; upper pointer 0
// gives `NewPage`; then the server's checksum for `block_number` is computed over a
// copy with the checksum field zeroed, and accepted when the stored one is 0 (data
// checksums off) or equal to it, else `MismatchBlockChecksum`. The page is not changed.
[[nodiscard]] std::expected<std::uint16_t, ChecksumError> checksum_block(
    std::span<const std::byte, nxdx::pure::page::PAGE_SIZE> page, std::uint32_t block_number);

class Bitmap {
public:
    // All pages changed.
    Bitmap() = default;

    // Whether page `index` is marked unchanged; false at 131072 and above.
    [[nodiscard]] bool is_set(std::uint64_t index) const {
        return index < k_bitmap_pages && ((words_[index / 64] >> (index % 64)) & 1U) != 0;
    }
    // Marks page `index` unchanged; nothing happens at 131072 and above.
    void set(std::uint64_t index) {
        if (index < k_bitmap_pages) {
            words_[index / 64] |= std::uint64_t{1} << (index % 64);
        }
    }
    [[nodiscard]] const std::array<std::uint64_t, k_bitmap_words>& words() const { return words_; }

    // The bitmap of a file from the page maps: none when the maps hold nothing for it.
    // The key is the path from its first component beginning with "PG_14_" on, or the
    // path as given. A map must be a multiple of 8 bytes and at least 16384 bytes long,
    // else `IncorrectCdcData`; its first 2048 little-endian words, inverted, are the
    // bitmap (the server marks changed pages), the rest is ignored.
    [[nodiscard]] static std::expected<std::optional<Bitmap>, Error> from_cdc(const std::filesystem::path& file,
                                                                              const PageMaps& maps);

    // The bitmap of a segment from the chain's page signatures: page i (block number
    // first block + i) is unchanged when its log position and checksum equal the
    // signature the chain holds for it. None (copy the file whole) when a page is a
    // short piece, fails the page check, or has no signature in the chain.
    // `locations` are the chain's places of the file's directory, oldest backup first.
    [[nodiscard]] static std::optional<Bitmap> from_files(std::string_view file_name,
                                                          std::span<const FileLocation> locations,
                                                          const ArchiveIndex* archive_info, const SegmentFile& file);

    // The signature the chain holds for block `block` of the file `file_name`: the
    // first location that holds the page decides (a compressed backup through its
    // index, an increment file through its first record of the block, a whole copy
    // through its page, which must pass the page check). None when no location holds
    // the page, or a whole copy cannot be opened.
    [[nodiscard]] static std::optional<PageSignature> find_most_actual_page_signature(
        std::uint32_t block, std::string_view file_name, std::span<const FileLocation> locations,
        const ArchiveIndex* archive_info);

    // Writes one record per page whose bit is clear (and per page past the bitmap) into
    // the increment file behind `increment_fd`, in page order, each as soon as it is
    // made: a page that passes the check with its signature and bytes, a new page or
    // the short last piece as 8192 zero bytes with the all-zero signature. A page
    // failing the check otherwise stops with `Checksum`; records written so far stay.
    // Returns the number of records.
    [[nodiscard]] std::expected<std::uint64_t, Error> write_modified_pages(
        int increment_fd, const std::filesystem::path& increment_path, const SegmentFile& file) const;

    // Writes each record's page at page number × 8192 of the target (extending it when
    // past its end), then syncs the target. A file ending inside a record fails with
    // `UnexpectedEndOfIncrementalFile` after the whole records before it were written;
    // that record is never written in part.
    [[nodiscard]] static std::expected<void, Error> apply_modified_pages(int target_fd,
                                                                        const std::filesystem::path& target_path,
                                                                        IncrementReader& increment);

private:
    std::array<std::uint64_t, k_bitmap_words> words_{};
};

}  // namespace dorvane::incremental::bitmap
