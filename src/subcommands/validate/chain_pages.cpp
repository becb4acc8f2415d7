/*
 * Finds, page by page, the copy of a data file that the newest backup of a chain holds. Opening
 * walks the chain from its newest member back and collects one source per backup that has the
 * file, stopping at the first whole copy, archive or full backup. Each lookup then asks the
 * sources in that same order and takes the first answer. Increment files and archive entries are
 * consumed as they are read, so the sources carry their reading position from one lookup to the
 * next and page numbers have to ascend.
 */
#include "subcommands/validate/chain_pages.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common_errors.hpp"
#include "errors/try.hpp"
#include "fs_utils/backup_entries.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "incremental/increment_file.hpp"
#include "incremental/incremental.hpp"
#include "incremental/segment_file.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::validate::chain_pages {

namespace fs = std::filesystem;
using incremental::bitmap::IncrementReader;
using incremental::bitmap::SegmentFile;
using incremental::bitmap::SerializedPage;
using nxdx::pure::page::PAGE_SIZE;

namespace {

// The link itself is looked at, not what it points to, so a dangling link counts as present and
// goes on to the open instead of being passed over.
bool present(const fs::path& path) { return sys::lstat(path).has_value(); }

}  // namespace

std::vector<ChainMember> chain_members(const catalog::Catalog& catalog,
                                       std::span<const catalog::Backup* const> chain) {
    // The result is read in step with `chain`: entry i has to describe chain[i], since each member
    // below is put together from both.
    const auto backups = incremental::cluster_of_backup::chain_backups(catalog, chain);
    std::vector<ChainMember> members;
    members.reserve(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        members.push_back(ChainMember{
            .dir = backups[i].dir,
            .identifier = backups[i].identifier,
            .full = chain[i]->is_full(),
            .start_lsn = chain[i]->start_lsn_value(),
            .archive = backups[i].archive,
        });
    }
    return members;
}

// One backup's holding of the file: an increment read front to back, or a whole copy
// (none when it is empty).
struct FileCopies::Source {
    // Points into the caller's chain, as do the page copies made from it.
    const ChainMember* member = nullptr;
    fs::path path;
    // Increment file.
    sys::Fd fd;
    // Reads through the descriptor number of `fd`, so it is declared after it and destroyed before
    // it.
    std::optional<IncrementReader> reader;
    std::unique_ptr<SerializedPage> current;  // the next record not yet passed
    bool ended = false;
    // Whole copy: a file, or an archive entry.
    std::optional<SegmentFile> whole;
    // Not owned; set only for a compressed backup, and then used in place of `whole`.
    ArchiveEntryPages* entry = nullptr;
    // Also true for an empty file, where `whole` stays unset: the source then answers "no such
    // page" for each index and still ends the search.
    bool is_whole = false;

    // The record of page `index`, the last one when the file repeats it (as a restore
    // applies them in order); none when the file holds no record of it.
    std::expected<std::optional<PageCopy>, Error> from_increment(std::uint64_t index) {
        // With records 3, 7, 7, 9 and index 7, record 3 is dropped, the second 7 overwrites the
        // first, and 9 stays in `current` for a later call. Asking for 8 next finds 9 waiting and
        // returns none without reading on.
        std::optional<PageCopy> found;
        for (;;) {
            if (!current && !ended) {
                auto next = reader->next();
                if (!next) {
                    return std::unexpected(incremental_error(::errors::share(std::move(next).error())));
                }
                if (!next->has_value()) {
                    ended = true;
                } else {
                    current = std::make_unique<SerializedPage>(std::move(**next));
                }
            }
            if (!current || current->page_number > index) {
                return found;
            }
            if (current->page_number == index) {
                found.emplace(PageCopy{.member = member, .path = path});
                const auto bytes = current->bytes();
                std::copy(bytes.begin(), bytes.end(), found->bytes.begin());
                // A shorter record leaves the zeros the page was created with after its bytes.
                found->whole = bytes.size() == PAGE_SIZE;
            }
            current.reset();
        }
    }

    std::expected<std::optional<PageCopy>, Error> from_whole(std::uint64_t index) const {
        if (entry != nullptr) {
            std::optional<PageCopy> copy(PageCopy{.member = member, .path = path});
            const std::size_t got = TRY(entry->read(index, copy->bytes));
            if (got == 0) {
                return std::optional<PageCopy>();
            }
            copy->whole = got == PAGE_SIZE;
            return copy;
        }
        if (!whole || index >= whole->item_count()) {
            return std::optional<PageCopy>();
        }
        std::optional<PageCopy> copy(PageCopy{.member = member, .path = path});
        auto got = whole->read_item(index, copy->bytes);
        if (!got) {
            return std::unexpected(common_error(common_errors::read_file(path, std::move(got).error())));
        }
        copy->whole = *got == PAGE_SIZE;
        return copy;
    }
};

// These are defined here because destroying the sources needs the complete `Source`, which the
// header only declares.
FileCopies::FileCopies(FileCopies&&) noexcept = default;
FileCopies& FileCopies::operator=(FileCopies&&) noexcept = default;
FileCopies::~FileCopies() = default;

// `position_` counts the entry's bytes already taken from the reader. For an entry of two and a
// half pages, index 2 starts at 2 * PAGE_SIZE, returns half a page and leaves `position_` equal to
// `size_`; index 3 then returns 0.
std::expected<std::size_t, Error> ArchiveEntryPages::read(std::uint64_t index, PageBytes& out) {
    out.fill(std::byte{0});
    const std::uint64_t start = index * PAGE_SIZE;
    if (start >= size_ || start < position_) {
        return std::size_t{0};
    }
    auto damaged = [&](::errors::IoError e) {
        return validate_utils_error(std::make_shared<::errors::TextError>(
            fmt::format("Failed to read {} from its archive", ::errors::path_text(label_)), ::errors::share(std::move(e))));
    };
    // Data before the page is read and dropped.
    while (position_ < start) {
        // `out` doubles as the scratch buffer. The cap makes the skipping stop exactly at the
        // page's first byte.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE_SIZE, start - position_));
        auto got = reader_->read_data(std::span(out).first(want));
        if (!got) {
            return std::unexpected(damaged(std::move(got).error()));
        }
        // The entry's size promised more data, so running dry here is damage and not a short last
        // page.
        if (*got == 0) {
            return std::unexpected(damaged(::errors::IoError::other("the entry ends early", label_)));
        }
        position_ += *got;
    }
    // Skipping may have left bytes of earlier pages in the buffer, which would otherwise show up
    // behind a short last piece.
    out.fill(std::byte{0});
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE_SIZE, size_ - start));
    std::size_t done = 0;
    // One read may give less than was asked for, so pieces are gathered until the page is full.
    while (done < want) {
        auto got = reader_->read_data(std::span(out).subspan(done, want - done));
        if (!got) {
            return std::unexpected(damaged(std::move(got).error()));
        }
        if (*got == 0) {
            return std::unexpected(damaged(::errors::IoError::other("the entry ends early", label_)));
        }
        done += *got;
    }
    position_ += done;
    return done;
}

std::expected<FileCopies, Error> FileCopies::open(std::span<const ChainMember> chain, const fs::path& relative,
                                                  ArchiveEntryPages* archived) {
    FileCopies copies;
    for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
        if (member->archive) {
            if (archived != nullptr) {
                auto source = std::make_unique<Source>();
                source->member = &*member;
                source->path = archived->label();
                source->entry = archived;
                source->is_whole = true;
                copies.sources_.push_back(std::move(source));
            }
            break;  // the archive is the full backup, or stands for the file as a whole copy would
        }
        const fs::path plain = member->dir / relative;
        fs::path increment = plain;
        // Appends the suffix to the file name itself; the / operator would make it a new path
        // component.
        increment += incremental::k_incremental_suffix;

        auto source = std::make_unique<Source>();
        source->member = &*member;
        // An increment is looked for before a whole copy, and only in a backup that is not full.
        if (!member->full && present(increment)) {
            auto fd = fs_utils::open_backup_file(member->dir, increment, O_RDONLY);
            if (!fd) {
                return std::unexpected(common_error(std::move(fd).error()));
            }
            source->path = increment;
            source->fd = std::move(*fd);
            // The source has to own the descriptor before the reader is given its number.
            source->reader.emplace(source->fd.get(), increment);
            copies.sources_.push_back(std::move(source));
            // An increment may lack the page asked for, so older backups are still needed behind
            // it.
            continue;
        }
        if (present(plain)) {
            source->path = plain;
            source->is_whole = true;
            auto fd = fs_utils::open_backup_file(member->dir, plain, O_RDONLY);
            if (!fd) {
                return std::unexpected(common_error(std::move(fd).error()));
            }
            auto whole = SegmentFile::open(plain, std::move(*fd));
            if (whole) {
                // An empty file is a valid whole copy with no pages. Its source is added without a
                // reader, which keeps pages of older backups from coming back.
                source->whole.emplace(std::move(*whole));
            } else if (whole.error().kind() != nxd_checksums::checksum_file::ErrorKind::EmptyFile) {
                return std::unexpected(checksum_error(::errors::share(std::move(whole).error())));
            }
            copies.sources_.push_back(std::move(source));
            break;  // a whole copy decides every page; older backups are not searched
        }
        // A full backup without the file ends the search, while an incremental one without it
        // leaves the question to the next older member.
        if (member->full) {
            break;
        }
    }
    return copies;
}

std::expected<std::optional<PageCopy>, Error> FileCopies::newest(std::uint64_t index) {
    // If the newest increment lacks page 5 and the one before it holds it, the second answers and
    // the full copy is not read. A source left out this way catches up later, by passing over its
    // lower pages when it is next asked.
    for (auto& source : sources_) {
        if (source->is_whole) {
            return source->from_whole(index);
        }
        auto record = source->from_increment(index);
        // An error ends the lookup just as a found page does; falling through to an older backup
        // would pass off a stale page as the newest.
        if (!record || record->has_value()) {
            return record;
        }
    }
    return std::optional<PageCopy>();
}

}  // namespace dorvane::subcommands::validate::chain_pages
