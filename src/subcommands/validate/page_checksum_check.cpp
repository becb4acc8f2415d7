// The page-checksum check of `validate` ("nxd-checksum") of a plain full backup.
//
// Verify mode (data checksums on in the backup's control file) reads every relation
// page and writes nothing. Enable mode (`--enable-checksum`, checksums off) first
// proves the backup sound and only then writes: a stored backup checksum must match;
// a read-only pass must find every page all-zero, without checksum, or matching; then
// the record is saved as `Changing`, the missing page checksums are written and each
// changed file synced, then the control file (checksum version 1 and its CRC), then
// the new backup checksum is saved in the catalog with the status `Done`. A failure
// before the writes changes nothing; a run that ends during them (a signal, kill -9,
// a crash) leaves the backup `Changing`, and a rerun of the same command completes it.
//
// Every page that does not verify is reported with its file and block (the page's
// index within the file), up to a limit; the summary counts them all and the command
// fails when there is any. A page outside the page layout (size-and-version not 8196,
// not all zero) is possibly encrypted: it is reported as a warning the same way,
// counted, never written and no failure.
//
// Nothing in the backup is followed: its relation files and its control file are
// opened without following links, so enable mode writes only into regular files inside
// the backup directory.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "directory/restore_directory.hpp"
#include "fs_utils/backup_entries.hpp"
#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "nxdx/pure/control_file.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "subcommands/validate/validate.hpp"
#include "subcommands/validate/validate_utils.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::validate {

namespace {

namespace fs = std::filesystem;
namespace pg = nxdx::pure::page;
namespace cf = nxd_checksums::checksum_file;
using nxdx::pure::control_file::ControlFile;
using validate_utils::PageCheck;
using validate_utils::PageState;
using validate_utils::RelationFile;

constexpr const char* k_log_target = "dorvane::subcommands::validate";
constexpr const char* k_checksum_log_target = "dorvane::subcommands::validate::checksum_utils";
// Pages that did not verify are listed one by one up to this many; the rest are counted.
constexpr std::uint64_t k_listed_bad_pages = 100;
// A file is read by several workers in parts of this size, so that a segment of a
// large table does not leave the others waiting for the one worker that reads it.
constexpr std::uint64_t k_part_bytes = std::uint64_t{32} << 20;

enum class Mode { Verify, Enable };

// What the read-only pass found.
struct Scan {
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> pages{0};
    std::atomic<std::uint64_t> zero_pages{0};
    std::atomic<std::uint64_t> bad_pages{0};
    std::atomic<std::uint64_t> encrypted_pages{0};
    std::mutex to_fill_mutex;
    std::vector<const RelationFile*> to_fill;  // files with pages that carry no checksum (enable mode)
};

std::string hex(std::uint16_t value) { return fmt::format("{:08X}", value); }

Error control_error(nxdx::pure::control_file::Error e) {
    return common_error(common_errors::control_file_error(errors::share(std::move(e))));
}

// The backup's "global/pg_control", opened without following links.
std::expected<ControlFile, Error> open_backup_control_file(const fs::path& backup_path, bool writable) {
    const fs::path path = backup_path / "global" / "pg_control";
    auto fd = TRY_MAP(writable ? fs_utils::open_backup_file_to_write(backup_path, path, O_RDWR)
                               : fs_utils::open_backup_file(backup_path, path, O_RDONLY),
                      common_error);
    return TRY_MAP(ControlFile::open_fd(std::move(fd), path,
                                        writable ? ::sys::MapAccess::ReadWrite : ::sys::MapAccess::ReadOnly),
                   control_error);
}

// Counts a page that did not verify and lists it while under the limit.
void report_bad_page(Scan& scan, const fs::path& file, std::uint32_t index, const PageCheck& check) {
    if (scan.bad_pages.fetch_add(1) >= k_listed_bad_pages) {
        return;
    }
    const std::string path = errors::path_text(file);
    if (check.state == PageState::InvalidHeader) {
        logging::error(k_checksum_log_target, "{}",
                       tolmen::Tolmen::tolmen("invalid_page_header_in_file",
                                              {{"file", path}, {"block", tolmen::num(index)}}));
        return;
    }
    logging::error(k_checksum_log_target, "{}",
                   tolmen::Tolmen::tolmen("checksum_mismatch_err_in_file", {{"file", path},
                                                                            {"block", tolmen::num(index)},
                                                                            {"calculated", hex(check.computed)},
                                                                            {"contains", hex(check.stored)}}));
}

// Counts a page that is possibly encrypted and lists it while under the limit.
void report_encrypted_page(Scan& scan, const fs::path& file, std::uint32_t index) {
    if (scan.encrypted_pages.fetch_add(1) >= k_listed_bad_pages) {
        return;
    }
    logging::warn(k_checksum_log_target, "{}",
                  tolmen::Tolmen::tolmen("possibly_encrypted_block",
                                         {{"block", tolmen::num(index)}, {"path", errors::path_text(file)}}));
}

// Reads one part of a relation file, page by page, without writing.
std::expected<void, Error> scan_part(const validate_utils::PageRange& part, Mode mode, Scan& scan,
                                     const progressbar::MaybeProgressBar& progress) {
    const RelationFile& file = *part.file;
    std::uint64_t pages = 0;
    std::uint64_t zero_pages = 0;
    bool needs_fill = false;
    auto read = validate_utils::for_each_page(
        part, [&](std::uint32_t index, std::uint32_t block, validate_utils::PageBytes page) {
            ++pages;
            const PageCheck check = validate_utils::check_page(page, block);
            switch (check.state) {
                case PageState::AllZero: ++zero_pages; break;
                case PageState::Valid: break;
                case PageState::PossiblyEncrypted: report_encrypted_page(scan, file.path, index); break;
                case PageState::NoChecksum:
                    // A cluster with checksums on writes none as 0: the page is damaged.
                    if (mode == Mode::Verify) {
                        report_bad_page(scan, file.path, index, check);
                    } else {
                        needs_fill = true;
                    }
                    break;
                case PageState::ChecksumMismatch:
                case PageState::InvalidHeader: report_bad_page(scan, file.path, index, check); break;
            }
            progress.inc(pg::PAGE_SIZE);
        });
    if (part.first()) {
        scan.files.fetch_add(1);
    }
    scan.pages.fetch_add(pages);
    scan.zero_pages.fetch_add(zero_pages);
    if (!read) {
        if (read.error().kind() != cf::ErrorKind::ShortChecksumBlock) {
            logging::error(k_checksum_log_target, "{}", read.error().text());
            return std::unexpected(checksum_error(errors::share(std::move(read).error())));
        }
        // A torn last page: the file is listed as a bad page and the pass goes on.
        const std::uint64_t torn_block = part.begin / pg::PAGE_SIZE + pages;
        const std::uint64_t tail = file.size % pg::PAGE_SIZE;
        progress.inc(tail);
        if (scan.bad_pages.fetch_add(1) < k_listed_bad_pages) {
            logging::error(k_checksum_log_target, "{}",
                           tolmen::Tolmen::tolmen("could_not_read_block", {{"block", tolmen::num(torn_block)},
                                                                           {"path", errors::path_text(file.path)},
                                                                           {"curr_size", tolmen::num(tail)},
                                                                           {"size", tolmen::num(pg::PAGE_SIZE)}}));
        }
        return {};
    }
    if (needs_fill) {
        std::lock_guard lock(scan.to_fill_mutex);
        scan.to_fill.push_back(&file);  // once for each part that needs it
    }
    // The message is made only when it is logged: making it takes the catalog's lock.
    if (mode == Mode::Verify && part.last() && logging::enabled(logging::Level::Debug)) {
        logging::debug(k_checksum_log_target, "{}",
                       tolmen::Tolmen::tolmen("checksums_verified_in_file", {{"path", errors::path_text(file.path)}}));
    }
    return {};
}

// The read-only pass over every relation file of the backup, on the pool's workers.
std::expected<void, Error> scan_backup(const std::vector<RelationFile>& files, Mode mode, Scan& scan,
                                       const progressbar::MaybeProgressBar& progress) {
    std::uint64_t total = 0;
    for (const RelationFile& file : files) {
        total += file.size;
    }
    progress.start_phase(tolmen::Tolmen::tolmen("progress_pages"), total);
    const auto parts = validate_utils::page_ranges(files, k_part_bytes);
    TRY(validate_utils::for_each_file(
        parts, [&](const validate_utils::PageRange& part) { return scan_part(part, mode, scan, progress); }));
    progress.finish();
    // The files to fill in, each once and in the list's order (largest first).
    std::sort(scan.to_fill.begin(), scan.to_fill.end());
    scan.to_fill.erase(std::unique(scan.to_fill.begin(), scan.to_fill.end()), scan.to_fill.end());

    const std::uint64_t bad = scan.bad_pages.load();
    if (bad > k_listed_bad_pages) {
        logging::error(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("more_bad_pages", {{"count", tolmen::num(bad - k_listed_bad_pages)}}));
    }
    const std::uint64_t encrypted = scan.encrypted_pages.load();
    if (encrypted > k_listed_bad_pages) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("more_encrypted_pages",
                                             {{"count", tolmen::num(encrypted - k_listed_bad_pages)}}));
    }
    logging::info(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("nxd_checksums_summary", {{"files", tolmen::num(scan.files.load())},
                                                                   {"pages", tolmen::num(scan.pages.load())},
                                                                   {"zero_pages", tolmen::num(scan.zero_pages.load())},
                                                                   {"bad_pages", tolmen::num(bad)}}));
    if (encrypted > 0) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("possibly_encrypted_summary", {{"count", tolmen::num(encrypted)}}));
    }
    return {};
}

Error bad_pages_error(const std::string& identifier, std::uint64_t bad) {
    return checksum_error(errors::share(
        Error(ErrorKind::ChecksumError,
              errors::Message::keyed("nxd_checksums_failed", {{"id", identifier}, {"bad_pages", tolmen::num(bad)}}))));
}

// Writes the computed checksum into every page of `relation` that carries none, chunk
// by chunk in place, then syncs the file. A page outside the page layout is left as it is.
std::expected<void, Error> fill_pages(const RelationFile& relation) {
    const fs::path& path = relation.path;
    auto file = validate_utils::PageFile::open(relation, true);
    if (!file) {
        return std::unexpected(checksum_error(errors::share(std::move(file).error())));
    }
    for (;;) {
        auto chunk = file->next();
        if (!chunk) {
            return std::unexpected(checksum_error(errors::share(std::move(chunk).error())));
        }
        if (chunk->empty()) {
            break;
        }
        bool changed = false;
        for (std::size_t i = 0; i * pg::PAGE_SIZE < chunk->size(); ++i) {
            const auto page = chunk->subspan(i * pg::PAGE_SIZE).first<pg::PAGE_SIZE>();
            const std::uint32_t block = file->first_block() + file->chunk_index() + static_cast<std::uint32_t>(i);
            const PageCheck check = validate_utils::check_page(page, block);
            if (check.state == PageState::NoChecksum) {
                pg::set_page_checksum(page, check.computed);
                changed = true;
            }
        }
        if (changed) {
            if (auto written = file->write_back(); !written) {
                return std::unexpected(common_error(common_errors::write_file_error(path, std::move(written).error())));
            }
        }
    }
    if (auto synced = file->sync(); !synced) {
        return std::unexpected(common_error(common_errors::flush_error(path, std::move(synced).error())));
    }
    return {};
}

// Every file the writes will change, opened for writing and closed again before the
// first write: a file with other hard links (or swapped for a link) is refused while
// nothing is written yet.
std::expected<void, Error> check_writable(const std::vector<const RelationFile*>& files, const fs::path& backup_path) {
    for (const RelationFile* file : files) {
        TRY_MAP(fs_utils::open_backup_file_to_write(backup_path, file->path, O_RDWR | O_CLOEXEC | O_NOCTTY),
                common_error);
    }
    TRY(open_backup_control_file(backup_path, true));
    return {};
}

// Fills in the missing page checksums of each file and syncs it, on the pool's
// workers, then switches data checksums on in the control file and syncs that.
std::expected<void, Error> write_checksums(const std::vector<const RelationFile*>& files, const fs::path& backup_path) {
    TRY(validate_utils::for_each_file(files, [](const RelationFile* file) -> std::expected<void, Error> {
        TRY(fill_pages(*file));
        if (logging::enabled(logging::Level::Debug)) {
            logging::debug(k_checksum_log_target, "{}",
                           tolmen::Tolmen::tolmen("checksums_enabled_in_file",
                                                  {{"path", errors::path_text(file->path)}}));
        }
        return {};
    }));

    auto control = TRY(open_backup_control_file(backup_path, true));
    TRY_MAP(control.enable_checksums(1), control_error);
    TRY_MAP(control.flush(), control_error);
    auto control_fd = TRY_MAP(fs_utils::open_backup_file(backup_path, control.path(), O_RDONLY | O_CLOEXEC),
                              common_error);
    if (auto synced = ::sys::fsync(control_fd.get(), control.path()); !synced) {
        return std::unexpected(common_error(common_errors::flush_error(control.path(), std::move(synced).error())));
    }
    return {};
}

std::optional<std::uint64_t> progress_length(bool progress, const directory::restore_directory::RestoreDir& dir) {
    return progress ? std::optional<std::uint64_t>(dir.size()) : std::nullopt;
}

}  // namespace

std::expected<void, Error> ValidateOpt::check_pg_checksums(app::CommonOptions& common) const {
    catalog::Catalog& catalog = common.catalog;
    const catalog::Identifier id(identifier);
    const fs::path backup_path = catalog.backup_path(id);

    // A backup left `Changing` by an enable run cut short is taken up again by the
    // same command; every other check refuses it (`done_backup`).
    const catalog::Backup* found = catalog.backup(id);
    const bool resuming =
        found != nullptr && enable_checksum && found->status().type() == catalog::backup::Status::Type::Changing;
    const catalog::Backup* backup = resuming ? found : TRY(done_backup(catalog, identifier));
    if (!backup->is_full() || backup->is_archived()) {
        return std::unexpected(not_full_backup_nxd_checksums());
    }
    // Verify mode reads the relation files alone, and their listing refuses what is
    // not a regular file or a directory; enable mode writes, so the whole backup is
    // checked before anything is. Either way the listing comes before any file is read.
    const auto dir =
        TRY(open_backup_dir(backup_path, enable_checksum ? Entries::CheckedFirst : Entries::CheckedByTheWalk));
    const auto files = TRY_MAP(validate_utils::relation_files(backup_path, validate_utils::Tree::Backup), common_error);

    // The mode, from the backup's control file opened read-only. A run cut short may
    // have switched checksums on already: its pages were all written before that.
    const std::uint32_t version = TRY(open_backup_control_file(backup_path, false)).checksum_version();
    if (version != 0 && enable_checksum && !resuming) {
        return std::unexpected(backup_nxd_checksums_enabled());
    }
    if (version == 0 && !enable_checksum) {
        return std::unexpected(checksums_off(identifier));
    }
    const Mode mode = enable_checksum ? Mode::Enable : Mode::Verify;

    // Enable mode changes the backup: it must first be what its stored checksum says.
    // A resumed run cannot ask that of a half-changed backup; its read-only pass below
    // still proves every page either without a checksum or with the right one.
    const std::optional<catalog::backup::Checksum> stored = backup->checksum();
    if (mode == Mode::Enable && stored && !resuming) {
        const std::uint64_t computed =
            TRY_MAP(checksum_utils::backup_checksum(backup_path, common.progress_bar, progress_length(param.progress, dir), identifier), common_error);
        if (computed != stored->value) {
            return std::unexpected(common_error(
                common_errors::backup_checksum_mismatch(identifier, stored->to_string(), std::to_string(computed))));
        }
    }

    // The read-only pass over every relation file.
    Scan scan;
    TRY(scan_backup(files, mode, scan, common.progress_bar));
    if (const std::uint64_t bad = scan.bad_pages.load(); bad > 0) {
        return std::unexpected(bad_pages_error(identifier, bad));
    }
    if (mode == Mode::Verify) {
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("nxd_checksums_ok"));
        return {};
    }

    // The writes. First the record says the backup is being changed, so that however
    // the writes end (a signal, kill -9, a crash) no one takes the backup for the one
    // its stored checksum describes: `list` shows it `Changing`, `restore` refuses it,
    // and this command run again completes it. Filling in a page checksum is the same
    // two bytes whenever it is done, so a page is either as it was or as it will be,
    // and the rerun writes what is missing. Then the pages, each file synced; then the
    // control file, synced; last the new backup checksum with the status `Done`.
    TRY(check_writable(scan.to_fill, backup_path));
    if (!resuming) {
        catalog.backup_mut(id)->set_status(catalog::backup::Status::changing());
        if (auto marked = catalog.save(); !marked) {
            catalog.backup_mut(id)->set_status(catalog::backup::Status::done());
            return std::unexpected(catalog_error(std::move(marked).error()));
        }
    }
    auto written = write_checksums(scan.to_fill, backup_path);
    // Should a write fail, the record still describes the bytes the backup holds:
    // every page is sound either way, so the backup goes back to `Done` with the
    // checksum of what was written (a backup that had none stays without), and a rerun
    // writes the rest. Only when that checksum cannot be computed does the backup stay
    // `Changing`.
    if (!written && !stored) {
        catalog.backup_mut(id)->set_status(catalog::backup::Status::done());
        (void)catalog.save();
        return written;
    }
    auto new_checksum = checksum_utils::backup_checksum(backup_path, common.progress_bar, progress_length(param.progress, dir), identifier);
    if (!new_checksum) {
        return written ? std::unexpected(common_error(std::move(new_checksum).error())) : std::move(written);
    }
    catalog::Backup* record = catalog.backup_mut(id);
    record->set_checksum(catalog::backup::Checksum{*new_checksum});
    record->set_status(catalog::backup::Status::done());
    auto saved = catalog.save();
    if (!written) {
        return written;
    }
    TRY_MAP(std::move(saved), catalog_error);
    logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("nxd_checksums_ok"));
    return {};
}

}  // namespace dorvane::subcommands::validate
