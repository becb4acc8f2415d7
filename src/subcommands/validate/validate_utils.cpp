#include "subcommands/validate/validate_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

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

std::unexpected<common_errors::Error> listing_error(walk::WalkError error) {
    return std::unexpected(common_errors::walk_dir_error(::errors::share(fs_utils::common_wd_error(std::move(error)))));
}

// The server's temporary files ("pgsql_tmp..." files and directories) hold no pages.
bool is_temporary(const fs::path& relative) {
    for (const fs::path& name : relative) {
        if (name.native().starts_with("pgsql_tmp")) {
            return true;
        }
    }
    return false;
}

// Where the files are listed from and how far they are trusted.
struct Root {
    const fs::path& path;
    Tree tree;

    [[nodiscard]] bool backup() const { return tree == Tree::Backup; }
    // A data directory's links lead to its tablespaces; a backup's are never followed.
    [[nodiscard]] walk::Options options(walk::Options options) const {
        options.follow_root_links = !backup();
        return options;
    }
};

// Adds the regular files below `dir` (in a data directory its own link followed; none
// below) as `relative_dir`/<names below>. In a backup anything else than a regular
// file or a directory is refused.
std::expected<void, common_errors::Error> add_tree(const Root& root, const fs::path& dir, const fs::path& relative_dir,
                                                   Files& files) {
    walk::Walker walker(dir, root.options({}));
    while (auto item = walker.next()) {
        if (!*item) {
            return listing_error(std::move(*item).error());
        }
        const walk::Entry& entry = **item;
        if (root.backup() && !fs_utils::allowed_backup_entry(relative_dir / entry.relative, entry.type)) {
            return std::unexpected(common_errors::backup_entry_refused(entry.path));
        }
        if (!entry.is_file() || nxd_checksums::directory_utils::is_skip_file(entry.path) || is_temporary(entry.relative)) {
            continue;
        }
        auto status = sys::lstat(entry.path);
        if (!status) {
            return std::unexpected(common_errors::metadata_error(entry.path, std::move(status).error()));
        }
        files.push_back(RelationFile{entry.path, relative_dir / entry.relative, static_cast<std::uint64_t>(status->st_size),
                                     root.backup() ? root.path : fs::path()});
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
            if (missing_ok && (*item).error().depth() == 0 && (*item).error().code() == ENOENT) {
                continue;
            }
            return listing_error(std::move(*item).error());
        }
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
    auto links = entries_of(root, root_path / tablespaces, true);
    if (!links) {
        return std::unexpected(std::move(links).error());
    }
    for (const walk::Entry& link : *links) {
        // A backup keeps each tablespace as a directory: a link there is refused, never followed.
        if (root.backup() && !fs_utils::allowed_backup_entry(tablespaces / link.relative, link.type)) {
            return std::unexpected(common_errors::backup_entry_refused(link.path));
        }
        if (!link.is_dir() && !link.is_symlink()) {
            continue;
        }
        auto versions = entries_of(root, link.path, false);
        if (!versions) {
            return std::unexpected(std::move(versions).error());
        }
        for (const walk::Entry& version : *versions) {
            if (version.is_dir() && fs_utils::is_tablespace_version_name(version.relative.native(), major)) {
                auto added = add_tree(root, version.path, tablespaces / link.relative / version.relative,
                                      files);
                if (!added) {
                    return std::unexpected(std::move(added).error());
                }
            }
        }
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const RelationFile& a, const RelationFile& b) { return a.size > b.size; });
    return files;
}

PageState check_page_header(PageBytes page) {
    if (pg::is_all_zero(page)) {
        return PageState::AllZero;
    }
    const auto header = pg::read_header(page);
    if (header.pd_pagesize_version != pg::PAGE_SIZE_VERSION) {
        return PageState::PossiblyEncrypted;
    }
    return pg::header_is_valid(header) ? PageState::Valid : PageState::InvalidHeader;
}

PageCheck check_page(PageBytes page, std::uint32_t block_number) {
    PageCheck check;
    check.state = check_page_header(page);
    if (check.state != PageState::Valid) {
        return check;
    }
    check.stored = pg::page_checksum(page);
    check.computed = nxd_checksums::checksum::nxd_checksum_page(page, block_number);
    if (check.stored == 0) {
        check.state = PageState::NoChecksum;
    } else if (check.stored != check.computed) {
        check.state = PageState::ChecksumMismatch;
    }
    return check;
}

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
    const std::uint32_t first = TRY(first_block_number(path));
    const auto cannot_read = [&](::errors::CausePtr cause) {
        return cf::Error(cf::ErrorKind::CannotReadFile,
                         ::errors::Message::keyed("read_file_err", {{"path", ::errors::path_text(path)}}),
                         std::move(cause));
    };
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    std::optional<sys::Fd> fd;
    if (!file.backup_root.empty()) {
        auto opened = writable ? fs_utils::open_backup_file_to_write(file.backup_root, path, flags)
                               : fs_utils::open_backup_file(file.backup_root, path, flags);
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
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return PageFile(path, std::move(*fd), first);
}

namespace {

// The spare chunk buffers of this thread; a few, as a thread has one file open at a time
// or very few.
constexpr std::size_t k_spare_buffers = 4;
thread_local std::vector<std::unique_ptr<std::byte[]>> t_spare_buffers;

}  // namespace

ChunkBuffer::~ChunkBuffer() {
    if (data_ && t_spare_buffers.size() < k_spare_buffers) {
        t_spare_buffers.push_back(std::move(data_));
    }
}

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
    chunk_index_ += static_cast<std::uint32_t>(chunk_size_ / pg::PAGE_SIZE);
    offset_ += chunk_size_;
    chunk_size_ = 0;
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto n = sys::pread(fd_.get(), buffer.subspan(got), offset_ + got, path_);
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
    chunk_size_ = got - got % pg::PAGE_SIZE;
    if (got % pg::PAGE_SIZE != 0 && got < buffer.size()) {
        // The whole pages of this chunk are handed out first; the torn tail comes next.
        if (chunk_size_ == 0) {
            return std::unexpected(cf::Error(cf::ErrorKind::ShortChecksumBlock,
                                             ::errors::Message::keyed("short_checksum_block", {{"num", tolmen::num(got)}})));
        }
    }
    return buffer.first(chunk_size_);
}

std::expected<void, errors::IoError> PageFile::write_back() {
    return sys::pwrite_all(fd_.get(), std::span<const std::byte>(buffer_.get()).first(chunk_size_), offset_, path_);
}

std::expected<void, errors::IoError> PageFile::sync() { return sys::fsync(fd_.get(), path_); }

}  // namespace dorvane::subcommands::validate::validate_utils
