// What the checks of `validate` share: finding the relation files of a data directory
// or a plain backup, reading their pages without ever writing, and judging a page.
//
// The relation files are those below "base", "global" and every tablespace,
// "pg_tblspc/<oid>/<version directory>/...", where the version directory is named for
// the cluster's release (`fs_utils::is_tablespace_version_name`). In a data directory
// pg_tblspc/<oid> is a link to the tablespace and is followed; in a plain backup it is
// the copied directory itself. Each file is known by its path below the root, so the
// same file of a data directory and of a backup pairs by that relative path.
//
// Reading opens files read-only: nothing here writes to a file unless asked to. A
// data directory is the cluster's own and its tablespace links are followed; a backup
// is not trusted: no link in it is followed, an entry that is neither a regular file
// nor a directory below "base", "global" or a tablespace is an error naming it, and
// its files are opened without following links (`fs_utils::open_backup_file`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common_errors.hpp"
#include "errors/error.hpp"
#include "nxd_checksums/checksum_file.hpp"
#include "nxdx/pure/page.hpp"
#include "sys/sys.hpp"
#include "walk/parallel.hpp"

namespace dorvane::subcommands::validate::validate_utils {

using PageBytes = std::span<const std::byte, nxdx::pure::page::PAGE_SIZE>;

// The cluster's major release, the first line of "<root>/PG_VERSION" ("15"); empty
// when the file cannot be read.
[[nodiscard]] std::string major_version(const std::filesystem::path& root);

struct RelationFile {
    std::filesystem::path path;      // where it is read (through a tablespace link)
    std::filesystem::path relative;  // below the root: "base/5/16384", "pg_tblspc/16390/PG_15_.../5/16391"
    std::uint64_t size = 0;
    // A backup's file: the backup directory, below which it is opened without
    // following links (one path shared by all the backup's files). None for a data
    // directory's file.
    std::shared_ptr<const std::filesystem::path> backup_root;
};

// What `relation_files` lists: the cluster's own data directory, or a backup.
enum class Tree { DataDirectory, Backup };

// The files of `root` (a data directory or a plain backup) that carry page checksums:
// regular files where the server keeps relation files (`fs_utils::is_relation_file_place`:
// in "global", and in the database directories of "base" and of each tablespace's
// version directory; not in a directory inside one, which the server never reads), except
// the files without page checksums (`nxd_checksums::directory_utils::is_skip_file`)
// and the server's temporary files (below or named "pgsql_tmp..."), largest first.
// Links below those directories are not followed. In a data directory the tablespace
// links of "pg_tblspc" are followed and other special files passed over; in a backup
// nothing is followed (a tablespace link of "pg_tblspc" is passed over) and a link,
// FIFO, socket or device below "base", "global" or a tablespace fails the listing with
// `BackupEntryRefused`. A missing "pg_tblspc" means no tablespaces; any other listing
// error fails the whole listing (`WalkDirError`), so a file that could not be listed
// is never passed over silently.
[[nodiscard]] std::expected<std::vector<RelationFile>, common_errors::Error> relation_files(
    const std::filesystem::path& root, Tree tree);

// Runs `action(const T&)` (returning std::expected<void, E>) on every element on the
// workers of the current arena, handed out in the list's order; the first error stops
// the walk and is returned.
template <class T, class Action>
[[nodiscard]] auto for_each_file(const std::vector<T>& files, Action&& action) {
    walk::Elements<T> queue(files);
    return walk::for_each(
        queue, [&](const T* file) { return action(*file); }, walk::Mode::Parallel);
}

// A part of a relation file's pages, from byte `begin` to byte `end` (exclusive; the
// last part of a file goes on to its end), so that a file much larger than the rest is
// read by several workers at once.
struct PageRange {
    const RelationFile* file = nullptr;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    [[nodiscard]] bool first() const { return begin == 0; }
    [[nodiscard]] bool last() const { return end == std::numeric_limits<std::uint64_t>::max(); }
};

// The files cut into parts of `part_bytes` (a whole number of pages) by their listed
// sizes, in the files' order; a file no larger than that is one part.
[[nodiscard]] std::vector<PageRange> page_ranges(const std::vector<RelationFile>& files, std::uint64_t part_bytes);

// What a page is, judged by its bytes and its block number.
enum class PageState {
    AllZero,            // never written: valid, carries no checksum
    Valid,              // valid header, stored checksum equals the computed one
    NoChecksum,         // valid header, stored checksum 0
    ChecksumMismatch,   // valid header, stored checksum not 0 and not the computed one
    InvalidHeader,      // size-and-version 8196 but the header fails `nxdx::pure::page::header_is_valid`
    PossiblyEncrypted,  // not all zero and size-and-version not 8196: not in the page layout
                        // (the server encrypts some relations); it cannot be verified
};

struct PageCheck {
    PageState state = PageState::Valid;
    std::uint16_t stored = 0;    // pd_checksum as stored
    std::uint16_t computed = 0;  // the server's checksum of the page at its block number
};

// The header alone: `AllZero`, `PossiblyEncrypted`, `InvalidHeader`, or `Valid` (the
// checksum not looked at). For clusters without data checksums.
[[nodiscard]] PageState check_page_header(PageBytes page);
// The header and the checksum (computed only for a valid header).
[[nodiscard]] PageCheck check_page(PageBytes page, std::uint32_t block_number);

// The block number of a file's first page: its segment number (the name's extension)
// times 131072. `FileExtension` when the extension is not a number.
[[nodiscard]] std::expected<std::uint32_t, nxd_checksums::checksum_file::Error> first_block_number(
    const std::filesystem::path& path);

// The buffer a `PageFile` reads its chunks into: taken from the spare ones of the
// thread that first reads and given back to the thread that drops it, so a worker
// reading file after file neither allocates nor clears memory per file.
class ChunkBuffer {
public:
    static constexpr std::size_t k_size = 64 * nxdx::pure::page::PAGE_SIZE;

    ChunkBuffer() = default;
    ChunkBuffer(ChunkBuffer&&) noexcept = default;
    ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
        std::swap(data_, other.data_);  // the one given up goes back with `other`
        return *this;
    }
    ~ChunkBuffer();

    // The buffer's `k_size` bytes (their contents left as the last user left them).
    [[nodiscard]] std::span<std::byte> get();

private:
    std::unique_ptr<std::byte[]> data_;
};

// A relation file read in chunks of whole pages. Read with plain reads rather than
// mapped: on the machines measured, mapping cost ten times the reading. Opened
// read-only it can never change the file; opened for writing, a chunk whose pages were
// changed is written back to the same place (positioned writes; the file is never
// created, truncated or grown).
class PageFile {
public:
    // Opens the file (a backup's without following links). `FileExtension` for a name
    // whose extension is not a segment number, `CannotReadFile` when it cannot be
    // opened (with `BackupEntryRefused` as its cause for a link or special file).
    [[nodiscard]] static std::expected<PageFile, nxd_checksums::checksum_file::Error> open(const RelationFile& file,
                                                                                        bool writable);
    // Opens the file to read the pages of `range` alone.
    [[nodiscard]] static std::expected<PageFile, nxd_checksums::checksum_file::Error> open(const PageRange& range);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The block number of the file's first page (segment number × 131072).
    [[nodiscard]] std::uint32_t first_block() const { return first_block_; }
    // The index within the file of the first page of the current chunk.
    [[nodiscard]] std::uint32_t chunk_index() const { return chunk_index_; }
    // The next chunk of whole pages, empty at the end of the file. A last piece shorter
    // than a page gives `ShortChecksumBlock` (its length as `num`); a failed read
    // `CannotReadFile`.
    [[nodiscard]] std::expected<std::span<std::byte>, nxd_checksums::checksum_file::Error> next();
    // Writes the current chunk back where it was read from.
    [[nodiscard]] std::expected<void, errors::IoError> write_back();
    // Waits until the file's data are on disk (fsync).
    [[nodiscard]] std::expected<void, errors::IoError> sync();

private:
    PageFile(std::filesystem::path path, sys::Fd fd, std::uint32_t first_block, std::optional<std::uint64_t> length)
        : path_(std::move(path)), fd_(std::move(fd)), first_block_(first_block), length_(length) {}
    // Where the pages read lie: from `begin` (a whole number of pages) to `end`.
    void limit(std::uint64_t begin, std::uint64_t end);

    std::filesystem::path path_;
    sys::Fd fd_;
    std::uint32_t first_block_ = 0;
    // The file's length when it was opened, where its status was read then: reading
    // stops there instead of at a read that finds nothing more.
    std::optional<std::uint64_t> length_;
    std::uint32_t chunk_index_ = 0;
    std::uint64_t offset_ = 0;  // of the next chunk
    std::uint64_t end_ = std::numeric_limits<std::uint64_t>::max();  // no chunk reaches past it
    ChunkBuffer buffer_;
    std::size_t chunk_size_ = 0;
};

// Reads the file without writing and calls `visit(index, block_number, page)` for each
// whole page in file order (`index` counts from 0 within the file). A file of length
// 0 has no pages. A last piece shorter than a page ends the call with
// `ShortChecksumBlock` (its length as `num`) after the whole pages were visited;
// opening and a bad extension fail before any page.
template <class Visit>
[[nodiscard]] std::expected<void, nxd_checksums::checksum_file::Error> for_each_page(const PageRange& range,
                                                                                     Visit&& visit);
template <class Visit>
[[nodiscard]] std::expected<void, nxd_checksums::checksum_file::Error> for_each_page(const RelationFile& relation,
                                                                                     Visit&& visit) {
    return for_each_page(PageRange{&relation, 0, std::numeric_limits<std::uint64_t>::max()},
                         std::forward<Visit>(visit));
}

// The same for the pages of one part of a file; only the last part can end in a piece
// shorter than a page.
template <class Visit>
[[nodiscard]] std::expected<void, nxd_checksums::checksum_file::Error> for_each_page(const PageRange& range,
                                                                                     Visit&& visit) {
    auto file = PageFile::open(range);
    if (!file) {
        return std::unexpected(std::move(file).error());
    }
    for (;;) {
        auto chunk = file->next();
        if (!chunk) {
            return std::unexpected(std::move(chunk).error());
        }
        if (chunk->empty()) {
            return {};
        }
        const std::uint32_t pages = static_cast<std::uint32_t>(chunk->size() / nxdx::pure::page::PAGE_SIZE);
        for (std::uint32_t i = 0; i < pages; ++i) {
            const std::uint32_t index = file->chunk_index() + i;
            visit(index, file->first_block() + index,
                  PageBytes(chunk->subspan(std::size_t{i} * nxdx::pure::page::PAGE_SIZE, nxdx::pure::page::PAGE_SIZE)));
        }
    }
}

}  // namespace dorvane::subcommands::validate::validate_utils
