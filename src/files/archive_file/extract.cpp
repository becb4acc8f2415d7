#include "files/archive_file/extract.hpp"

#include <xxhash.h>

#include <cerrno>
#include <memory>

#include "errors/try.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/entry_path.hpp"
#include "sys/at.hpp"

namespace dorvane::files::archive_file::extract {

using errors::IoError;

namespace {

constexpr mode_t k_permission_bits = 07777 & ~(S_ISUID | S_ISGID | S_ISVTX);
// A file's data is gathered into pieces this large before it is written.
constexpr std::size_t k_write_size = std::size_t{1} << 20;
// A file at least this large is written by the write-behind thread; a smaller one
// costs less written here than handed over.
constexpr std::uint64_t k_large_file = sys::WriteBehind::k_piece;

struct HashStateDeleter {
    void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
};

// Reads the current entry's data into `buf` until it is full or the data ends: the
// pieces arrive as the sender cut them, and a large one is written at a time.
Result<std::size_t> fill(tar::TarReader& reader, std::span<std::byte> buf) {
    tar::EntryData data(reader);
    return byte_stream::read_full(data, buf);
}

IoError refused_link(const Path& shown) {
    return IoError::other("refusing to write through the symbolic link \"" + errors::path_text(shown) + "\"", shown);
}

}  // namespace

Extractor::Extractor(Path root, sys::Fd fd, AllowedLinks allowed, WrittenFileHook written, sys::WriteBehind::Direct direct)
    : root_(std::move(root)),
      root_fd_(std::move(fd)),
      allowed_(std::move(allowed)),
      written_(std::move(written)),
      direct_(direct) {}

Result<Extractor> Extractor::open(const Path& root, const AllowedLinks& allowed_links, WrittenFileHook written,
                                  sys::WriteBehind::Direct direct) {
    auto fd = TRY(sys::open(root, O_RDONLY | O_DIRECTORY));
    AllowedLinks allowed;
    for (const auto& link : allowed_links) {
        if (auto clean = entry_path::clean(link.native()); clean && !clean->empty()) {
            allowed.insert(*clean);
        }
    }
    return Extractor(root, std::move(fd), std::move(allowed), std::move(written), direct);
}

bool Extractor::may_follow(const Path& relative) const {
    return allowed_.contains(relative) && !created_links_.contains(relative);
}

Result<sys::Fd> Extractor::descend(const Path& relative_dir, bool create) {
    auto cur = TRY(sys::openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY));
    Path so_far;
    for (const auto& part : relative_dir) {
        so_far /= part;
        const Path shown = root_ / so_far;
        auto next = sys::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!next && next.error().code() == ENOENT && create) {
            auto made = sys::mkdirat(cur.get(), part, 0777, shown);
            if (!made && made.error().code() != EEXIST) {
                return std::unexpected(made.error());
            }
            next = sys::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        }
        if (!next && (next.error().code() == ELOOP || next.error().code() == ENOTDIR)) {
            const auto st = TRY(sys::lstatat(cur.get(), part, shown));
            if (st && S_ISLNK(st->st_mode)) {
                if (!may_follow(so_far)) {
                    return std::unexpected(refused_link(shown));
                }
                next = sys::openat(cur.get(), part, O_RDONLY | O_DIRECTORY);
            }
        }
        if (!next) {
            return std::unexpected(IoError(next.error().code(), shown));
        }
        cur = std::move(*next);
    }
    return cur;
}

Result<void> Extractor::clear_place(int dir_fd, const Path& name, const Path& relative) {
    const Path shown = root_ / relative;
    const auto st = TRY(sys::lstatat(dir_fd, name, shown));
    if (!st) {
        return {};
    }
    if (S_ISDIR(st->st_mode)) {
        return std::unexpected(IoError(EISDIR, shown));
    }
    TRY(sys::unlinkat(dir_fd, name, false, shown));
    created_links_.erase(relative);
    return {};
}

Result<void> Extractor::make_directory(int dir_fd, const Path& name, const Path& relative, const tar::Entry& entry) {
    const Path shown = root_ / relative;
    const auto st = TRY(sys::lstatat(dir_fd, name, shown));
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    if (st && S_ISLNK(st->st_mode) && may_follow(relative)) {
        flags &= ~O_NOFOLLOW;
    } else if (!st || !S_ISDIR(st->st_mode)) {
        if (st) {
            TRY(sys::unlinkat(dir_fd, name, false, shown));
            created_links_.erase(relative);
        }
        const mode_t initial = entry.mode ? (*entry.mode & k_permission_bits) | S_IRWXU : 0777;
        TRY(sys::mkdirat(dir_fd, name, initial, shown));
    }
    auto fd = TRY(sys::openat(dir_fd, name, flags));
    if (entry.mode) {
        TRY(sys::fchmod(fd.get(), *entry.mode & k_permission_bits, shown));
    }
    return {};
}

Result<std::optional<std::uint64_t>> Extractor::write_file(int dir_fd, const Path& name, const Path& relative,
                                                           const tar::Entry& entry, tar::TarReader& reader) {
    const Path shown = root_ / relative;
    TRY(clear_place(dir_fd, name, relative));
    const mode_t initial = entry.mode ? (*entry.mode & k_permission_bits) : 0666;
    auto fd = TRY(sys::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, initial));
    std::unique_ptr<XXH64_state_t, HashStateDeleter> digest;
    if (written_) {
        digest.reset(XXH64_createState());
        XXH64_reset(digest.get(), 0);
    }
    if (entry.size && *entry.size >= k_large_file) {
        TRY(write_large(fd.get(), shown, reader, digest.get()));
    } else {
        TRY(write_small(fd.get(), shown, reader, digest.get()));
    }
    if (entry.mode) {
        TRY(sys::fchmod(fd.get(), *entry.mode & k_permission_bits, shown));
    }
    TRY(sys::futimens(fd.get(), entry.mtime == 0 ? 1 : entry.mtime, shown));
    TRY(sys::close(std::move(fd), shown));
    if (!digest) {
        return std::nullopt;
    }
    return XXH64_digest(digest.get());
}

Result<void> Extractor::write_small(int fd, const Path& shown, tar::TarReader& reader, XXH64_state_t* digest) {
    if (buf_.empty()) {
        buf_.resize(k_write_size);
    }
    sys::WritebackWindows writeback(fd);
    for (;;) {
        const std::size_t filled = TRY(fill(reader, buf_));
        if (filled == 0) {
            break;
        }
        TRY(sys::write_all(fd, std::span(buf_).first(filled), shown));
        if (digest != nullptr) {
            XXH64_update(digest, buf_.data(), filled);
        }
        writeback.written(filled);
        if (filled < buf_.size()) {
            break;
        }
    }
    writeback.finish();
    return {};
}

Result<void> Extractor::write_large(int fd, const Path& shown, tar::TarReader& reader, XXH64_state_t* digest) {
    if (!behind_) {
        behind_ = std::make_unique<sys::WriteBehind>(direct_);
    }
    behind_->begin(fd, shown);
    // On a failure the pieces not yet written are dropped before the file is closed.
    struct Abandon {
        sys::WriteBehind* behind;
        ~Abandon() {
            if (behind != nullptr) {
                behind->abandon();
            }
        }
    } abandon{behind_.get()};
    for (;;) {
        const std::span<std::byte> piece = behind_->buffer();
        const std::size_t filled = TRY(fill(reader, piece));
        if (filled == 0) {
            break;
        }
        if (digest != nullptr) {
            XXH64_update(digest, piece.data(), filled);
        }
        TRY(behind_->submit(filled));
        if (filled < piece.size()) {
            break;
        }
    }
    abandon.behind = nullptr;
    return behind_->end();
}

Result<void> Extractor::make_hard_link(int dir_fd, const Path& name, const Path& relative, const tar::Entry& entry) {
    const Path shown = root_ / relative;
    const auto source = entry_path::clean(entry.link_name);
    if (!source || source->empty()) {
        return std::unexpected(IoError::other(
            "refusing a hard link to \"" + entry.link_name + "\", which is not inside the target", shown));
    }
    auto source_dir = TRY(descend(source->parent_path(), false));
    TRY(clear_place(dir_fd, name, relative));
    return sys::linkat(source_dir.get(), source->filename(), dir_fd, name, shown);
}

Result<void> Extractor::extract(const tar::Entry& entry, const Path& relative, tar::TarReader& reader) {
    auto dir = TRY(descend(relative.parent_path(), true));
    const Path name = relative.filename();
    const Path shown = root_ / relative;
    if (entry.is_directory()) {
        return make_directory(dir.get(), name, relative, entry);
    }
    if (entry.is_regular()) {
        const auto digest = TRY(write_file(dir.get(), name, relative, entry, reader));
        if (written_) {
            written_(relative, digest);
        }
        return {};
    }
    if (written_) {
        written_(relative, std::nullopt);  // whatever was written there before is gone
    }
    if (entry.is_symlink()) {
        TRY(clear_place(dir.get(), name, relative));
        TRY(sys::symlinkat(entry.link_name, dir.get(), name, shown));
        created_links_.insert(relative);
        return {};
    }
    if (entry.is_hard_link()) {
        return make_hard_link(dir.get(), name, relative, entry);
    }
    // Devices, FIFOs and unknown kinds have no place in a backup: nothing is made.
    return {};
}

}  // namespace dorvane::files::archive_file::extract
