/*
 * Finds which pages of a segment file changed since earlier backups, writes them as increment
 * records and puts such records back into a target file. A set bit in a `Bitmap` means the page is
 * unchanged and left out. The bits come from a ready page map (`from_cdc`) or from comparing each
 * page's LSN and checksum with the signature `ChainSearch` finds in the earlier locations
 * (`from_files`). `write_modified_pages` then reads the unmarked pages again and emits records,
 * which `apply_modified_pages` later takes from an `IncrementReader` and writes at their offsets.
 */
#include "incremental/bitmap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "nxd_checksums/checksum.hpp"
#include "sys/sys.hpp"

namespace dorvane::incremental::bitmap {

namespace fs = std::filesystem;
using nxdx::pure::page::PAGE_SIZE;

namespace {

constexpr std::string_view k_tablespace_version_prefix = "PG_14_";
constexpr std::string_view k_increment_suffix = "_incremental";
constexpr std::string_view k_archive_info_name = "archive_info";

// Follows links and takes any `stat` failure as absence, so a dangling link is not present.
bool present(const fs::path& path) { return sys::stat(path).has_value(); }

// The page maps' key of a file: from its first "PG_14_" component on, or the whole path.
fs::path cdc_key(const fs::path& file) {
    fs::path key;
    bool started = false;
    for (const auto& part : file) {
        // Once set, the flag stays set, so the rest of the path is kept:
        // "pg_tblspc/16384/PG_14_x/5/1234" gives "PG_14_x/5/1234", while "base/5/1234" comes back
        // whole.
        started = started || part.native().starts_with(k_tablespace_version_prefix);
        if (started) {
            key /= part;
        }
    }
    return started ? key : file;
}

// The signatures the chain holds for the pages of one file. Each location is examined
// once, when a block first needs it: an increment file is read whole into its block
// map, a whole copy stays open for the page reads. The answers are those of a search
// that opens every file again for each block.
class ChainSearch {
public:
    ChainSearch(std::string_view file_name, std::span<const FileLocation> locations, const ArchiveIndex* archive_info)
        : file_name_(file_name), archive_info_(archive_info), places_(locations.size()) {
        // Only pointers are kept, so the elements of `locations`, like `archive_info`, must
        // outlive the search.
        for (std::size_t i = 0; i < locations.size(); ++i) {
            places_[i].location = &locations[i];
        }
        // Records count pages within their own segment, named by the file's extension.
        auto segment = nxd_checksums::checksum_file::segment_number(fs::path(file_name_));
        // For extension 2, page 5 of the segment is block 2 * RELSEG_SIZE + 5 of the relation. The
        // 0 for an unknown segment is no real position, which is why `segment_known_` is kept
        // beside it.
        first_block_ = segment ? *segment * nxdx::pure::page::RELSEG_SIZE : 0;
        segment_known_ = segment.has_value();
    }

    // Asks the locations in the order given. An absent file, an increment without the block and a
    // copy too short for it pass the question on to the next location; an archive or an unreadable
    // file ends the search, even with an empty answer.
    std::optional<PageSignature> find(std::uint32_t block) {
        for (auto& place : places_) {
            if (!place.examined) {
                examine(place);
            }
            switch (place.kind) {
                case Kind::Archive: {
                    if (archive_info_ == nullptr) {
                        return std::nullopt;
                    }
                    // The index is asked by the path inside the backup: with `backup_dir` "/b/1",
                    // location path "/b/1/base/5" and file "1234" that is "base/5/1234".
                    const fs::path inside = (place.location->path / file_name_).lexically_relative(
                        place.location->backup_dir);
                    return archive_info_->page_signature(inside, block);
                }
                case Kind::Increment: {
                    const auto found = place.records.find(block);
                    if (found != place.records.end()) {
                        return found->second;
                    }
                    break;
                }
                case Kind::Unreadable: return std::nullopt;
                case Kind::Plain: {
                    const std::uint32_t index = block - place.segment->get_first_block_number();
                    // Widened before the addition, so neither the sum nor the product wraps. Index
                    // 3 needs a copy of at least 4 * PAGE_SIZE bytes; a partial last page counts
                    // as missing.
                    const std::uint64_t end = (std::uint64_t{index} + 1) * PAGE_SIZE;
                    if (end > place.segment->len()) {
                        break;  // the copy has no such page: a later backup may
                    }
                    std::array<std::byte, PAGE_SIZE> page{};
                    auto got = place.segment->read_item(index, page);
                    // The length was enough just above, so a short read means the copy shrank.
                    // That ends the search instead of trying the next location.
                    if (!got || *got < PAGE_SIZE) {
                        return std::nullopt;
                    }
                    auto checksum = checksum_block(page, block);
                    if (!checksum) {
                        return std::nullopt;
                    }
                    return PageSignature{nxdx::pure::page::page_lsn(page), *checksum};
                }
                case Kind::Absent: break;
            }
        }
        return std::nullopt;
    }

private:
    // `Unreadable` is kept apart from `Absent` because the search stops at the first and goes past
    // the second.
    enum class Kind { Archive, Increment, Plain, Unreadable, Absent };
    struct Place {
        const FileLocation* location = nullptr;
        bool examined = false;
        Kind kind = Kind::Absent;
        std::map<std::uint32_t, PageSignature> records;  // increment: block → signature
        std::optional<SegmentFile> segment;              // whole copy
    };

    // The order of the tests sets the precedence: an archive marker in the backup directory wins
    // over the files, and an increment wins over a whole copy beside it.
    void examine(Place& place) {
        // Set before the work, so that each early return below leaves the place settled and a
        // failed open is not tried again.
        place.examined = true;
        const FileLocation& location = *place.location;
        if (present(location.backup_dir / k_archive_info_name)) {
            place.kind = Kind::Archive;
            return;
        }
        const fs::path plain = location.path / file_name_;
        fs::path increment = plain;
        // Appends to the last name without a separator: "1234" becomes "1234_incremental".
        increment += k_increment_suffix;
        if (present(increment)) {
            auto fd = sys::open(increment, O_RDONLY | O_CLOEXEC);
            if (!fd) {
                place.kind = Kind::Unreadable;
                return;
            }
            place.kind = Kind::Increment;
            // The map stays empty, so `find` goes on to the next location for each block.
            if (!segment_known_) {
                return;  // no record can be placed in the relation
            }
            // The first record of a block counts; an unreadable record ends the file.
            IncrementReader reader(fd->get(), increment);
            for (;;) {
                auto record = reader.next();
                if (!record || !record->has_value()) {
                    break;
                }
                // Turns the record's page within its segment into the relation-wide block that
                // `find` is asked for.
                const auto block = static_cast<std::uint32_t>((*record)->page_number + first_block_);
                place.records.emplace(block, (*record)->page_signature);
            }
            return;
        }
        if (present(plain)) {
            auto segment = SegmentFile::open(plain);
            if (!segment) {
                place.kind = Kind::Unreadable;
                return;
            }
            place.kind = Kind::Plain;
            // Keeps the file open for the page reads of later `find` calls.
            place.segment.emplace(std::move(*segment));
            return;
        }
        place.kind = Kind::Absent;
    }

    std::string file_name_;
    const ArchiveIndex* archive_info_;
    std::vector<Place> places_;
    std::uint32_t first_block_ = 0;
    bool segment_known_ = false;
};

}  // namespace

std::expected<std::uint16_t, ChecksumError> checksum_block(std::span<const std::byte, PAGE_SIZE> page,
                                                           std::uint32_t block_number) {
    const auto header = nxdx::pure::page::read_header(page);
    // Version 0 alone does not make a page new: `pd_upper` must be 0 too, otherwise it is a
    // version mismatch. The difference matters to `write_modified_pages`, which stores a new page
    // as zeroes but fails on the other errors.
    if (header.pd_pagesize_version == 0) {
        return std::unexpected(header.pd_upper == 0 ? ChecksumError::new_page()
                                                    : ChecksumError::block_version_mismatch());
    }
    if (header.pd_pagesize_version != nxdx::pure::page::PAGE_SIZE_VERSION) {
        return std::unexpected(ChecksumError::block_version_mismatch());
    }
    if (header.pd_upper == 0) {
        return std::unexpected(ChecksumError::new_page());
    }
    // The block number goes into the checksum, so callers must pass the relation-wide block, not
    // the index within the segment; otherwise intact pages of later segments would not match.
    const std::uint16_t computed = nxd_checksums::checksum::nxd_checksum_page(page, block_number);
    // A stored 0 is taken as no checksum present: the page passes, and the computed value still
    // serves as its signature.
    if (header.pd_checksum != 0 && header.pd_checksum != computed) {
        return std::unexpected(ChecksumError::mismatch_block_checksum(header.pd_checksum, computed));
    }
    return computed;
}

std::expected<std::optional<Bitmap>, Error> Bitmap::from_cdc(const fs::path& file, const PageMaps& maps) {
    const auto entry = maps.find(cdc_key(file));
    // No map for the file is not an error. The empty optional tells it apart from a map that marks
    // nothing as changed.
    if (entry == maps.end()) {
        return std::optional<Bitmap>();
    }
    const std::vector<std::byte>& map = entry->second;
    // The loop below reads `k_bitmap_words` * 8 bytes without further checks, so the minimum
    // length must not fall below that.
    if (map.size() % 8 != 0 || map.size() < k_min_page_map_len) {
        return std::unexpected(incorrect_cdc_data());
    }
    std::optional<Bitmap> bitmap(std::in_place);
    for (std::size_t i = 0; i < k_bitmap_words; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, map.data() + i * 8, sizeof word);  // little-endian host
        // The map marks changed pages and `Bitmap` unchanged ones, hence the inversion: a map word
        // of 0 becomes all ones, and its pages are left out of the increment.
        bitmap->words_[i] = ~word;
    }
    return bitmap;
}

// All or nothing: a page that cannot be read or signed, or has no earlier signature, gives an
// empty result, not a partial bitmap. An empty file gives a bitmap with no page marked by this
// loop.
std::optional<Bitmap> Bitmap::from_files(std::string_view file_name, std::span<const FileLocation> locations,
                                         const ArchiveIndex* archive_info, const SegmentFile& file) {
    // One search serves the whole file, so an increment in the chain is parsed once and not again
    // for each page.
    ChainSearch chain(file_name, locations, archive_info);
    Bitmap bitmap;
    std::array<std::byte, PAGE_SIZE> page{};
    const std::uint64_t items = file.item_count();
    for (std::uint64_t i = 0; i < items; ++i) {
        auto got = file.read_item(i, page);
        if (!got || *got < PAGE_SIZE) {
            return std::nullopt;  // unreadable, or a short last piece
        }
        // The chain and the checksum work with relation-wide blocks, while the bitmap is indexed
        // by `i`, the page within this segment.
        const auto block = static_cast<std::uint32_t>(file.get_first_block_number() + i);
        const auto checksum = checksum_block(page, block);
        if (!checksum) {
            return std::nullopt;
        }
        const auto signature = chain.find(block);
        if (!signature) {
            return std::nullopt;
        }
        // Both parts must agree: the checksum can reveal a page whose bytes changed while its LSN
        // stayed the same.
        if (signature->lsn == nxdx::pure::page::page_lsn(page) && signature->checksum == *checksum) {
            bitmap.set(i);
        }
    }
    return bitmap;
}

std::optional<PageSignature> Bitmap::find_most_actual_page_signature(std::uint32_t block, std::string_view file_name,
                                                                     std::span<const FileLocation> locations,
                                                                     const ArchiveIndex* archive_info) {
    // Builds a new search for a single block, so nothing read here is kept for the next call.
    return ChainSearch(file_name, locations, archive_info).find(block);
}

std::expected<std::uint64_t, Error> Bitmap::write_modified_pages(int increment_fd, const fs::path& increment_path,
                                                                 const SegmentFile& file) const {
    std::uint64_t written = 0;
    // One record, holding a whole page, is allocated on the heap and reused for each page.
    auto record = std::make_unique<SerializedPage>();
    const std::uint64_t items = file.item_count();
    for (std::uint64_t i = 0; i < items; ++i) {
        if (is_set(i)) {
            continue;
        }
        auto got = file.read_item(i, record->data);
        if (!got) {
            return std::unexpected(common_err(common_errors::read_file(file.path(), std::move(got).error())));
        }
        if (*got == 0) {
            break;  // the file was shortened while it was read
        }
        // Stores the index within the segment. The readers rely on it: `ChainSearch` adds the
        // segment's first block, and `apply_modified_pages` multiplies it by PAGE_SIZE.
        record->page_number = i;
        record->words = k_page_words;
        // A partial page is stored as a zeroed record, since the rest of the buffer may still hold
        // bytes of an earlier page. It must be caught before `checksum_block`, which expects a
        // full page.
        if (*got < PAGE_SIZE) {
            *record = SerializedPage::zeroed(i);
        } else {
            const auto block = static_cast<std::uint32_t>(file.get_first_block_number() + i);
            auto checksum = checksum_block(record->data, block);
            if (checksum) {
                record->page_signature = PageSignature{nxdx::pure::page::page_lsn(record->data), *checksum};
            } else if (checksum.error().kind() == ChecksumErrorKind::NewPage) {
                *record = SerializedPage::zeroed(i);
            } else {
                // Stops the whole write; records already written stay in the increment file.
                return std::unexpected(bitmap::checksum(std::move(checksum).error()));
            }
        }
        if (auto put = write_record(increment_fd, *record, increment_path); !put) {
            return std::unexpected(std::move(put).error());
        }
        // Zeroed records count too, so the result is the number of records put into the file.
        ++written;
    }
    return written;
}

std::expected<void, Error> Bitmap::apply_modified_pages(int target_fd, const fs::path& target_path,
                                                        IncrementReader& increment) {
    for (;;) {
        auto next = increment.next();
        if (!next) {
            return std::unexpected(std::move(next).error());
        }
        // An empty optional is the regular end of the increment, unlike the error above.
        if (!next->has_value()) {
            break;
        }
        const SerializedPage& record = **next;
        constexpr auto k_max_page = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) / PAGE_SIZE;
        // Checked before the multiplication: a huge page number could otherwise wrap to a small
        // offset and overwrite an early page. The largest number let through still gives an offset
        // that fits `off_t`.
        if (record.page_number > k_max_page) {
            return std::unexpected(common_err(common_errors::seek_error(::errors::IoError(EFBIG, target_path))));
        }
        const auto offset = static_cast<off_t>(record.page_number * PAGE_SIZE);
        // Each record sets its own position, page 3 going to 3 * PAGE_SIZE, so records need not be
        // adjacent or in order. A seek past the end is allowed; a gap left by the write reads as
        // zeroes.
        if (::lseek(target_fd, offset, SEEK_SET) < 0) {
            return std::unexpected(common_err(common_errors::seek_error(::errors::IoError::from_errno(target_path))));
        }
        if (auto written = sys::write_all(target_fd, record.bytes(), target_path); !written) {
            return std::unexpected(write_pages(std::move(written).error()));
        }
    }
    // One sync covers all the writes. A failure earlier in the loop returns before it, with the
    // previous records already in the target, so the caller must treat that file as incomplete.
    if (auto synced = sys::fsync(target_fd, target_path); !synced) {
        return std::unexpected(flush_err(std::move(synced).error()));
    }
    return {};
}

}  // namespace dorvane::incremental::bitmap
