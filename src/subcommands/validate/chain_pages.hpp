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

// The chain's copies of the file at one relative path.
class FileCopies {
public:
    // Opens what the chain holds of `relative`; `chain` is oldest first and must
    // outlive the result. A file present in a backup that cannot be opened fails with
    // `CommonError` holding `OpenFileError`.
    [[nodiscard]] static std::expected<FileCopies, Error> open(std::span<const ChainMember> chain,
                                                               const std::filesystem::path& relative);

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
