/*
 * Maps WAL file names to the archive entries that store them, and reads those entries.
 * `stored_forms` tries the possible names in order of preference and opens each compressed
 * candidate to see which file it really holds; `find_stored` takes the first that is left.
 * `StoredContent` then gives the bytes of a plain copy or of an archive's first entry through one
 * `ByteSource`, and `read_stored` uses it to load a small file whole. Lookups go through the
 * descriptor of the WAL directory, with paths passed along for error messages.
 */
#include "files/wal_file/wal_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/wal_file/wal_name.hpp"
#include "fs_utils/target_tree.hpp"
#include "sys/at.hpp"

namespace dorvane::files::wal_file::wal_archive {

namespace {

namespace fs = std::filesystem;
namespace byte_stream = archive_file::byte_stream;
using errors::IoError;

}  // namespace

std::string archive_name(std::string_view name) { return std::string(name) + std::string(k_archive_suffix); }

std::optional<std::string> former_archive_name(std::string_view name) {
    std::string former = archive_file::archive_functions::archive_path({}, name).filename().string();
    // A segment has no extension to replace, so both namings agree and `stored_forms` does not
    // list the same archive twice.
    if (former == archive_name(name)) {
        return std::nullopt;
    }
    return former;
}

std::optional<std::string> wal_name_of_archive(std::string_view archive) {
    if (!archive.ends_with(k_archive_suffix)) {
        return std::nullopt;
    }
    const std::string_view stem = archive.substr(0, archive.size() - k_archive_suffix.size());
    // The current naming is tried first: "00000002.history.tar.lz4" leaves "00000002.history",
    // which is already a WAL file name.
    if (wal_name::read_wal_file_name(stem)) {
        return std::string(stem);
    }
    // The former names: a history file's archive was named after its timeline, a
    // backup history file's after its segment and offset.
    if (stem.size() == 8 && wal_name::is_upper_hex(stem)) {
        return std::string(stem) + ".history";
    }
    // The 33 characters are 24 hex digits of the segment, a dot and 8 hex digits of the offset.
    if (stem.size() == 33 && stem[24] == '.' && wal_name::is_upper_hex(stem.substr(0, 24)) && wal_name::is_upper_hex(stem.substr(25))) {
        return std::string(stem) + ".backup";
    }
    return std::nullopt;
}

sys::Result<sys::Fd> open_wal_dir(const fs::path& dir) {
    // An empty path stands for the current directory, which open would otherwise reject.
    return sys::open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

sys::Result<std::vector<StoredWal>> stored_forms(int dir_fd, const fs::path& dir, std::string_view name) {
    // The order of this list is the order of preference that `find_stored` relies on.
    std::vector<StoredWal> candidates{StoredWal{archive_name(name), true}};
    if (auto former = former_archive_name(name)) {
        candidates.push_back(StoredWal{std::move(*former), true});
    }
    candidates.push_back(StoredWal{std::string(name), false});

    std::vector<StoredWal> forms;
    for (StoredWal& candidate : candidates) {
        const auto status = TRY(sys::lstatat(dir_fd, candidate.stored_name, dir / candidate.stored_name));
        if (!status) {
            continue;
        }
        // Links and directories are not opened here but still count as forms, so the reader that
        // opens them reports the refusal instead of the file seeming absent.
        if (candidate.compressed && S_ISREG(status->st_mode)) {
            // The entry tells which file an archive holds; one that cannot be read is
            // taken for what its name says, and its reader reports the damage.
            auto content = StoredContent::open(dir_fd, dir, candidate);
            // When looking for "S", an "S.tar.lz4" whose entry is "S.partial" is dropped here; it
            // is found when "S.partial" is looked up.
            if (content && (*content)->name() != name) {
                continue;
            }
        }
        forms.push_back(std::move(candidate));
    }
    return forms;
}

sys::Result<std::optional<StoredWal>> find_stored(int dir_fd, const fs::path& dir, std::string_view name) {
    auto forms = TRY(stored_forms(dir_fd, dir, name));
    if (forms.empty()) {
        return std::nullopt;
    }
    return std::move(forms.front());
}

sys::Result<std::unique_ptr<StoredContent>> StoredContent::open(int dir_fd, const fs::path& dir,
                                                                const StoredWal& stored) {
    const fs::path shown = dir / stored.stored_name;
    // O_NONBLOCK keeps the open from waiting on a FIFO. The type is then checked on the open
    // descriptor, so it describes the very file that will be read.
    auto fd = TRY(sys::open_beneath(dir_fd, stored.stored_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, shown));
    const auto status = TRY(sys::fstat(fd.get(), shown));
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(fs_utils::not_a_regular_file(shown));
    }
    // The decoder, tar reader and entry data are built on one another inside this object. Keeping
    // it on the heap leaves their addresses unchanged when the pointer is returned.
    std::unique_ptr<StoredContent> content(new StoredContent(byte_stream::FileSource(std::move(fd), shown), shown));
    if (!stored.compressed) {
        // `regular_` keeps its default of true, which the check above has just established for a
        // plain copy.
        content->name_ = stored.stored_name;
        content->size_ = static_cast<std::uint64_t>(status.st_size);
        return content;
    }
    content->decoder_.emplace(TRY(archive_file::lz4_stream::Lz4FrameDecoder::create(content->file_)));
    content->reader_.emplace(*content->decoder_);
    // Reading the first entry's header here makes the name, type and size known before any data is
    // read.
    auto entry = TRY(content->reader_->next());
    if (!entry) {
        return std::unexpected(IoError::other("the archive holds no file", shown));
    }
    content->name_ = entry->path;
    content->regular_ = entry->is_regular();
    content->size_ = entry->size;
    content->entry_.emplace(*content->reader_);
    return content;
}

byte_stream::ByteSource& StoredContent::data() {
    if (entry_) {
        return *entry_;
    }
    return file_;
}

sys::Result<bool> StoredContent::ends_after() {
    if (!reader_) {
        return true;
    }
    // Asking for a second entry moves the reader past the first, so the bytes from `data()` must
    // have been read by then.
    auto after = TRY(reader_->next());
    return !after.has_value();
}

sys::Result<std::string> read_stored(int dir_fd, const fs::path& dir, const StoredWal& stored, std::size_t limit) {
    const fs::path shown = dir / stored.stored_name;
    auto content = TRY(StoredContent::open(dir_fd, dir, stored));
    // A size that is not known counts as 0 and passes; the bounded read below still enforces the
    // limit.
    if (!content->is_regular() || content->size().value_or(0) > limit) {
        return std::unexpected(IoError::other("not a timeline history file", shown));
    }
    // The extra byte tells a file of exactly `limit` bytes from a longer one: with a limit of 4, a
    // 4-byte file gives 4, while a 6-byte file gives 5 and is refused.
    std::string text(limit + 1, '\0');
    const std::size_t got = TRY(byte_stream::read_full(content->data(), std::as_writable_bytes(std::span(text))));
    if (got > limit) {
        return std::unexpected(IoError::other("not a timeline history file", shown));
    }
    text.resize(got);
    return text;
}

}  // namespace dorvane::files::wal_file::wal_archive
