/*
 * Moves bytes in bounded steps between files, memory and other streams. The loops that read treat
 * a short read as normal and only 0 as the end. `FileSink` has two routes: straight to the
 * descriptor or, once `write_behind` was called, through `gather` into pieces that another thread
 * writes. A kept digest follows the bytes on either route, updated by the caller on the first and
 * by the writing thread on the second. `sync` and `close` have to push out the piece still being
 * filled.
 */
#include "files/archive_file/byte_stream.hpp"

#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "errors/try.hpp"

namespace dorvane::files::archive_file::byte_stream {

Result<std::uint64_t> ByteSource::skip(std::uint64_t n) {
    thread_local std::vector<std::byte> scratch(k_chunk_size);
    std::uint64_t done = 0;
    while (done < n) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, scratch.size()));
        const std::size_t got = TRY(read(std::span(scratch).first(want)));
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

// With 100 bytes asked and 30 left in the file, the loop stops at `placed` 30, the observer is
// shown those 30, bytes 30 to 99 become zeros and 30 is returned. A failing read returns before
// the observer is told or anything is padded.
Result<std::size_t> read_padded(const OpenFile& file, std::span<std::byte> into, std::uint64_t offset) {
    std::size_t placed = 0;
    while (placed < into.size()) {
        const std::size_t n = TRY(sys::pread(file.fd.get(), into.subspan(placed), offset + placed, file.path));
        if (n == 0) {
            break;
        }
        placed += n;
    }
    if (file.observer && placed > 0) {
        file.observer->read(file.fd.get(), offset, into.first(placed));
    }
    std::fill(into.begin() + static_cast<std::ptrdiff_t>(placed), into.end(), std::byte{0});
    return placed;
}

Result<bool> ByteSink::write_file_data(const FileData&) { return false; }

Result<void> ByteSink::write_gathered(std::span<const std::span<const std::byte>> pieces) {
    for (const auto piece : pieces) {
        TRY(write(piece));
    }
    return {};
}

SharedBytes SharedBytes::copy_of(std::span<const std::byte> data) {
    auto owner = std::make_shared<std::vector<std::byte>>(data.begin(), data.end());
    // The view points into the vector's heap storage, which stays put when `owner` is moved on the
    // next line.
    const std::span<const std::byte> view(*owner);
    return SharedBytes(std::move(owner), view);
}

Result<FileSource> FileSource::open(const Path& path) {
    auto fd = TRY(sys::open(path, O_RDONLY));
    return FileSource(std::move(fd), path);
}

Result<std::size_t> FileSource::read(std::span<std::byte> buf) {
    const std::size_t n = TRY(sys::read(fd_.get(), buf, path_));
    if (ahead_) {
        position_ += n;
        ahead_->reached(position_);
    }
    return n;
}

void FileSource::read_ahead() {
    if (ahead_) {
        return;
    }
    const auto status = sys::fstat(fd_.get(), path_);
    if (!status || !S_ISREG(status->st_mode)) {
        return;  // a hint only: without it the file is read all the same
    }
    ahead_ = std::make_unique<sys::ReadAhead>(fd_.get(), position_, static_cast<std::uint64_t>(status->st_size));
}

Result<FileSink> FileSink::create(const Path& path) {
    // Made new: an entry planted at its name is refused, never followed or truncated.
    auto fd = TRY(sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    return FileSink(std::move(fd), path);
}

// Not copyable, because the destructor frees the state: the sink and the write-behind observer
// share one digest, and the last holder to let go frees it.
struct FileSink::Digest {
    Digest() : state(XXH64_createState()) { XXH64_reset(state, 0); }
    ~Digest() { XXH64_freeState(state); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    XXH64_state_t* state;
};

// Written behind, the digest is kept by the writing thread as each piece is written.
Result<void> FileSink::write(std::span<const std::byte> data) {
    if (behind_) {
        return gather(data);
    }
    TRY(sys::write_all(fd_.get(), data, path_));
    writeback_.written(data.size());
    if (digest_) {
        XXH64_update(digest_->state, data.data(), data.size());
    }
    return {};
}

Result<void> FileSink::write_gathered(std::span<const std::span<const std::byte>> pieces) {
    if (behind_) {
        for (const auto piece : pieces) {
            TRY(gather(piece));
        }
        return {};
    }
    TRY(sys::writev_all(fd_.get(), pieces, path_));
    for (const auto piece : pieces) {
        writeback_.written(piece.size());
        if (digest_) {
            XXH64_update(digest_->state, piece.data(), piece.size());
        }
    }
    return {};
}

void FileSink::keep_digest() {
    digest_ = std::make_shared<Digest>();
    observe_digest();
}

// Called by both `keep_digest` and `write_behind`, so the second of them makes the connection,
// whichever order they come in. The lambda holds its own share of the digest rather than a pointer
// to the sink, which can be moved.
void FileSink::observe_digest() {
    if (behind_ && digest_) {
        behind_->observe([digest = digest_](std::span<const std::byte> piece) {
            XXH64_update(digest->state, piece.data(), piece.size());
        });
    }
}

std::optional<std::uint64_t> FileSink::digest() const {
    if (!digest_) {
        return std::nullopt;
    }
    return XXH64_digest(digest_->state);
}

void FileSink::write_behind(sys::WriteBehind::Direct direct) {
    if (!behind_) {
        behind_ = std::make_unique<sys::WriteBehind>(direct);
        // The observer is set before `begin`, so that it is in place for the first piece.
        observe_digest();
        behind_->begin(fd_.get(), path_);
    }
}

// With a 1000-byte piece already holding 900, 300 bytes of data fill it with 100, hand it over and
// put the other 200 in the next piece.
Result<void> FileSink::gather(std::span<const std::byte> data) {
    while (!data.empty()) {
        const std::span<std::byte> piece = behind_->buffer();
        const std::size_t n = std::min(data.size(), piece.size() - gathered_);
        std::memcpy(piece.data() + gathered_, data.data(), n);
        gathered_ += n;
        data = data.subspan(n);
        if (gathered_ == piece.size()) {
            // Zeroed first: a failing `submit` returns at once, and the count must not still
            // describe the piece given away.
            gathered_ = 0;
            TRY(behind_->submit(piece.size()));
        }
    }
    return {};
}

Result<void> FileSink::write_gathered_rest() {
    if (gathered_ > 0) {
        // The piece being filled, handed over short: the last of this round.
        TRY(behind_->submit(std::exchange(gathered_, 0)));
    }
    return behind_->end();
}

Result<void> FileSink::sync() {
    if (behind_) {
        // Every piece is written before the file is synced; later writes start a new
        // round of pieces.
        TRY(write_gathered_rest());
        behind_->begin(fd_.get(), path_);
    }
    return sys::fsync(fd_.get(), path_);
}

Result<void> FileSink::close() {
    if (behind_) {
        auto written = write_gathered_rest();
        // The writer is destroyed even when writing failed, and before the descriptor it writes to
        // is closed.
        behind_.reset();
        if (!written) {
            return std::unexpected(std::move(written).error());
        }
    }
    return sys::close(std::move(fd_), path_);
}

Result<std::size_t> SpanSource::read(std::span<std::byte> buf) {
    const std::size_t n = std::min(buf.size(), data_.size());
    // `memcpy` must not be given null pointers even for zero bytes, and an empty span may hold
    // one.
    if (n > 0) {
        std::memcpy(buf.data(), data_.data(), n);
    }
    data_ = data_.subspan(n);
    return n;
}

Result<void> StringSink::write(std::span<const std::byte> data) {
    data_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
}

Result<std::size_t> read_full(ByteSource& from, std::span<std::byte> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const std::size_t n = TRY(from.read(buf.subspan(got)));
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

// The buffer is never empty, so a read of 0 can only mean the end. On a failure the count so far
// is lost, though the sink may have taken those bytes.
Result<std::uint64_t> copy(ByteSource& from, ByteSink& to) {
    std::vector<std::byte> buf(k_chunk_size);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = TRY(from.read(buf));
        if (n == 0) {
            return total;
        }
        TRY(to.write(std::span(buf).first(n)));
        total += n;
    }
}

}  // namespace dorvane::files::archive_file::byte_stream
