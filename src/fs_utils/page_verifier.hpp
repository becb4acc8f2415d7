// The page checksums of a data directory, checked as its files are copied.
//
// A copy already has every byte of a relation file in hand: each page is checked as
// it passes, as the server's own base backup checks it, and a page that fails is
// copied as it is and reported (file, block, both checksums). Like the server's check,
// it passes over what cannot be judged yet: a new page (never initialised: all
// zeros, or no free-space pointer), a page written since the backup started (its log
// position at or past the start; WAL replay rewrites it), and a page outside the
// server's page layout (size-and-version not 8196: an encrypted relation), which only
// `validate` looks at. A page that fails is read once more from the source, since a
// page the server was writing while it was read may look torn.
//
// The files checked are those the server keeps pages in: "global/<file>",
// "base/<database>/<file>" and "pg_tblspc/<oid>/<version>/<database>/<file>", but the
// files without page checksums (`nxd_checksums::directory_utils::is_skip_file`), the
// server's temporary files, and names whose extension is not a segment number.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "files/archive_file/byte_stream.hpp"
#include "nxdx/pure/page.hpp"

namespace dorvane::fs_utils {

// The damaged pages of one backup, from any number of threads: each is named in a
// warning as it is found; the count follows at the end.
class PageReport {
public:
    // A page whose stored checksum (`expected`) is not the one its bytes give
    // (`calculated`); `block` counts the pages of `file` from 0.
    void page(const std::string& file, std::uint64_t block, std::uint32_t calculated, std::uint32_t expected);
    // The number of damaged pages of `file` as someone else counted them (a server
    // that names only the first few).
    void file_total(const std::string& file, std::uint64_t count);
    // The number of damaged pages is at least `count` (a server's total, whose pages
    // it may not all have named in a form this program reads).
    void at_least(std::uint64_t count);
    // Names each file with more than one damaged page and their number; returns the
    // number of damaged pages in all.
    [[nodiscard]] std::uint64_t finish();
    [[nodiscard]] std::uint64_t count() const;

private:
    struct Counts {
        std::uint64_t named = 0;
        std::uint64_t total = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Counts> files_;
    std::uint64_t at_least_ = 0;
};

class FilePages;

// What the copy of one data directory checks: its pages when the cluster has data
// checksums, the log position its backup started at (none for a stopped cluster, whose
// every page is checked), and where damage is reported.
class PageChecks {
public:
    PageChecks(std::optional<nxdx::pure::page::Lsn> start, PageReport& report) : start_(start), report_(&report) {}

    // Whether the file at `relative` (below the data directory) holds checked pages.
    [[nodiscard]] static bool covers(const std::filesystem::path& relative);
    // The checker of one file, or none for a file that holds no checked pages.
    [[nodiscard]] std::shared_ptr<FilePages> open(const std::filesystem::path& relative) const;

    [[nodiscard]] std::optional<nxdx::pure::page::Lsn> start() const { return start_; }
    [[nodiscard]] PageReport& report() const { return *report_; }

private:
    std::optional<nxdx::pure::page::Lsn> start_;
    PageReport* report_;
};

// The pages of one file as they are read, in pieces at any offsets, in any order and
// from any thread (each byte once). A page split between pieces is checked once it is
// whole; a last piece shorter than a page is not a page and is not checked.
class FilePages final : public files::archive_file::byte_stream::ReadObserver {
public:
    FilePages(const PageChecks& checks, std::string file, std::uint32_t first_block)
        : start_(checks.start()), report_(&checks.report()), file_(std::move(file)), first_block_(first_block) {}

    // `bytes` read from `offset` of the file open as `fd` (read again from there when
    // a page fails).
    void read(int fd, std::uint64_t offset, std::span<const std::byte> bytes) override;

private:
    using Page = std::span<const std::byte, nxdx::pure::page::PAGE_SIZE>;
    // The bytes of a page are read only where `filled` counts them: left unset until
    // they come (every compressed block splits a page or two).
    struct Partial {
        Partial() {}
        std::array<std::byte, nxdx::pure::page::PAGE_SIZE> bytes;
        std::size_t filled = 0;
    };
    void check(int fd, std::uint64_t index, Page page) const;
    // Pages `index` and `index + 1`, whole, checked side by side.
    void check_two(int fd, std::uint64_t index, Page first, Page second) const;

    std::optional<nxdx::pure::page::Lsn> start_;
    PageReport* report_;
    std::string file_;
    std::uint32_t first_block_;
    // Pages split between pieces, in shards by page so that the workers reading
    // neighbouring pieces of one file seldom wait for one another.
    struct Shard {
        std::mutex mutex;
        std::map<std::uint64_t, Partial> pages;
    };
    static constexpr std::size_t k_shards = 16;
    std::array<Shard, k_shards> partial_;
};

}  // namespace dorvane::fs_utils
