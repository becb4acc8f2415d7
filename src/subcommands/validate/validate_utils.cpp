/*
 * Finds the relation files of a data directory or a backup, reads them in chunks of whole pages
 * and judges single pages. `relation_files` lists the files with their sizes, and `page_ranges`
 * can cut that list into parts for separate workers. `PageFile::open` takes a whole file or one
 * such part, after which `next` is called until it returns an empty span. Pages from a chunk can
 * go to `check_page` together with their block number. A writer changes the pages in place and
 * calls `write_back` before the following `next`, then `sync` after the last write. Chunk buffers
 * are recycled through a list kept per thread.
 */
#include "subcommands/validate/validate_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "fs_utils/backup_entries.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/skip_rules.hpp"
#include "nxd_checksums/checksum.hpp"
#include "nxd_checksums/directory_utils.hpp"
#include "errors/try.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::validate::validate_utils {

namespace fs = std::filesystem;
namespace pg = nxdx::pure::page;

namespace {

using Files = std::vector<RelationFile>;

// Turns a walk failure into the common walk error in two steps, so callers can return it directly
// from functions with different success types.
std::unexpected<common_errors::Error> listing_error(walk::WalkError error) {
    return std::unexpected(common_errors::walk_dir_error(::errors::share(fs_utils::common_wd_error(std::move(error)))));
}

// Where the files are listed from and how far they are trusted.
struct Root {
    // Held by reference: a `Root` must not outlive the path it was built from. `relation_files`
    // keeps both for the length of its call.
    const fs::path& path;
    // Must stay declared before `shared_path`, whose initialiser calls `backup()` and so reads
    // this member; members are initialised in declaration order.
    Tree tree;
    // A backup's path, shared by its files; none for a data directory.
    std::shared_ptr<const fs::path> shared_path = backup() ? std::make_shared<const fs::path>(path) : nullptr;

    [[nodiscard]] bool backup() const { return tree == Tree::Backup; }
    // A data directory's links lead to its tablespaces; a backup's are never followed.
    [[nodiscard]] walk::Options options(walk::Options options) const {
        // Overrides whatever the caller set, so the rule about links is decided here alone.
        options.follow_root_links = !backup();
        return options;
    }
};

// Adds the regular files below `dir` (in a data directory its own link followed; none
// below) as `relative_dir`/<names below>, their sizes not yet known. In a backup
// anything else than a regular file or a directory is refused.
std::expected<void, common_errors::Error> add_tree(const Root& root, const fs::path& dir, const fs::path& relative_dir,
                                                   Files& files) {
    // The walk yields either an entry or an error, and the first error ends the listing. Files
    // found so far stay in `files`, which the caller then discards.
    walk::Walker walker(dir, root.options({}));
    while (auto item = walker.next()) {
        if (!*item) {
            return listing_error(std::move(*item).error());
        }
        walk::Entry& entry = **item;
        fs::path relative = relative_dir / entry.relative;
        // Comes before the filters below, so a forbidden entry is refused even in a place whose
        // files would be skipped.
        if (root.backup() && !fs_utils::allowed_backup_entry(relative, entry.type)) {
            return std::unexpected(fs_utils::refused_backup_entry(entry));
        }
        // Only where the server keeps relation files: a directory inside a database
        // directory holds none the server reads.
        if (!entry.is_file() || !fs_utils::is_relation_file_place(relative) ||
            nxd_checksums::directory_utils::is_skip_file(entry.path) || fs_utils::is_temporary(entry.relative)) {
            continue;
        }
        // The size 0 is a placeholder until `read_sizes` fills it in. `relative` is moved only now
        // because the tests above still need it.
        files.push_back(RelationFile{std::move(entry.path), std::move(relative), 0, root.shared_path});
    }
    return {};
}

// Reads the size of every listed file, on the workers of the current arena: the
// status reads are most of the listing's time when the files are many and small.
std::expected<void, common_errors::Error> read_sizes(Files& files) {
    std::mutex error_mutex;
    std::optional<common_errors::Error> first_error;
    // Isolation keeps a thread that waits for this loop from picking up unrelated tasks of the
    // surrounding arena in the meantime.
    tbb::this_task_arena::isolate([&] {
        // A range is split further only while it holds more than 64 files, which keeps task
        // overhead small against the status reads. Each index belongs to one range and the vector
        // is not resized here, so the sizes need no lock.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 64),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                  auto status = sys::lstat(files[i].path);
                                  if (!status) {
                                      // Several workers can fail at once; the lock lets one error
                                      // in and later ones are dropped. Which one is kept depends
                                      // on scheduling.
                                      std::lock_guard lock(error_mutex);
                                      if (!first_error) {
                                          first_error.emplace(
                                              common_errors::metadata_error(files[i].path, std::move(status).error()));
                                      }
                                      // Ends this range only. Other ranges may go on, and the
                                      // sizes left at 0 do not matter because the error makes the
                                      // caller drop the list.
                                      return;
                                  }
                                  files[i].size = static_cast<std::uint64_t>(status->st_size);
                              }
                          });
    });
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    return {};
}

// The direct entries of `dir` (in a data directory its own link followed): names and
// whether each is a directory or a link. A missing `dir` gives none when `missing_ok`;
// in a backup, `dir` being a link is refused.
std::expected<std::vector<walk::Entry>, common_errors::Error> entries_of(const Root& root, const fs::path& dir,
                                                                         bool missing_ok) {
    std::vector<walk::Entry> entries;
    walk::Walker walker(dir, root.options(walk::Options{.max_depth = 1}));
    while (auto item = walker.next()) {
        if (!*item) {
            // Only the absence of `dir` itself, at depth 0, is forgiven. An entry that vanishes at
            // depth 1 is still an error.
            if (missing_ok && (*item).error().depth() == 0 && (*item).error().code() == ENOENT) {
                continue;
            }
            return listing_error(std::move(*item).error());
        }
        // Depth 0 is `dir` itself: it is checked here for a backup but never becomes part of the
        // result.
        if ((*item)->depth == 0) {
            if (root.backup() && !(*item)->is_dir()) {
                return std::unexpected(common_errors::backup_entry_refused((*item)->path));
            }
            continue;
        }
        entries.push_back(**item);
    }
    return entries;
}

}  // namespace

// Takes the first word of the version file, for example "15" from "15\n". A file that cannot be
// opened or read gives an empty string instead of an error, so the caller goes on with the
// listing.
std::string major_version(const fs::path& root) {
    const fs::path path = root / "PG_VERSION";
    auto fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        return {};
    }
    std::array<std::byte, 64> buffer{};
    auto n = sys::read(fd->get(), buffer, path);
    if (!n) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(buffer.data()), *n);
    const std::size_t end = text.find_first_of("\r\n \t");
    if (end != std::string::npos) {
        text.resize(end);
    }
    return text;
}

// Collects "global" and "base" first, then the matching version directories of each tablespace,
// and only then reads sizes and sorts. An error at any step drops the whole list, so a caller
// never gets a partial one.
std::expected<std::vector<RelationFile>, common_errors::Error> relation_files(const fs::path& root_path, Tree tree) {
    const Root root{root_path, tree};
    Files files;
    for (const char* top : {"global", "base"}) {
        auto added = add_tree(root, root_path / top, top, files);
        if (!added) {
            return std::unexpected(std::move(added).error());
        }
    }
    const std::string major = major_version(root_path);
    const fs::path tablespaces("pg_tblspc");
    // A missing "pg_tblspc" counts as having no tablespaces, whereas "global" and "base" above get
    // no such allowance.
    auto links = entries_of(root, root_path / tablespaces, true);
    if (!links) {
        return std::unexpected(std::move(links).error());
    }
    for (const walk::Entry& link : *links) {
        // A backup keeps each tablespace as a directory: a link there is refused, never followed.
        if (root.backup() && !fs_utils::allowed_backup_entry(tablespaces / link.relative, link.type)) {
            return std::unexpected(common_errors::backup_entry_refused(link.path));
        }
        // In a data directory a tablespace may be a link or a real directory; stray files are
        // passed over.
        if (!link.is_dir() && !link.is_symlink()) {
            continue;
        }
        // The link becomes the root of a new walk, which is what lets a data directory's link be
        // followed here.
        auto versions = entries_of(root, link.path, false);
        if (!versions) {
            return std::unexpected(std::move(versions).error());
        }
        for (const walk::Entry& version : *versions) {
            // Directories whose names do not fit the major version are left out, so files of
            // another server version sharing the tablespace are not listed.
            if (version.is_dir() && fs_utils::is_tablespace_version_name(version.relative.native(), major)) {
                auto added = add_tree(root, version.path, tablespaces / link.relative / version.relative,
                                      files);
                if (!added) {
                    return std::unexpected(std::move(added).error());
                }
            }
        }
    }
    if (auto sized = read_sizes(files); !sized) {
        return std::unexpected(std::move(sized).error());
    }
    // Largest first, with equal sizes in listing order: sizes 8192, 16384, 8192 become 16384 and
    // then the two files of 8192 as they were found.
    std::stable_sort(files.begin(), files.end(),
                     [](const RelationFile& a, const RelationFile& b) { return a.size > b.size; });
    return files;
}

PageState check_page_header(PageBytes page) {
    // Must come before the version test: an all-zero page also has a zero version field and would
    // otherwise be judged by that.
    if (pg::is_all_zero(page)) {
        return PageState::AllZero;
    }
    const auto header = pg::read_header(page);
    if (header.pd_pagesize_version != pg::PAGE_SIZE_VERSION) {
        return PageState::PossiblyEncrypted;
    }
    return pg::header_is_valid(header) ? PageState::Valid : PageState::InvalidHeader;
}

// `stored` and `computed` are filled in only when the header is valid. `block_number` enters the
// computed checksum, so a right page checked under a wrong number shows up as a mismatch.
PageCheck check_page(PageBytes page, std::uint32_t block_number) {
    PageCheck check;
    check.state = check_page_header(page);
    if (check.state != PageState::Valid) {
        return check;
    }
    check.stored = pg::page_checksum(page);
    check.computed = nxd_checksums::checksum::nxd_checksum_page(page, block_number);
    // Zero is tested before the comparison: stored 0 with computed 4711 is `NoChecksum`, while
    // stored 12 with computed 4711 is `ChecksumMismatch`.
    if (check.stored == 0) {
        check.state = PageState::NoChecksum;
    } else if (check.stored != check.computed) {
        check.state = PageState::ChecksumMismatch;
    }
    return check;
}

// Block numbers run on across the segments of a relation, so segment 2 starts at twice
// `RELSEG_SIZE`. A path without a usable segment number gives the error of `segment_number`.
std::expected<std::uint32_t, nxd_checksums::checksum_file::Error> first_block_number(const fs::path& path) {
    auto segment = nxd_checksums::checksum_file::segment_number(path);
    if (!segment) {
        return std::unexpected(std::move(segment).error());
    }
    return *segment * pg::RELSEG_SIZE;
}

std::expected<PageFile, nxd_checksums::checksum_file::Error> PageFile::open(const RelationFile& file, bool writable) {
    namespace cf = nxd_checksums::checksum_file;
    const fs::path& path = file.path;
    // Done before opening, so a file whose name gives no segment number fails without a descriptor
    // being taken.
    const std::uint32_t first = TRY(first_block_number(path));
    const auto cannot_read = [&](::errors::CausePtr cause) {
        return cf::Error(cf::ErrorKind::CannotReadFile,
                         ::errors::Message::keyed("read_file_err", {{"path", ::errors::path_text(path)}}),
                         std::move(cause));
    };
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    std::optional<sys::Fd> fd;
    std::optional<std::uint64_t> length;
    // Only this branch learns the length, from the status that comes with the open. With it `next`
    // can stop without an extra read to find the end; in the other branches `length` stays empty
    // and `next` reads until the end of the file.
    if (file.backup_root && !writable) {
        auto opened = fs_utils::open_backup_file_with_status(*file.backup_root, path, flags);
        if (!opened) {
            return std::unexpected(cannot_read(::errors::share(std::move(opened).error())));
        }
        fd = std::move(opened->fd);
        length = static_cast<std::uint64_t>(opened->status.st_size);
    } else if (file.backup_root) {
        auto opened = fs_utils::open_backup_file_to_write(*file.backup_root, path, flags);
        if (!opened) {
            return std::unexpected(cannot_read(::errors::share(std::move(opened).error())));
        }
        fd = std::move(*opened);
    } else {
        auto opened = sys::open(path, flags);
        if (!opened) {
            return std::unexpected(cannot_read(::errors::share(std::move(opened).error())));
        }
        fd = std::move(*opened);
    }
    // A file read in one chunk gains nothing from read-ahead advice.
    if (!length || *length > ChunkBuffer::k_size) {
        ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return PageFile(path, std::move(*fd), first, length);
}

// Cuts each file into parts of `part_bytes`, which must be above zero and a multiple of the page
// size. With parts of 16384, a file of 40960 bytes gives 0 to 16384, 16384 to 32768, and 32768 to
// the end. The ranges point into `files`, which must outlive them and not be resized.
std::vector<PageRange> page_ranges(const std::vector<RelationFile>& files, std::uint64_t part_bytes) {
    std::vector<PageRange> ranges;
    ranges.reserve(files.size());
    for (const RelationFile& file : files) {
        std::uint64_t begin = 0;
        while (file.size - begin > part_bytes) {
            ranges.push_back(PageRange{&file, begin, begin + part_bytes});
            begin += part_bytes;
        }
        // The last part has no upper bound, so it covers the file up to its real end even if the
        // listed size is out of date. An empty file still gets this one range.
        ranges.push_back(PageRange{&file, begin, std::numeric_limits<std::uint64_t>::max()});
    }
    return ranges;
}

// Each range gets a descriptor, position and buffer of its own, so parts of one file can be read
// independently. It is opened for reading only.
std::expected<PageFile, nxd_checksums::checksum_file::Error> PageFile::open(const PageRange& range) {
    auto file = open(*range.file, false);
    if (file) {
        file->limit(range.begin, range.end);
    }
    return file;
}

// Meant to be called before the first `next`. The index counts pages from the start of the file,
// not of the range, so a `begin` of three pages gives 3; a chunk size of 0 keeps `next` from
// stepping past `begin`.
void PageFile::limit(std::uint64_t begin, std::uint64_t end) {
    offset_ = begin;
    end_ = end;
    chunk_index_ = static_cast<std::uint32_t>(begin / pg::PAGE_SIZE);
    chunk_size_ = 0;
}

namespace {

// The spare chunk buffers of this thread; a few, as a thread has one file open at a time
// or very few.
constexpr std::size_t k_spare_buffers = 4;
// Being thread-local, the list needs no lock; a buffer joins the list of the thread that destroys
// its `ChunkBuffer`.
thread_local std::vector<std::unique_ptr<std::byte[]>> t_spare_buffers;

}  // namespace

ChunkBuffer::~ChunkBuffer() {
    // With the list full, the buffer stays in `data_` and is freed as usual.
    if (data_ && t_spare_buffers.size() < k_spare_buffers) {
        t_spare_buffers.push_back(std::move(data_));
    }
}

// Allocates or reuses on the first call and returns the same memory afterwards, which is why
// `write_back` sees changes made through the span from `next`. The bytes start out uninitialised
// or left over from an earlier file.
std::span<std::byte> ChunkBuffer::get() {
    if (!data_) {
        if (t_spare_buffers.empty()) {
            data_ = std::make_unique_for_overwrite<std::byte[]>(k_size);
        } else {
            data_ = std::move(t_spare_buffers.back());
            t_spare_buffers.pop_back();
        }
    }
    return {data_.get(), k_size};
}

std::expected<std::span<std::byte>, nxd_checksums::checksum_file::Error> PageFile::next() {
    namespace cf = nxd_checksums::checksum_file;
    // Large enough that a segment takes few reads, small enough to stay in the cache.
    const std::span<std::byte> buffer = buffer_.get();
    // The step past the previous chunk is taken only now, so that until this call `offset_` and
    // `chunk_size_` still describe the chunk the caller holds, as `write_back` needs.
    chunk_index_ += static_cast<std::uint32_t>(chunk_size_ / pg::PAGE_SIZE);
    offset_ += chunk_size_;
    chunk_size_ = 0;
    // Whichever comes first, the range's end or the known length; with neither, the limit is the
    // largest number and the end of the file decides. The inner `min` below gives 0 instead of
    // wrapping round when the offset is already past it.
    const std::uint64_t stop = std::min(end_, length_.value_or(std::numeric_limits<std::uint64_t>::max()));
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stop - std::min(stop, offset_)));
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the chunk is full
    // or a read of 0 bytes marks the end.
    while (got < wanted) {
        auto n = sys::pread(fd_.get(), buffer.subspan(got, wanted - got), offset_ + got, path_);
        if (!n) {
            return std::unexpected(cf::Error(cf::ErrorKind::CannotReadFile,
                                             ::errors::Message::keyed("read_file_err", {{"path", ::errors::path_text(path_)}}),
                                             ::errors::share(std::move(n).error())));
        }
        if (*n == 0) {
            break;
        }
        got += *n;
    }
    // With pages of 8192 bytes, 20000 bytes read give a chunk of 16384. The next call starts
    // there, gets the remaining 3616 and reports the short block.
    chunk_size_ = got - got % pg::PAGE_SIZE;
    if (got % pg::PAGE_SIZE != 0 && got < buffer.size()) {
        // The whole pages of this chunk are handed out first; the torn tail comes next.
        if (chunk_size_ == 0) {
            return std::unexpected(cf::Error(cf::ErrorKind::ShortChecksumBlock,
                                             ::errors::Message::keyed("short_checksum_block", {{"num", tolmen::num(got)}})));
        }
    }
    // An empty span is the normal end of the file or range, not a failure.
    return buffer.first(chunk_size_);
}

// Writes exactly the last chunk back to where it came from, so it must run before `next` moves on.
// The file has to be opened as writable.
std::expected<void, errors::IoError> PageFile::write_back() {
    return sys::pwrite_all(fd_.get(), std::span<const std::byte>(buffer_.get()).first(chunk_size_), offset_, path_);
}

// Separate from `write_back` so that one sync can cover all the chunks written to the file.
std::expected<void, errors::IoError> PageFile::sync() { return sys::fsync(fd_.get(), path_); }

}  // namespace dorvane::subcommands::validate::validate_utils
