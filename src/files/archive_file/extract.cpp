/*
 * Writes archive entries below a root directory, through a `TargetTree` that makes the files,
 * directories and links. `extract` branches on the entry's kind; a regular file goes to
 * `write_file`, which sends its data to `write_small` or `write_large` by the stated size and then
 * sets mode and time on the open descriptor. The buffer and the write-behind object are made on
 * first use and kept for later files, so one extractor handles one entry at a time. The hook, when
 * set, hears of entries other than directories, with a digest only for regular files.
 */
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

}  // namespace

Extractor::Extractor(std::unique_ptr<fs_utils::TargetTree> tree, WrittenFileHook written,
                     sys::WriteBehind::Direct direct)
    : tree_(std::move(tree)), written_(std::move(written)), direct_(direct) {}

// A link that does not clean to a usable path, such as one with ".." or one naming the root
// itself, is left out without an error. The rest are stored cleaned, so "/a/./b" is allowed as
// "a/b".
Result<Extractor> Extractor::open(const Path& root, const AllowedLinks& allowed_links, WrittenFileHook written,
                                  sys::WriteBehind::Direct direct) {
    std::set<Path> allowed;
    for (const auto& link : allowed_links) {
        if (auto clean = entry_path::clean(link.native()); clean && !clean->empty()) {
            allowed.insert(*clean);
        }
    }
    auto tree = TRY(fs_utils::TargetTree::open(root, std::move(allowed)));
    return Extractor(std::move(tree), std::move(written), direct);
}

Extractor Extractor::over(std::unique_ptr<fs_utils::TargetTree> tree, WrittenFileHook written,
                          sys::WriteBehind::Direct direct) {
    return Extractor(std::move(tree), std::move(written), direct);
}

const Path& Extractor::root() const { return tree_->root(); }

// The owner's full access is added at first, so that entries can be made inside: 0555 starts as
// 0755. The mode from `dir_mode` is set through the descriptor afterwards. Without an archived
// mode, the directory is asked for with 0777 and not changed again here.
Result<void> Extractor::make_directory(const Path& relative, const tar::Entry& entry) {
    const mode_t initial = entry.mode ? (*entry.mode & k_permission_bits) | S_IRWXU : 0777;
    TRY(tree_->directory(relative.parent_path(), 0777));
    const auto dir = TRY(tree_->directory(relative, initial));
    if (entry.mode) {
        TRY(sys::fchmod(dir.get(), tree_->dir_mode(*entry.mode & k_permission_bits), root() / relative));
    }
    return {};
}

Result<std::optional<std::uint64_t>> Extractor::write_file(const Path& relative, const tar::Entry& entry,
                                                           tar::TarReader& reader) {
    const Path shown = root() / relative;
    const mode_t initial = entry.mode ? (*entry.mode & k_permission_bits) : 0666;
    auto fd = TRY(tree_->create_file(relative, initial));
    std::unique_ptr<XXH64_state_t, HashStateDeleter> digest;
    if (written_) {
        digest.reset(XXH64_createState());
        XXH64_reset(digest.get(), 0);
    }
    // An entry without a stated size takes the small route, however long its data turns out to be.
    if (entry.size && *entry.size >= k_large_file) {
        TRY(write_large(fd.get(), shown, reader, digest.get()));
    } else {
        TRY(write_small(fd.get(), shown, reader, digest.get()));
    }
    if (entry.mode) {
        // Set again although a mode was given at creation: the umask can cut a creation mode, but
        // does not apply to `fchmod`.
        TRY(sys::fchmod(fd.get(), tree_->file_mode(*entry.mode & k_permission_bits), shown));
    }
    // Comes after the last write, which would move the time again. An archived time of 0 is stored
    // as 1.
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
        // `fill` comes back short only at the end of the data. 2.5 MiB is written as 1, 1 and 0.5
        // MiB and stops here; exactly 1 MiB needs one more `fill`, which returns 0.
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
        // Hashed before `submit`, since the piece then belongs to the writing thread.
        if (digest != nullptr) {
            XXH64_update(digest, piece.data(), filled);
        }
        TRY(behind_->submit(filled));
        if (filled < piece.size()) {
            break;
        }
    }
    // Disarmed before `end`, which finishes the pieces: dropping them is only for the early
    // returns above.
    abandon.behind = nullptr;
    return behind_->end();
}

Result<void> Extractor::extract(const tar::Entry& entry, const Path& relative, tar::TarReader& reader) {
    const Path shown = root() / relative;
    TRY(tree_->directory(relative.parent_path(), 0777));
    if (entry.is_directory()) {
        return make_directory(relative, entry);
    }
    if (entry.is_regular()) {
        const auto digest = TRY(write_file(relative, entry, reader));
        // The file is complete and closed by the time the hook hears of it.
        if (written_) {
            written_(relative, digest);
        }
        return {};
    }
    if (written_) {
        written_(relative, std::nullopt);  // whatever was written there before is gone
    }
    if (entry.is_symlink()) {
        return tree_->make_symlink(relative, entry.link_name);
    }
    if (entry.is_hard_link()) {
        // The link's target is taken as a place below the root, so "/a/b" means "a/b" there, and
        // one with ".." is refused.
        const auto source = entry_path::clean(entry.link_name);
        if (!source || source->empty()) {
            return std::unexpected(IoError::other(
                "refusing a hard link to \"" + entry.link_name + "\", which is not inside the target", shown));
        }
        return tree_->make_hard_link(relative, *source);
    }
    // Devices, FIFOs and unknown kinds have no place in a backup: nothing is made.
    return {};
}

}  // namespace dorvane::files::archive_file::extract
