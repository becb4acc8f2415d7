/*
 * Checks page checksums on the bytes of a file while they are being copied. PageChecks::open
 * yields a FilePages for a covered file, and its read cuts the incoming bytes at page boundaries,
 * checks whole pages in place and gathers split ones in locked shards. A page that fails is read
 * again from the source descriptor before it goes to the PageReport. The report keeps its counts
 * per file under one mutex, and finish is meant for when the reads are over, as it sums up what
 * has been counted so far.
 */
#include "fs_utils/page_verifier.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "fs_utils/skip_rules.hpp"
#include "logging/logging.hpp"
#include "nxd_checksums/checksum.hpp"
#include "nxd_checksums/checksum_file.hpp"
#include "nxd_checksums/directory_utils.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;
namespace pg = nxdx::pure::page;

namespace {

constexpr const char* k_log_target = "dorvane::fs_utils";

void warn(const char* key, tolmen::Args args) {
    if (logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen(key, std::move(args)));
    }
}

// A page's stored and calculated checksums, or none when the page is not judged (see
// the header comment).
struct Judged {
    std::uint16_t calculated = 0;
    std::uint16_t expected = 0;
    [[nodiscard]] bool damaged() const { return calculated != expected; }
};

// With a start position, only pages whose LSN lies before it are judged: a page with LSN equal to
// start is already left out, as it was changed after the copy began. Without one, the header alone
// decides.
bool judged(std::span<const std::byte, pg::PAGE_SIZE> page, std::optional<pg::Lsn> start) {
    const auto header = pg::read_header(page);
    if (header.pd_upper == 0 || header.pd_pagesize_version != pg::PAGE_SIZE_VERSION) {
        return false;
    }
    return !start || pg::page_lsn(page) < *start;
}

std::optional<Judged> judge(std::span<const std::byte, pg::PAGE_SIZE> page, std::uint32_t block,
                            std::optional<pg::Lsn> start) {
    if (!judged(page, start)) {
        return std::nullopt;
    }
    // The order follows the fields of Judged, calculated before stored; swapped values would still
    // compile and only mislabel the warning.
    return Judged{nxd_checksums::checksum::nxd_checksum_page(page, block), pg::page_checksum(page)};
}

std::string hex(std::uint32_t value) { return fmt::format("{:X}", value); }

}  // namespace

void PageReport::page(const std::string& file, std::uint64_t block, std::uint32_t calculated, std::uint32_t expected) {
    {
        const std::lock_guard lock(mutex_);
        ++files_[file].named;
    }
    warn("page_checksum_failed", {{"file", file},
                                  {"block", std::to_string(block)},
                                  {"calculated", hex(calculated)},
                                  {"expected", hex(expected)}});
}

void PageReport::file_total(const std::string& file, std::uint64_t count) {
    const std::lock_guard lock(mutex_);
    Counts& counts = files_[file];
    counts.total = std::max(counts.total, count);
}

void PageReport::at_least(std::uint64_t count) {
    const std::lock_guard lock(mutex_);
    at_least_ = std::max(at_least_, count);
}

// Named pages and a file's total may count the same failures, so the larger is taken, not the sum.
// With 2 named in one file, and 1 named but a total of 4 in another, the result is 2 + 4 = 6; an
// at_least_ of 9 would raise it to 9.
std::uint64_t PageReport::count() const {
    const std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [file, counts] : files_) {
        total += std::max(counts.named, counts.total);
    }
    return std::max(total, at_least_);
}

std::uint64_t PageReport::finish() {
    std::vector<std::pair<std::string, std::uint64_t>> several;
    {
        // Only the copying is done under the lock; it must be released before count() below, which
        // takes the same mutex.
        const std::lock_guard lock(mutex_);
        for (const auto& [file, counts] : files_) {
            if (const std::uint64_t n = std::max(counts.named, counts.total); n > 1) {
                several.emplace_back(file, n);
            }
        }
    }
    for (const auto& [file, n] : several) {
        warn("page_checksum_failures_in_file", {{"file", file}, {"count", std::to_string(n)}});
    }
    return count();
}

bool PageChecks::covers(const fs::path& relative) {
    return is_relation_file_place(relative) && !is_temporary(relative) &&
           !nxd_checksums::directory_utils::is_skip_file(relative.filename()) &&
           nxd_checksums::checksum_file::segment_number(relative.filename()).has_value();
}

std::shared_ptr<FilePages> PageChecks::open(const fs::path& relative) const {
    if (!covers(relative)) {
        return nullptr;
    }
    // covers has just established that the name has a segment number, so the dereference below
    // holds.
    const auto segment = nxd_checksums::checksum_file::segment_number(relative.filename());
    return std::make_shared<FilePages>(*this, relative.generic_string(), *segment * pg::RELSEG_SIZE);
}

// Bytes may start and end anywhere in a page. For a page size P, 2.5 P bytes at offset 0 check
// pages 0 and 1 together and store half of page 2; a further P bytes at 2.5 P complete page 2 and
// begin page 3. A page whose remainder does not come is not checked.
void FilePages::read(int fd, std::uint64_t offset, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const std::uint64_t index = offset / pg::PAGE_SIZE;
        const std::size_t within = static_cast<std::size_t>(offset % pg::PAGE_SIZE);
        const std::size_t n = std::min(bytes.size(), pg::PAGE_SIZE - within);
        if (within == 0 && bytes.size() >= 2 * pg::PAGE_SIZE) {
            check_two(fd, index, Page(bytes.first<pg::PAGE_SIZE>()),
                      Page(bytes.subspan<pg::PAGE_SIZE, pg::PAGE_SIZE>()));
            offset += 2 * pg::PAGE_SIZE;
            bytes = bytes.subspan(2 * pg::PAGE_SIZE);
            continue;
        }
        if (within == 0 && n == pg::PAGE_SIZE) {
            check(fd, index, Page(bytes.first<pg::PAGE_SIZE>()));
        } else {
            // Part of a page: kept until the rest of it comes.
            // Pieces of a compressed archive split every eighth page or so: the
            // multiplier spreads those pages over the shards.
            static_assert(k_shards == 16, "the top four bits of the product pick the shard");
            // Pages 8, 16 and 24 go to shards 15, 14 and 13, where the low four bits alone would
            // give 8, 0 and 8.
            Shard& shard = partial_[(index * 0x9E3779B97F4A7C15ULL) >> 60];
            // Takes the finished page out of the map, so that checking it, with a possible second
            // read, happens after the shard is unlocked.
            decltype(shard.pages)::node_type whole;
            {
                const std::lock_guard lock(shard.mutex);
                Partial& partial = shard.pages[index];
                std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                          partial.bytes.begin() + static_cast<std::ptrdiff_t>(within));
                // This counts bytes, not which ones arrived, so each byte of the file may be
                // passed in only once.
                partial.filled += n;
                if (partial.filled >= pg::PAGE_SIZE) {
                    whole = shard.pages.extract(index);
                }
            }
            if (whole) {
                check(fd, index, Page(whole.mapped().bytes));
            }
        }
        offset += n;
        bytes = bytes.subspan(n);
    }
}

void FilePages::check_two(int fd, std::uint64_t index, Page first, Page second) const {
    // The paired sum does not tell whether a page is to be judged, so unless both are, each goes
    // through check, which decides for itself.
    if (!judged(first, start_) || !judged(second, start_)) {
        check(fd, index, first);
        check(fd, index + 1, second);
        return;
    }
    const auto block = static_cast<std::uint32_t>(first_block_ + index);
    const auto sums = nxd_checksums::checksum::nxd_checksum_pages(first, block, second, block + 1);
    // A page that fails is judged again on its own, read once more from the source.
    if (sums[0] != pg::page_checksum(first)) {
        check(fd, index, first);
    }
    if (sums[1] != pg::page_checksum(second)) {
        check(fd, index + 1, second);
    }
}

void FilePages::check(int fd, std::uint64_t index, Page page) const {
    // The checksum takes the block number within the whole relation, so a later segment adds its
    // first block; the report names the page by its index in this file.
    const auto block = static_cast<std::uint32_t>(first_block_ + index);
    auto judged = judge(page, block, start_);
    if (!judged || !judged->damaged()) {
        return;
    }
    // The server may have been writing the page as it was read: the page as it is now
    // decides, as the server's own check reads a failing page once more.
    std::array<std::byte, pg::PAGE_SIZE> again{};
    std::size_t held = 0;
    // A read may return less than asked, hence the loop. Reading by offset leaves the position of
    // the descriptor alone, which the copy is still reading from. If the page cannot be read in
    // full, the first verdict stands.
    while (held < again.size()) {
        auto n = sys::pread(fd, std::span(again).subspan(held), index * pg::PAGE_SIZE + held, fs::path(file_));
        if (!n || *n == 0) {
            break;
        }
        held += *n;
    }
    if (held == again.size()) {
        judged = judge(Page(again), block, start_);
        if (!judged || !judged->damaged()) {
            return;
        }
    }
    report_->page(file_, index, judged->calculated, judged->expected);
}

}  // namespace dorvane::fs_utils
