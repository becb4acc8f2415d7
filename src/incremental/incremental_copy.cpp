// The incremental copy of one data-directory file.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "fs_utils/file_copy.hpp"
#include "fs_utils/paths.hpp"
#include "incremental/incremental.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::incremental {

namespace fs = std::filesystem;
using ::errors::path_text;
using nxdx::pure::page::PAGE_SIZE;

namespace {

constexpr const char* k_log_target = "dorvane::incremental";

// The length of the file as a restore of the chain would leave it, as far as it
// matters against the source's length `source_len`: a whole copy sets it, an increment
// extends it to its last page, a backup without the file leaves it. A compressed
// backup tells through its index: when the index knows the file's first page but not
// the page just past the source's end, its copy is not longer than the source. None
// when that cannot be known or an increment cannot be read.
std::optional<std::uint64_t> restored_length(const fs::path& name, std::span<const FileLocation> locations,
                                             const bitmap::ArchiveIndex* archive_info, std::uint64_t source_len,
                                             std::uint32_t first_block) {
    std::uint64_t length = 0;
    for (const FileLocation& location : locations) {
        if (sys::stat(location.backup_dir / "archive_info")) {
            if (archive_info == nullptr) {
                return std::nullopt;
            }
            const fs::path inside = (location.path / name).lexically_relative(location.backup_dir);
            const std::uint64_t source_pages = (source_len + PAGE_SIZE - 1) / PAGE_SIZE;
            if (!archive_info->page_signature(inside, first_block) ||
                archive_info->page_signature(inside, first_block + source_pages)) {
                return std::nullopt;
            }
            length = source_len;
            continue;
        }
        const fs::path plain = location.path / name;
        fs::path increment = plain;
        increment += k_incremental_suffix;
        if (auto st = sys::stat(increment)) {
            auto fd = sys::open(increment, O_RDONLY | O_CLOEXEC);
            if (!fd) {
                return std::nullopt;
            }
            const auto size = static_cast<std::uint64_t>(st->st_size);
            std::optional<std::uint64_t> last_page;
            // Records written here are all of one size and ascend: the last one is enough.
            if (size > 0 && size % bitmap::k_record_size == 0) {
                std::array<std::byte, bitmap::k_record_header_size> header{};
                auto got = sys::pread(fd->get(), header, size - bitmap::k_record_size, increment);
                std::uint64_t words = 0;
                if (got && *got == header.size()) {
                    std::memcpy(&words, header.data() + 18, sizeof words);
                }
                if (words == bitmap::k_page_words) {
                    std::uint64_t page = 0;
                    std::memcpy(&page, header.data(), sizeof page);
                    last_page = page;
                }
            }
            if (!last_page && size > 0) {
                bitmap::IncrementReader reader(fd->get(), increment);
                for (;;) {
                    auto record = reader.next();
                    if (!record) {
                        return std::nullopt;
                    }
                    if (!record->has_value()) {
                        break;
                    }
                    last_page = std::max(last_page.value_or(0), (*record)->page_number);
                }
            }
            if (last_page) {
                length = std::max(length, (*last_page + 1) * PAGE_SIZE);
            }
        } else if (auto plain_st = sys::stat(plain)) {
            length = static_cast<std::uint64_t>(plain_st->st_size);
        }
    }
    return length;
}

// Where a file goes inside the backup: below the backup directory joined with
// `prefix`, at its path below the root. The prefix is empty for the data directory as
// root; a tablespace link given as root (a directory named by a number inside
// "pg_tblspc") keeps its place "pg_tblspc/<oid>", so that the files of different
// tablespaces never meet.
struct Placement {
    fs::path prefix;
    fs::path below_root;

    [[nodiscard]] fs::path relative() const { return prefix / below_root; }
};

std::expected<Placement, common_errors::Error> place_in_backup(const fs::path& file, const fs::path& root) {
    auto below_root = fs_utils::strip_root(file, root);
    if (!below_root) {
        return std::unexpected(common_errors::prefix_error(file, root));
    }
    const fs::path normal_root = root.lexically_normal();
    const fs::path link = normal_root.has_filename() ? normal_root : normal_root.parent_path();
    const std::string oid = link.filename().native();
    const bool is_tablespace_link = link.parent_path().filename() == "pg_tblspc" && !oid.empty() &&
                                    oid.find_first_not_of("0123456789") == std::string::npos;
    if (is_tablespace_link) {
        return Placement{fs::path("pg_tblspc") / link.filename(), std::move(*below_root)};
    }
    return Placement{{}, std::move(*below_root)};
}

}  // namespace

std::expected<std::uint64_t, Error> make_incremental_copy(const files::File& file, const directory::Directory& root,
                                                          fs_utils::TargetTree& target,
                                                          const progressbar::MaybeProgressBar& progress,
                                                          std::span<const FileLocation> locations,
                                                          const bitmap::PageMaps* page_maps,
                                                          const bitmap::ArchiveIndex* archive_info) {
    const fs::path& source = file.as_path();
    const fs::path name = source.filename();
    if (name.empty()) {
        return std::unexpected(file_error(files::file_name_missing(source)));
    }
    auto placement = place_in_backup(source, root.as_path());
    if (!placement) {
        return std::unexpected(common_error(std::move(placement).error()));
    }
    if (placement->below_root.empty()) {
        return std::unexpected(common_error(common_errors::parent_dir_not_found(source)));
    }
    const fs::path relative = placement->relative();
    const std::string name_text = path_text(name);

    // Which pages to store, if the file is stored as an increment at all.
    std::optional<bitmap::SegmentFile> segment;
    std::optional<bitmap::Bitmap> pages;
    if (!should_skip_file_incremental(name_text)) {
        if (auto opened = bitmap::SegmentFile::open(source)) {
            segment.emplace(std::move(*opened));
        }
    }
    if (segment) {
        if (page_maps != nullptr) {
            auto from_cdc = bitmap::Bitmap::from_cdc(source, *page_maps);
            if (!from_cdc) {
                return std::unexpected(bitmap_error(std::move(from_cdc).error()));
            }
            pages = std::move(*from_cdc);
        } else {
            pages = bitmap::Bitmap::from_files(name_text, locations, archive_info, *segment);
        }
    }
    if (pages) {
        // Increments never shorten a file: a relation that shrank since the chain must
        // be copied whole, or its restore would keep the dropped pages.
        const auto chain_length =
            restored_length(name, locations, archive_info, segment->len(), segment->get_first_block_number());
        if (!chain_length || *chain_length > segment->len()) {
            pages.reset();
        }
    }
    if (!pages) {
        segment.reset();
        if (logging::enabled(logging::Level::Debug)) {
            logging::debug(k_log_target, "{}",
                           tolmen::Tolmen::tolmen("copying_file_msg", {{"file_path", path_text(source)}}));
        }
        auto copied = fs_utils::copy_file_contents(source, target, relative);
        if (!copied) {
            const fs::path destination = target.root() / relative;
            return std::unexpected(common_error(common_errors::copy_files_error(
                source, destination,
                ::errors::share(common_errors::copy_file_error(source, destination, std::move(copied).error())))));
        }
        progress.inc(*copied);
        return *copied;
    }

    // The increment file, at the file's place inside the backup.
    fs::path increment_name = relative.parent_path() / name;
    increment_name += k_incremental_suffix;
    const fs::path increment = target.root() / increment_name;
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("incremental_file_copy_msg", {{"path", path_text(source)}}));
    }
    // Made new: an entry planted at its name is refused, never followed or truncated.
    auto fd = target.create_file(increment_name, 0640);
    if (!fd) {
        return std::unexpected(common_error(common_errors::open_file_error(increment, std::move(fd).error())));
    }
    auto written = pages->write_modified_pages(fd->get(), increment, *segment);
    if (!written) {
        return std::unexpected(bitmap_error(std::move(written).error()));
    }
    if (*written == 0) {
        *fd = sys::Fd();
        if (auto removed = target.remove_file(increment_name); !removed) {
            return std::unexpected(common_error(common_errors::remove_file(increment, std::move(removed).error())));
        }
    } else {
        if (auto synced = sys::fsync(fd->get(), increment); !synced) {
            return std::unexpected(common_error(common_errors::flush_error(increment, std::move(synced).error())));
        }
        if (auto closed = sys::close(std::move(*fd), increment); !closed) {
            return std::unexpected(common_error(common_errors::flush_error(increment, std::move(closed).error())));
        }
    }
    auto length = file.size();
    if (!length) {
        return std::unexpected(file_error(std::move(length).error()));
    }
    progress.inc(*length);
    return 0;
}

}  // namespace dorvane::incremental
