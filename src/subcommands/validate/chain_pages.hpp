// The newest copy a backup chain holds of each page of one data file.
//
// A restore of the chain writes the full backup's copy of a file and then the
// increment files of the later backups, oldest first, so the copy of a page that a
// restore would produce is the one of the newest backup that holds it: its increment
// record when its increment file holds the page, or its whole copy of the file. A
// backup that keeps the file whole decides for every page of it (a page past the end
// of that copy did not exist then), so older backups are not searched past it. An
// incremental backup that holds nothing of the file did not see it change.
//
// Pages are asked for in ascending order, which lets the increment files (whose
// records are in ascending page order) be read front to back, once. Every backup file
// is opened read-only; nothing here writes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "files/archive_file/tar.hpp"
#include "nxdx/pure/page.hpp"
#include "subcommands/validate/validate.hpp"

namespace dorvane::subcommands::validate::chain_pages {

using PageBytes = std::array<std::byte, nxdx::pure::page::PAGE_SIZE>;

// One backup of the chain as the page search sees it.
struct ChainMember {
    std::filesystem::path dir;
    std::string identifier;
    bool full = false;
    // Where the server's backup started; none for a copy of a stopped cluster. A page
    // copied while the cluster ran may be torn when its log position is at or after it.
    std::optional<nxdx::pure::page::Lsn> start_lsn;
    // A compressed backup: its main archive "<identifier>.tar.lz4".
    std::optional<std::filesystem::path> archive;
};

// The members of a catalog chain (oldest first, as `Catalog::backups_chain` gives it).
[[nodiscard]] std::vector<ChainMember> chain_members(const catalog::Catalog& catalog,
                                                     std::span<const catalog::Backup* const> chain);

// One backup's copy of one page.
struct PageCopy {
    const ChainMember* member = nullptr;
    // The whole copy or the increment file the page was read from.
    std::filesystem::path path;
    // The copy's bytes; with `whole` false only the first `length` bytes were there
    // (the short last piece of a whole copy) and the rest are zeros.
    PageBytes bytes{};
    bool whole = true;
};

// The pages of one regular entry of a compressed backup's archive, read front to back
// as the entry's data comes out of the archive reader.
class ArchiveEntryPages {
public:
    // `reader` stands at the entry, whose data is `size` bytes; it must outlive this.
    ArchiveEntryPages(files::archive_file::tar::TarReader& reader, std::uint64_t size, std::filesystem::path label)
        : reader_(&reader), size_(size), label_(std::move(label)) {}

    // Page `index` (ascending from call to call) into `out`: PAGE_SIZE bytes, fewer for
    // a short last piece (the rest zeroed), 0 past the end of the entry. A damaged
    // archive fails with `ValidateUtilsError`.
    [[nodiscard]] std::expected<std::size_t, Error> read(std::uint64_t index, PageBytes& out);
    // The archive's path, ":" and the entry's path.
    [[nodiscard]] const std::filesystem::path& label() const { return label_; }

private:
    files::archive_file::tar::TarReader* reader_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::filesystem::path label_;
};

// The chain's copies of the file at one relative path.
class FileCopies {
public:
    // Opens what the chain holds of `relative`; `chain` is oldest first and must
    // outlive the result. A compressed full backup holds the file when `archived` (its
    // archive entry of the file, read along) is given. A file present in a backup that
    // cannot be opened fails with `CommonError` holding `OpenFileError`.
    [[nodiscard]] static std::expected<FileCopies, Error> open(std::span<const ChainMember> chain,
                                                               const std::filesystem::path& relative,
                                                               ArchiveEntryPages* archived = nullptr);

    FileCopies(FileCopies&&) noexcept;
    FileCopies& operator=(FileCopies&&) noexcept;
    ~FileCopies();

    // The newest copy of page `index` (counted from the start of this segment file);
    // none when no backup holds it. `index` must not decrease from call to call. A
    // damaged increment file fails with `IncrementalError`.
    [[nodiscard]] std::expected<std::optional<PageCopy>, Error> newest(std::uint64_t index);

    // Whether any backup of the chain holds the file.
    [[nodiscard]] bool any() const { return !sources_.empty(); }

private:
    struct Source;
    FileCopies() = default;

    // Newest backup first.
    std::vector<std::unique_ptr<Source>> sources_;
};

}  // namespace dorvane::subcommands::validate::chain_pages
