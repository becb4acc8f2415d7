/*
 * Keeps page signatures in memory by file path and block number, and turns that map into the
 * binary index file and back. Both save overloads create the file in their own way and then share
 * write_to, which appends records to a Writer that hands them on in chunks. Loading pulls the same
 * fields, in the same order, through a Reader and rebuilds the map with insert_file. The format
 * has no tags or version, so the writing and reading sides must change together. Insertion and
 * lookup both put paths into their comparable form first, which is what lets them meet.
 */
#include "files/archive_file/archive_info.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "errors/try.hpp"
#include "files/archive_file/entry_path.hpp"
#include "sys/at.hpp"
#include "sys/sys.hpp"

namespace dorvane::files::archive_file::archive_functions {

namespace fs = std::filesystem;
using errors::share;
using errors::TextError;

namespace {

// Serves both as the size at which Writer flushes and as the size of Reader's buffer.
constexpr std::size_t k_buffer = 64 * 1024;
// Block number 8, log position 4 + 4, checksum 2: the bytes write_to puts out for each page.
constexpr std::size_t k_block_record = 18;

// A text passes when errors::path_text gives it back unchanged.
bool valid_utf8(const std::string& text) { return errors::path_text(fs::path(text)) == text; }

// Shifting the value, not copying its memory, fixes the order whatever the host's: a 16-bit 0x0102
// goes out as 02 01.
template <class T>
void put_le(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
    }
}

// Starts at the highest byte, so 02 01 gives 0x01 and then 0x0102. The caller must have sizeof(T)
// bytes at p.
template <class T>
T get_le(const unsigned char* p) {
    std::uint64_t value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        value = (value << 8) | p[i];
    }
    return static_cast<T>(value);
}

// Writes through a bounded buffer.
class Writer {
public:
    Writer(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    std::string& buf() { return buf_; }
    // The size is tested after appending, so the buffer may run past k_buffer by what was added
    // last. Whatever stays below the limit needs a closing flush().
    [[nodiscard]] sys::Result<void> maybe_flush() { return buf_.size() >= k_buffer ? flush() : sys::Result<void>{}; }
    [[nodiscard]] sys::Result<void> flush() {
        TRY(sys::write_all(fd_, std::as_bytes(std::span(buf_)), path_));
        buf_.clear();
        return {};
    }

private:
    int fd_;
    fs::path path_;
    std::string buf_;
};

// Reads through a bounded buffer; running out of bytes is an error.
class Reader {
public:
    Reader(int fd, fs::path path) : fd_(fd), path_(std::move(path)), buf_(k_buffer) {}

    [[nodiscard]] std::expected<void, CausePtr> read_exact(unsigned char* out, std::size_t n) {
        while (n > 0) {
            // Refilled only once every byte is used up, so no unread byte is overwritten. A record
            // may straddle two reads: with 10 bytes left, an 18-byte record takes those 10,
            // refills, then takes 8.
            if (pos_ == len_) {
                auto got = sys::read(fd_, std::span(buf_), path_);
                if (!got) {
                    return std::unexpected(share(got.error()));
                }
                if (*got == 0) {
                    return std::unexpected(share(TextError("unexpected end of the page-signature index")));
                }
                pos_ = 0;
                len_ = *got;
            }
            const std::size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, reinterpret_cast<const unsigned char*>(buf_.data()) + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return {};
    }

    [[nodiscard]] std::expected<std::uint64_t, CausePtr> u64() {
        std::array<unsigned char, 8> b{};
        TRY(read_exact(b.data(), b.size()));
        return get_le<std::uint64_t>(b.data());
    }

    // A text of the announced length, grown only as its bytes actually arrive.
    [[nodiscard]] std::expected<std::string, CausePtr> text(std::uint64_t length) {
        std::string out;
        std::array<unsigned char, 4096> piece{};
        while (length > 0) {
            // The minimum is taken in 64 bits before narrowing, so a huge length cannot wrap. A
            // length of 10000 is read as 4096, 4096 and 1808.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
            TRY(read_exact(piece.data(), n));
            out.append(reinterpret_cast<const char*>(piece.data()), n);
            length -= n;
        }
        return out;
    }

private:
    int fd_;
    fs::path path_;
    std::vector<std::byte> buf_;
    // The unread bytes are those from pos_ up to len_; both starting at zero makes the first
    // read_exact fill the buffer.
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace

void ArchiveInfo::insert_page(std::string_view path, std::uint64_t block, PageSignature signature) {
    files_[entry_path::comparable(path)][block] = signature;
}

void ArchiveInfo::insert_file(std::string_view path, PagesInfo pages) {
    // An empty set of pages still makes an entry, so the file is counted and saved with zero
    // blocks.
    files_[entry_path::comparable(path)] = std::move(pages);
}

std::optional<PageSignature> ArchiveInfo::page_signature(const fs::path& path, std::uint64_t block) const {
    // Uses find, not [], so asking about an unknown path or block adds nothing to the index.
    const auto file = files_.find(entry_path::comparable(path.native()));
    if (file == files_.end()) {
        return std::nullopt;
    }
    const auto page = file->second.find(block);
    if (page == file->second.end()) {
        return std::nullopt;
    }
    return page->second;
}

std::expected<void, Error> ArchiveInfo::save(ArchiveInfo info, const fs::path& dir) {
    const fs::path file = dir / k_archive_info_name;
    // Made new: an entry planted at its name is refused, never followed or truncated.
    auto fd = TRY_MAP(sys::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640),
                      [&](IoError e) { return common_error(common_errors::create_file_error(file, std::move(e))); });
    return write_to(std::move(info), std::move(fd), file);
}

std::expected<void, Error> ArchiveInfo::save(ArchiveInfo info, fs_utils::TargetTree& dir) {
    // The joined path is for messages and the write calls; the file itself is created through
    // `dir`.
    const fs::path file = dir.root() / k_archive_info_name;
    auto fd = TRY_MAP(dir.create_file(k_archive_info_name, 0640),
                      [&](IoError e) { return common_error(common_errors::create_file_error(file, std::move(e))); });
    return write_to(std::move(info), std::move(fd), file);
}

// Takes over the descriptor and closes it. One file "base/1" with two pages makes 66 bytes: 8 for
// the file count, 8 + 6 for the path, 8 for the block count and 2 × 18 for the pages.
std::expected<void, Error> ArchiveInfo::write_to(ArchiveInfo info, sys::Fd fd, const fs::path& file) {
    const auto write_failed = [](IoError e) { return archive_info_write(share(std::move(e))); };

    Writer out(fd.get(), file);
    put_le<std::uint64_t>(out.buf(), info.files_.size());
    for (const auto& [path, pages] : info.files_) {
        // Checked before anything of this file is buffered; load applies the same test.
        if (!valid_utf8(path)) {
            return std::unexpected(archive_info_write(share(TextError("a path is not valid UTF-8: " + errors::path_text(path)))));
        }
        put_le<std::uint64_t>(out.buf(), path.size());
        out.buf() += path;
        put_le<std::uint64_t>(out.buf(), pages.size());
        for (const auto& [block, signature] : pages) {
            put_le<std::uint64_t>(out.buf(), block);
            put_le<std::uint32_t>(out.buf(), signature.lsn.file_id);
            put_le<std::uint32_t>(out.buf(), signature.lsn.byte_offset);
            put_le<std::uint16_t>(out.buf(), signature.checksum);
            // Tested after each page, so a file with very many pages does not pile up in memory;
            // the test after the loop covers files without pages.
            TRY_MAP(out.maybe_flush(), write_failed);
        }
        TRY_MAP(out.maybe_flush(), write_failed);
    }
    TRY_MAP(out.flush(), write_failed);
    // Closed explicitly so that a failure reported only at closing still fails the save.
    TRY_MAP(sys::close(std::move(fd), file), write_failed);
    return {};
}

std::expected<ArchiveInfo, Error> ArchiveInfo::load(const fs::path& dir) {
    const fs::path file = dir / k_archive_info_name;
    // Both opens report through this, so a failure of either, whatever its cause, becomes a
    // not-found error that carries the original one.
    const auto missing = [&](IoError e) { return common_error(common_errors::not_found(file, std::move(e))); };
    // Read beneath the backup's own directory, following no link that the owner of the
    // backups directory could have put at either name.
    const sys::Fd backup_dir = TRY_MAP(sys::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), missing);
    auto fd = TRY_MAP(sys::open_beneath(backup_dir.get(), k_archive_info_name, O_RDONLY | O_CLOEXEC, file), missing);
    Reader in(fd.get(), file);
    const auto read_failed = [](CausePtr cause) { return archive_info_read(std::move(cause)); };

    ArchiveInfo info;
    const std::uint64_t count = TRY_MAP(in.u64(), read_failed);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t length = TRY_MAP(in.u64(), read_failed);
        std::string path = TRY_MAP(in.text(length), read_failed);
        if (!valid_utf8(path)) {
            return std::unexpected(archive_info_read(share(TextError("a path in the index is not valid UTF-8"))));
        }
        const std::uint64_t blocks = TRY_MAP(in.u64(), read_failed);
        PagesInfo pages;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            // Offsets in the record: block at 0, log position at 8 and 12, checksum at 16,
            // matching the order in write_to.
            std::array<unsigned char, k_block_record> rec{};
            TRY_MAP(in.read_exact(rec.data(), rec.size()), read_failed);
            const PageSignature signature{
                nxdx::pure::page::Lsn::new_(get_le<std::uint32_t>(rec.data() + 8), get_le<std::uint32_t>(rec.data() + 12)),
                get_le<std::uint16_t>(rec.data() + 16)};
            // A block number that occurs twice keeps its last signature.
            pages[get_le<std::uint64_t>(rec.data())] = signature;
        }
        info.insert_file(path, std::move(pages));
    }
    return info;
}

}  // namespace dorvane::files::archive_file::archive_functions
