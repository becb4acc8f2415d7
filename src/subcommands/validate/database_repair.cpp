#include "subcommands/validate/database_repair.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common_errors.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "incremental/segment_file.hpp"
#include "nxd_checksums/checksum.hpp"
#include "sys/sys.hpp"
#include "walk/parallel.hpp"

namespace dorvane::subcommands::validate::database_repair {

namespace fs = std::filesystem;
namespace page = nxdx::pure::page;
using chain_pages::ChainMember;
using chain_pages::FileCopies;
using chain_pages::PageBytes;
using chain_pages::PageCopy;
using incremental::bitmap::SegmentFile;
using page::PAGE_SIZE;
namespace archive_functions = files::archive_file::archive_functions;

namespace {

Error common_error(common_errors::Error source) {
    return Error(ErrorKind::CommonError, ::errors::Message::text("CommonError"), ::errors::share(std::move(source)));
}

bool all_zero(std::span<const std::byte, PAGE_SIZE> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The server's own test of a page header, with the page size and layout version too.
bool header_valid(std::span<const std::byte, PAGE_SIZE> bytes) {
    constexpr std::uint16_t k_valid_flag_bits = 0x0007;
    constexpr std::uint16_t k_header_size = sizeof(nxdx::sys::generated::PageHeaderData);
    const auto h = page::read_header(bytes);
    return (h.pd_flags & ~k_valid_flag_bits) == 0 && h.pd_lower >= k_header_size && h.pd_lower <= h.pd_upper &&
           h.pd_upper <= h.pd_special && h.pd_special <= PAGE_SIZE && h.pd_special % 8 == 0 &&
           h.pd_pagesize_version == page::PAGE_SIZE_VERSION;
}

// A page that is not all-zero and fails the header test, or the checksum test when the
// cluster keeps checksums.
bool damaged(std::span<const std::byte, PAGE_SIZE> bytes, std::uint32_t block, bool checksums_on) {
    if (!header_valid(bytes)) {
        return true;
    }
    return checksums_on &&
           page::page_checksum(bytes) != nxd_checksums::checksum::nxd_checksum_page(bytes, block);
}

// Hands the data files out one by one to the walk's workers.
struct FileSource {
    std::span<const fs::path> files;
    std::size_t next_index = 0;
    std::optional<fs::path> next() {
        if (next_index >= files.size()) {
            return std::nullopt;
        }
        return files[next_index++];
    }
};

std::expected<CheckResult, Error> check_file(const fs::path& data_dir, const fs::path& file,
                                             std::span<const ChainMember> chain, bool checksums_on,
                                             chain_pages::ArchiveEntryPages* archived) {
    CheckResult result;
    auto segment = SegmentFile::open(file);
    if (!segment) {
        using FileErrorKind = nxd_checksums::checksum_file::ErrorKind;
        if (segment.error().kind() == FileErrorKind::EmptyFile) {
            result.files = 1;
            return result;
        }
        if (segment.error().kind() == FileErrorKind::FileExtension) {
            return result;  // not a relation segment
        }
        return std::unexpected(Error(ErrorKind::ChecksumError, ::errors::Message::text("ChecksumError"),
                                     ::errors::share(std::move(segment).error())));
    }
    result.files = 1;
    const fs::path relative = file.lexically_relative(data_dir);
    auto copies = TRY(FileCopies::open(chain, relative, archived));

    PageBytes data{};
    const std::uint64_t items = segment->item_count();
    for (std::uint64_t i = 0; i < items; ++i) {
        auto got = segment->read_item(i, data);
        if (!got) {
            return std::unexpected(common_error(common_errors::read_file(file, std::move(got).error())));
        }
        ++result.pages;
        const auto block = static_cast<std::uint32_t>(segment->get_first_block_number() + i);
        const std::optional<PageCopy> copy = TRY(copies.newest(i));

        // The copy's own state. A copy taken while the cluster ran may be torn when the
        // server wrote the page during the copy (its log position is then at or after
        // the backup's start); the backup's WAL mends that at restore time, so it is no
        // damage of the backup, but only a verified checksum makes it usable here.
        bool copy_damaged = false;
        bool copy_torn_possible = false;
        if (copy) {
            copy_damaged = !copy->whole || (!all_zero(copy->bytes) && damaged(copy->bytes, block, checksums_on));
            copy_torn_possible =
                copy->member->start_lsn && page::page_lsn(copy->bytes) >= *copy->member->start_lsn;
            if (copy_damaged && !copy_torn_possible) {
                result.backup_damage.push_back(BackupDamage{copy->path, block});
            }
        }

        const bool whole_page = *got == PAGE_SIZE;
        if (whole_page && all_zero(data)) {
            if (copy && !all_zero(copy->bytes)) {
                result.zero_pages.push_back(ZeroPage{relative, block, copy->path});
            }
            continue;
        }
        if (whole_page && !damaged(data, block, checksums_on)) {
            continue;
        }

        auto unrepairable = [&](Unrepairable reason) {
            result.unrepairable.push_back(UnrepairablePage{relative, i, block, reason, page::page_lsn(data),
                                                           copy ? page::page_lsn(copy->bytes) : page::Lsn{}});
        };
        if (!whole_page) {
            unrepairable(Unrepairable::ShortPage);
        } else if (!copy) {
            unrepairable(Unrepairable::NoCopy);
        } else if (copy_damaged) {
            unrepairable(Unrepairable::CopyDamaged);
        } else if (page::page_lsn(data) != page::page_lsn(copy->bytes)) {
            unrepairable(Unrepairable::LsnDiffers);
        } else if (page::page_lsn(data) == page::Lsn{}) {
            unrepairable(Unrepairable::NoLsn);
        } else if (!checksums_on && copy_torn_possible) {
            unrepairable(Unrepairable::CopyMayBeTorn);
        } else {
            result.repairs.push_back(PageRepair{relative, i, block, copy->path, data, copy->bytes});
        }
    }
    return result;
}

Error archive_error(const fs::path& archive, ::errors::CausePtr cause) {
    return Error(ErrorKind::ValidateUtilsError,
                 ::errors::Message::text(fmt::format("Failed to read the archive {}", ::errors::path_text(archive))),
                 std::move(cause));
}

// An entry's path as the relative path of a data file: "." components and a leading
// "/" dropped.
fs::path entry_relative(const std::string& entry) {
    fs::path out;
    for (const auto& part : fs::path(entry)) {
        if (!part.empty() && part != "." && part != "/") {
            out /= part;
        }
    }
    return out;
}

// Compares the data files that the compressed full backup holds, in archive order,
// and takes them out of `files`.
std::expected<CheckResult, Error> check_archived_files(const fs::path& data_dir, std::vector<fs::path>& files,
                                                       std::span<const ChainMember> chain, bool checksums_on) {
    const fs::path& archive = *chain.front().archive;
    std::map<fs::path, fs::path> by_relative;
    for (const fs::path& file : files) {
        by_relative.emplace(file.lexically_relative(data_dir), file);
    }
    auto reading = archive_functions::open_archive(archive);
    if (!reading) {
        return std::unexpected(archive_error(archive, ::errors::share(std::move(reading).error())));
    }
    auto& reader = *(*reading)->reader;
    CheckResult result;
    bool matched = false;
    for (;;) {
        auto entry = reader.next();
        if (!entry) {
            return std::unexpected(archive_error(archive, ::errors::share(std::move(entry).error())));
        }
        if (!entry->has_value()) {
            break;
        }
        if (!(*entry)->is_regular() || !(*entry)->size) {
            continue;
        }
        const auto found = by_relative.find(entry_relative((*entry)->path));
        if (found == by_relative.end()) {
            continue;
        }
        chain_pages::ArchiveEntryPages pages(reader, *(*entry)->size,
                                             fs::path(archive.native() + ":" + (*entry)->path));
        result.merge(TRY(check_file(data_dir, found->second, chain, checksums_on, &pages)));
        by_relative.erase(found);
        matched = true;
    }
    if (!matched && !files.empty()) {
        return std::unexpected(Error(
            ErrorKind::ValidateUtilsError,
            ::errors::Message::text(fmt::format("The archive {} holds none of the data directory's relation files; "
                                                "nothing was compared",
                                                ::errors::path_text(archive)))));
    }
    files.clear();
    for (auto& [relative, file] : by_relative) {
        files.push_back(std::move(file));
    }
    return result;
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void CheckResult::merge(CheckResult other) {
    files += other.files;
    pages += other.pages;
    append(repairs, other.repairs);
    append(unrepairable, other.unrepairable);
    append(backup_damage, other.backup_damage);
    append(zero_pages, other.zero_pages);
}

void CheckResult::sort() {
    std::sort(repairs.begin(), repairs.end(),
              [](const auto& a, const auto& b) { return std::tie(a.relative, a.index) < std::tie(b.relative, b.index); });
    std::sort(unrepairable.begin(), unrepairable.end(),
              [](const auto& a, const auto& b) { return std::tie(a.relative, a.index) < std::tie(b.relative, b.index); });
    std::sort(backup_damage.begin(), backup_damage.end(),
              [](const auto& a, const auto& b) { return std::tie(a.path, a.block) < std::tie(b.path, b.block); });
    std::sort(zero_pages.begin(), zero_pages.end(),
              [](const auto& a, const auto& b) { return std::tie(a.relative, a.block) < std::tie(b.relative, b.block); });
}

std::expected<CheckResult, Error> check_pages(const fs::path& data_dir, std::span<const fs::path> data_files,
                                              std::span<const ChainMember> chain, bool checksums_on) {
    CheckResult total;
    std::vector<fs::path> rest(data_files.begin(), data_files.end());
    // A compressed full backup is read once, front to back; each entry that has a data
    // file is compared as it comes out. The other files follow on all workers.
    if (!chain.empty() && chain.front().archive) {
        total = TRY(check_archived_files(data_dir, rest, chain, checksums_on));
    }
    std::mutex total_mutex;
    FileSource source{rest};
    TRY(walk::for_each(
        source,
        [&](const fs::path& file) -> std::expected<void, Error> {
            CheckResult one = TRY(check_file(data_dir, file, chain, checksums_on, nullptr));
            std::lock_guard lock(total_mutex);
            total.merge(std::move(one));
            return {};
        },
        walk::Mode::Parallel));
    total.sort();
    return total;
}

std::string repair_question(const fs::path& data_dir, std::span<const PageRepair> repairs) {
    std::string text = "You are going to restore\n";
    for (std::size_t i = 0; i < repairs.size(); ++i) {
        const PageRepair& repair = repairs[i];
        text += fmt::format("page {} of {} into {}{}\n", repair.block, ::errors::path_text(repair.source),
                            ::errors::path_text(data_dir / repair.relative), i + 1 < repairs.size() ? "," : "");
    }
    return text;
}

std::expected<std::uint64_t, Error> write_repairs(const fs::path& data_dir, std::span<const PageRepair> repairs,
                                                  std::uint64_t& changed) {
    std::uint64_t written = 0;
    std::size_t i = 0;
    while (i < repairs.size()) {
        const fs::path target = data_dir / repairs[i].relative;
        // Opened as it is: never created, truncated or replaced, so owner and mode stay.
        auto fd = sys::open(target, O_RDWR | O_CLOEXEC);
        if (!fd) {
            return std::unexpected(common_error(common_errors::open_file_error(target, std::move(fd).error())));
        }
        for (; i < repairs.size() && data_dir / repairs[i].relative == target; ++i) {
            const PageRepair& repair = repairs[i];
            const std::uint64_t offset = repair.index * PAGE_SIZE;
            PageBytes now{};
            auto got = sys::pread(fd->get(), now, offset, target);
            if (!got) {
                return std::unexpected(common_error(common_errors::read_file(target, std::move(got).error())));
            }
            if (*got != PAGE_SIZE || now != repair.damaged) {
                ++changed;  // someone wrote the page since it was judged
                continue;
            }
            if (auto put = sys::pwrite_all(fd->get(), repair.good, offset, target); !put) {
                return std::unexpected(common_error(common_errors::write_file_error(target, std::move(put).error())));
            }
            ++written;
        }
        if (auto synced = sys::fsync(fd->get(), target); !synced) {
            return std::unexpected(common_error(common_errors::flush_error(target, std::move(synced).error())));
        }
        if (auto closed = sys::close(std::move(*fd), target); !closed) {
            return std::unexpected(common_error(common_errors::flush_error(target, std::move(closed).error())));
        }
    }
    return written;
}

const char* reason_key(Unrepairable reason) {
    switch (reason) {
        case Unrepairable::ShortPage: return "page_unrepairable_short";
        case Unrepairable::NoCopy: return "page_unrepairable_no_copy";
        case Unrepairable::CopyDamaged: return "page_unrepairable_copy_damaged";
        case Unrepairable::CopyMayBeTorn: return "page_unrepairable_copy_may_be_torn";
        case Unrepairable::NoLsn: return "page_unrepairable_no_lsn";
        case Unrepairable::LsnDiffers: return "page_unrepairable_lsn_differs";
    }
    return "page_unrepairable_no_copy";
}

}  // namespace dorvane::subcommands::validate::database_repair
