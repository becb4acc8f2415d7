/*
 * Judges the pages of a data directory's relation files against their newest copies in a backup
 * chain, and writes good copies over the damaged pages that can be repaired. check_pages first
 * compares the files found in a compressed full backup while reading its archive once, then the
 * remaining files on the workers; both go through check_file, whose results are merged and sorted.
 * Nothing is written until write_repairs gets the sorted repairs, and it reads each page again
 * before replacing it, because the file may have changed since the check.
 */
#include "subcommands/validate/database_repair.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common_errors.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "incremental/segment_file.hpp"
#include "subcommands/validate/validate_utils.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::validate::database_repair {

namespace fs = std::filesystem;
namespace page = nxdx::pure::page;
using chain_pages::ChainMember;
using chain_pages::FileCopies;
using chain_pages::PageBytes;
using chain_pages::PageCopy;
using incremental::bitmap::SegmentFile;
using page::PAGE_SIZE;
using validate_utils::RelationFile;
namespace archive_functions = files::archive_file::archive_functions;

namespace {

using validate_utils::PageState;

// Damage as the data page's own bytes show it: with data checksums on, a header or a
// checksum that does not verify (a stored 0 included); with them off, the header. A
// page outside the page layout is not damage: it cannot be judged.
bool damaged(validate_utils::PageBytes bytes, std::uint32_t block, bool checksums_on) {
    // The block number is part of a page's checksum, so intact bytes that sit at the wrong block
    // fail here too. With checksums off only the header is judged, and damage in the rest of the
    // page goes unnoticed.
    const PageState state = checksums_on ? validate_utils::check_page(bytes, block).state
                                         : validate_utils::check_page_header(bytes);
    return state != PageState::AllZero && state != PageState::Valid && state != PageState::PossiblyEncrypted;
}

// Goes by the header alone, whether or not checksums are on, so a page that cannot be judged is
// set apart before a checksum failure could make it look damaged.
bool possibly_encrypted(validate_utils::PageBytes bytes) {
    return validate_utils::check_page_header(bytes) == PageState::PossiblyEncrypted;
}

// Sorts every page of one file into at most one finding about the data page, plus possibly one
// about its backup copy. `archived` supplies the pages of the file's archive entry and is null
// when the file is not being read from an archive. The function touches no shared state, so
// workers can run it side by side on different files.
std::expected<CheckResult, Error> check_file(const RelationFile& file, std::span<const ChainMember> chain,
                                             bool checksums_on, chain_pages::ArchiveEntryPages* archived) {
    CheckResult result;
    auto segment = SegmentFile::open(file.path);
    if (!segment) {
        using FileErrorKind = nxd_checksums::checksum_file::ErrorKind;
        // An empty file counts as checked with no pages, while a file whose name is not that of a
        // segment is left out of the count altogether.
        if (segment.error().kind() == FileErrorKind::EmptyFile) {
            result.files = 1;
            return result;
        }
        if (segment.error().kind() == FileErrorKind::FileExtension) {
            return result;  // not a relation segment
        }
        return std::unexpected(checksum_error(::errors::share(std::move(segment).error())));
    }
    result.files = 1;
    const fs::path& relative = file.relative;
    auto copies = TRY(FileCopies::open(chain, relative, archived));

    PageBytes data{};
    const std::uint64_t items = segment->item_count();
    for (std::uint64_t i = 0; i < items; ++i) {
        auto got = segment->read_item(i, data);
        if (!got) {
            return std::unexpected(common_error(common_errors::read_file(file.path, std::move(got).error())));
        }
        ++result.pages;
        // The index counts pages within this segment, the block number within the whole relation:
        // in a segment whose first block is 131072, index 5 is block 131077. Copies and file
        // offsets go by the index, checksums and messages by the block.
        const auto block = static_cast<std::uint32_t>(segment->get_first_block_number() + i);
        // The copy is fetched before the data page is judged, so damage in the backup is reported
        // even where the data page is sound.
        const std::optional<PageCopy> copy = TRY(copies.newest(i));

        // The copy's own state. A copy taken while the cluster ran may be torn when the
        // server wrote the page during the copy (its log position is then at or after
        // the backup's start); the backup's WAL mends that at restore time, so it is no
        // damage of the backup, but only a verified checksum makes it usable here.
        bool copy_damaged = false;
        bool copy_encrypted = false;
        bool copy_torn_possible = false;
        if (copy) {
            // An incomplete copy is not tested for encryption; the next line counts it as damaged
            // without looking at its bytes.
            copy_encrypted = copy->whole && possibly_encrypted(copy->bytes);
            copy_damaged = !copy->whole || damaged(copy->bytes, block, checksums_on);
            // With a backup start of 0/5000000, a copy at 0/5000100 may be torn, while one at
            // 0/4FFFF00 was last written before the backup began, so a failed check there is real
            // damage. A member without a start position gives no such excuse.
            copy_torn_possible =
                copy->member->start_lsn && page::page_lsn(copy->bytes) >= *copy->member->start_lsn;
            if (copy_damaged && !copy_torn_possible) {
                result.backup_damage.push_back(BackupDamage{copy->path, block});
            }
        }

        const bool whole_page = *got == PAGE_SIZE;
        // A zero page is a legal state, since the server extends files with zeros, so it is never
        // repaired. It is only reported when the copy holds data, as that may mean lost content.
        if (whole_page && page::is_all_zero(data)) {
            if (copy && !page::is_all_zero(copy->bytes)) {
                result.zero_pages.push_back(ZeroPage{relative, block, copy->path});
            }
            continue;
        }
        // This has to come before the damage test: a page that does not fit the layout is listed
        // for the user and never overwritten.
        if (whole_page && possibly_encrypted(data)) {
            result.encrypted.push_back(EncryptedPage{relative, i});
            continue;
        }
        if (whole_page && !damaged(data, block, checksums_on)) {
            continue;
        }

        // Past this point the page is damaged or cut short. A missing copy is recorded with a zero
        // log position.
        auto unrepairable = [&](Unrepairable reason) {
            result.unrepairable.push_back(UnrepairablePage{relative, i, block, reason, page::page_lsn(data),
                                                           copy ? page::page_lsn(copy->bytes) : page::Lsn{}});
        };
        // The first test that holds gives the reported reason, and the order matters: the later
        // branches read the copy, so its absence must be ruled out first. A copy that may be torn
        // and also fails its check is reported as damaged.
        if (!whole_page) {
            unrepairable(Unrepairable::ShortPage);
        } else if (!copy) {
            unrepairable(Unrepairable::NoCopy);
        } else if (copy_damaged) {
            unrepairable(Unrepairable::CopyDamaged);
        } else if (copy_encrypted) {
            // Equal log positions are the evidence that the copy is the same version of the page.
            // With the data page at 0/3000028 and the copy at 0/2000060, writing the copy would
            // drop later changes without the WAL being replayed, so the page is left alone.
            unrepairable(Unrepairable::CopyEncrypted);
        } else if (page::page_lsn(data) != page::page_lsn(copy->bytes)) {
            // Two zero positions are equal but prove nothing about the version, so they are
            // refused as well. A zero position on the data page alone has already been caught as a
            // difference.
            unrepairable(Unrepairable::LsnDiffers);
        } else if (page::page_lsn(data) == page::Lsn{}) {
            // Without checksums a torn copy can still have a sound header, so a copy written
            // during the backup cannot be relied on. With checksums on, it has passed verification
            // by now.
            unrepairable(Unrepairable::NoLsn);
        } else if (!checksums_on && copy_torn_possible) {
            unrepairable(Unrepairable::CopyMayBeTorn);
        } else {
            // The damaged bytes are kept beside the good ones so that write_repairs can tell
            // whether the page is still the one judged here.
            result.repairs.push_back(PageRepair{relative, i, block, copy->path, data, copy->bytes});
        }
    }
    return result;
}

Error archive_error(const fs::path& archive, ::errors::CausePtr cause) {
    return validate_utils_error(std::make_shared<::errors::TextError>(
        fmt::format("Failed to read the archive {}", ::errors::path_text(archive)), std::move(cause)));
}

// An entry's path as the relative path of a data file: "." components and a leading
// "/" dropped.
fs::path entry_relative(const std::string& entry) {
    // "./base/5/1259" becomes "base/5/1259", the form in which the data files are keyed. A ".." is
    // not resolved.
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
std::expected<CheckResult, Error> check_archived_files(std::vector<RelationFile>& files,
                                                       std::span<const ChainMember> chain, bool checksums_on) {
    // The caller must have made sure that the chain is not empty and that its first member has an
    // archive.
    const fs::path& archive = *chain.front().archive;
    std::map<fs::path, RelationFile> by_relative;
    for (RelationFile& file : files) {
        // The key is copied before the file is moved into the map, as a pair builds its first
        // member first. The vector's elements are moved-from afterwards and are replaced at the
        // end.
        by_relative.emplace(file.relative, std::move(file));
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
        // An entry passed over here leaves its data file in the map, so that file is still checked
        // later, on the workers.
        if (!(*entry)->is_regular() || !(*entry)->size) {
            continue;
        }
        const auto found = by_relative.find(entry_relative((*entry)->path));
        if (found == by_relative.end()) {
            continue;
        }
        // The pages are drawn from the same reader, so the file has to be compared in full before
        // the loop asks for the next entry. The joined name, such as "base.tar:base/5/1259", is
        // what reports show as the source.
        chain_pages::ArchiveEntryPages pages(reader, *(*entry)->size,
                                             fs::path(archive.native() + ":" + (*entry)->path));
        result.merge(TRY(check_file(found->second, chain, checksums_on, &pages)));
        // Removing the file keeps the workers from checking it a second time, and a repeated entry
        // of the same name finds no match.
        by_relative.erase(found);
        matched = true;
    }
    // Some files without an entry are normal, for example relations created after the full backup.
    // None at all suggests that the archive's paths do not fit this directory, and going on would
    // report every damaged page as lacking a copy there.
    if (!matched && !by_relative.empty()) {
        return std::unexpected(validate_utils_error(std::make_shared<::errors::TextError>(
            fmt::format("The archive {} holds none of the data directory's relation files; nothing was compared",
                        ::errors::path_text(archive)))));
    }
    // Only the files without an archive entry go back to the caller, in path order.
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

// Takes the other result by value and moves its findings out, so page contents held in a repair
// need not be kept twice in separate lists.
void CheckResult::merge(CheckResult other) {
    files += other.files;
    pages += other.pages;
    append(repairs, other.repairs);
    append(unrepairable, other.unrepairable);
    append(backup_damage, other.backup_damage);
    append(zero_pages, other.zero_pages);
    append(encrypted, other.encrypted);
}

// Workers finish in no fixed order, so sorting makes the reports the same from run to run. It also
// puts the repairs of one file next to each other in ascending offset, which write_repairs uses to
// open each file once. Backup damage is ordered by the copy's path, as it names no data file.
void CheckResult::sort() {
    std::sort(repairs.begin(), repairs.end(),
              [](const auto& a, const auto& b) { return std::tie(a.relative, a.index) < std::tie(b.relative, b.index); });
    std::sort(unrepairable.begin(), unrepairable.end(),
              [](const auto& a, const auto& b) { return std::tie(a.relative, a.index) < std::tie(b.relative, b.index); });
    std::sort(backup_damage.begin(), backup_damage.end(),
              [](const auto& a, const auto& b) { return std::tie(a.path, a.block) < std::tie(b.path, b.block); });
    std::sort(zero_pages.begin(), zero_pages.end(),
              [](const auto& a, const auto& b) { return std::tie(a.relative, a.block) < std::tie(b.relative, b.block); });
    std::sort(encrypted.begin(), encrypted.end(),
              [](const auto& a, const auto& b) { return std::tie(a.relative, a.index) < std::tie(b.relative, b.index); });
}

std::expected<CheckResult, Error> check_pages(std::span<const RelationFile> data_files,
                                              std::span<const ChainMember> chain, bool checksums_on) {
    CheckResult total;
    // A copy of the list, because the archive pass takes out the files it has compared and the
    // caller's span is read-only.
    std::vector<RelationFile> rest(data_files.begin(), data_files.end());
    // A compressed full backup is read once, front to back; each entry that has a data
    // file is compared as it comes out. The other files follow on all workers.
    if (!chain.empty() && chain.front().archive) {
        total = TRY(check_archived_files(rest, chain, checksums_on));
    }
    std::mutex total_mutex;
    TRY(validate_utils::for_each_file(rest, [&](const RelationFile& file) -> std::expected<void, Error> {
        // The comparison runs outside the lock, which is held only for the merge, so workers do
        // not wait for each other's reading.
        CheckResult one = TRY(check_file(file, chain, checksums_on, nullptr));
        std::lock_guard lock(total_mutex);
        total.merge(std::move(one));
        return {};
    }));
    total.sort();
    return total;
}

std::string repair_question(const fs::path& data_dir, std::span<const PageRepair> repairs) {
    std::string text = "You are going to restore\n";
    for (std::size_t i = 0; i < repairs.size(); ++i) {
        const PageRepair& repair = repairs[i];
        // Each line but the last ends in a comma: two repairs give one line with a comma and one
        // without.
        text += fmt::format("page {} of {} into {}{}\n", repair.block, ::errors::path_text(repair.source),
                            ::errors::path_text(data_dir / repair.relative), i + 1 < repairs.size() ? "," : "");
    }
    return text;
}

// On success the returned count plus what was added to `changed` equals the number of repairs;
// `changed` is not reset here, so the caller starts it at zero. After an error, pages handled
// earlier may already be written, and no count is returned.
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
        // The inner loop advances the same `i` as the outer one, which therefore resumes at the
        // first repair of the next file.
        for (; i < repairs.size() && data_dir / repairs[i].relative == target; ++i) {
            const PageRepair& repair = repairs[i];
            // The offset is within the segment file, hence the index and not the block number:
            // with 8192-byte pages, index 5 lies at 40960.
            const std::uint64_t offset = repair.index * PAGE_SIZE;
            PageBytes now{};
            auto got = sys::pread(fd->get(), now, offset, target);
            if (!got) {
                return std::unexpected(common_error(common_errors::read_file(target, std::move(got).error())));
            }
            // The whole page is compared, not just its log position, since damaged bytes may have
            // changed without it. A page that is now cut short is left alone too.
            if (*got != PAGE_SIZE || now != repair.damaged) {
                ++changed;  // someone wrote the page since it was judged
                continue;
            }
            if (auto put = sys::pwrite_all(fd->get(), repair.good, offset, target); !put) {
                return std::unexpected(common_error(common_errors::write_file_error(target, std::move(put).error())));
            }
            ++written;
        }
        // Until the sync succeeds the new pages may exist only in memory, and a power failure
        // could undo repairs already reported as done.
        if (auto synced = sys::fsync(fd->get(), target); !synced) {
            return std::unexpected(common_error(common_errors::flush_error(target, std::move(synced).error())));
        }
        // Some file systems report a failed write only at close, so its result is checked and
        // treated like a failed flush.
        if (auto closed = sys::close(std::move(*fd), target); !closed) {
            return std::unexpected(common_error(common_errors::flush_error(target, std::move(closed).error())));
        }
    }
    return written;
}

// Gives the message key for a reason; the caller fills in the two log positions. Leaving out a
// default case lets compilers warn when a new reason has no key, and the last return serves a
// value that matches no case.
const char* reason_key(Unrepairable reason) {
    switch (reason) {
        case Unrepairable::ShortPage: return "page_unrepairable_short";
        case Unrepairable::NoCopy: return "page_unrepairable_no_copy";
        case Unrepairable::CopyDamaged: return "page_unrepairable_copy_damaged";
        case Unrepairable::CopyMayBeTorn: return "page_unrepairable_copy_may_be_torn";
        case Unrepairable::CopyEncrypted: return "page_unrepairable_copy_encrypted";
        case Unrepairable::NoLsn: return "page_unrepairable_no_lsn";
        case Unrepairable::LsnDiffers: return "page_unrepairable_lsn_differs";
    }
    return "page_unrepairable_no_copy";
}

}  // namespace dorvane::subcommands::validate::database_repair
