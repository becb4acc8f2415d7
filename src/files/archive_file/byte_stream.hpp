// Byte streams: the joints between the stages of an archive pipeline.
//
// A writing pipeline is tar writer -> LZ4 encoder -> file, a reading one is
// file -> LZ4 decoder -> tar reader -> extractor. Each stage reads from or writes
// into the next through these two interfaces and holds at most one bounded buffer
// of its own, so no stage ever needs a whole file or a whole entry in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sys/read_ahead.hpp"
#include "sys/sys.hpp"
#include "sys/write_behind.hpp"

namespace dorvane::files::archive_file::byte_stream {

using Path = std::filesystem::path;
template <class T>
using Result = sys::Result<T>;

// The size of the pieces in which stages hand data on.
inline constexpr std::size_t k_chunk_size = 64 * 1024;

// What wants to see a file's bytes as they are read (each byte once, in pieces at any
// offsets, from any thread): the bytes the file held, never the zeros that pad it.
class ReadObserver {
public:
    virtual ~ReadObserver() = default;
    virtual void read(int fd, std::uint64_t offset, std::span<const std::byte> bytes) = 0;
};

// An open file that data is read from later, perhaps on another thread, by whoever
// holds it last.
struct OpenFile {
    sys::Fd fd;
    Path path;
    std::shared_ptr<ReadObserver> observer = nullptr;
};

// `length` bytes of an open file from `offset`, named rather than handed over, so that
// a sink can read them itself where it needs them. Bytes the file no longer holds when
// they are read count as zeros.
struct FileData {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Reads `into.size()` bytes of `file` from `offset` (positioned reads, so several
// threads may read one file); what the file no longer holds reads as zeros. Returns how
// many bytes the file held: fewer than asked when its end was met.
[[nodiscard]] Result<std::size_t> read_padded(const OpenFile& file, std::span<std::byte> into, std::uint64_t offset);

// Something bytes can be read from. `read` returns 0 only at the end of the data.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> buf) = 0;
    // Passes over up to `n` bytes; fewer only at the end of the data. A source that
    // can drop bytes without handing them out does so.
    [[nodiscard]] virtual Result<std::uint64_t> skip(std::uint64_t n);
    // The rest of the data as a stretch of an open file, when that is what it is; the
    // source itself is left as it is.
    [[nodiscard]] virtual std::optional<FileData> file_data() const { return std::nullopt; }
};

// Something bytes can be written to; a write takes all of the bytes or fails.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    [[nodiscard]] virtual Result<void> write(std::span<const std::byte> data) = 0;
    // Writes the pieces one after another; a sink that can take them in one go does.
    [[nodiscard]] virtual Result<void> write_gathered(std::span<const std::span<const std::byte>> pieces);
    // Takes `data` as if its bytes were written now, reading them itself later; a read
    // that fails then fails this write, a later one or the sink's end. False (and
    // nothing taken) when the sink does not, and the caller writes the bytes.
    [[nodiscard]] virtual Result<bool> write_file_data(const FileData& data);
};

// A view of bytes together with what keeps them alive, so that bytes can be handed
// from one thread to another without copying them.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(std::shared_ptr<const void> owner, std::span<const std::byte> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    // A copy of `data`, owned by the value.
    [[nodiscard]] static SharedBytes copy_of(std::span<const std::byte> data);

    [[nodiscard]] std::span<const std::byte> bytes() const { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    // `count` of the bytes from `offset` on, kept alive by the same owner.
    [[nodiscard]] SharedBytes sub(std::size_t offset, std::size_t count) const {
        return {owner_, bytes_.subspan(offset, count)};
    }

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::byte> bytes_;
};

// Reads a file through its descriptor.
class FileSource final : public ByteSource {
public:
    FileSource(sys::Fd fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    [[nodiscard]] static Result<FileSource> open(const Path& path);

    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buf) override;
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const Path& path() const { return path_; }

    // From now on the kernel is kept reading the file well ahead of this source
    // (sys::ReadAhead), so that a file read front to back comes off the disk at the
    // rate of several readers. For a large file read once, such as an archive; called
    // before the first read, with the file at its start.
    void read_ahead();

private:
    sys::Fd fd_;
    Path path_;
    std::uint64_t position_ = 0;  // counted only while reading ahead
    std::unique_ptr<sys::ReadAhead> ahead_;
};

// Writes a file through its descriptor; `sync` and `close` report what a
// destructor would have to swallow.
class FileSink final : public ByteSink {
public:
    FileSink(sys::Fd fd, Path path) : writeback_(fd.get()), fd_(std::move(fd)), path_(std::move(path)) {}
    // Creates the file new, 0640 less the umask: anything already at its name (a link,
    // another name of a file, a FIFO) fails with EEXIST, never followed or truncated.
    [[nodiscard]] static Result<FileSink> create(const Path& path);

    [[nodiscard]] Result<void> write(std::span<const std::byte> data) override;
    [[nodiscard]] Result<void> write_gathered(std::span<const std::span<const std::byte>> pieces) override;
    [[nodiscard]] Result<void> sync();
    [[nodiscard]] Result<void> close();
    [[nodiscard]] const Path& path() const { return path_; }

    // From now on the file's XXH64 digest (seed 0) is kept as it is written, so that
    // nobody has to read the file back for it; only for a file written from its start.
    void keep_digest();
    // The digest of everything written, when kept; written behind, complete once the
    // file is synced or closed.
    [[nodiscard]] std::optional<std::uint64_t> digest() const;
    // From now on what is written is gathered into large pieces that a thread of their
    // own writes (sys::WriteBehind, past the page cache where `direct` allows it), so
    // that the caller never waits for the disk but when all pieces are in flight;
    // `sync` writes the rest first. For a large file.
    void write_behind(sys::WriteBehind::Direct direct);

private:
    struct Digest;
    // Has the write-behind thread keep the digest, when both are there.
    void observe_digest();
    // Copies into the write-behind pieces, handing each full one over.
    [[nodiscard]] Result<void> gather(std::span<const std::byte> data);
    // Hands the piece being filled over and waits until every piece is written.
    [[nodiscard]] Result<void> write_gathered_rest();

    std::shared_ptr<Digest> digest_;
    // What is written goes to disk while the archive grows.
    sys::WritebackWindows writeback_;
    sys::Fd fd_;
    Path path_;
    // Declared after the descriptor: it stops writing before the descriptor closes.
    std::unique_ptr<sys::WriteBehind> behind_;
    std::size_t gathered_ = 0;  // bytes in the piece being filled
};

// Reads from bytes held by the caller; for small in-memory contents.
class SpanSource final : public ByteSource {
public:
    explicit SpanSource(std::span<const std::byte> data) : data_(data) {}
    explicit SpanSource(std::string_view text)
        : data_(reinterpret_cast<const std::byte*>(text.data()), text.size()) {}
    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buf) override;

private:
    std::span<const std::byte> data_;
};

// Collects what is written into a string; for tests and small contents.
class StringSink final : public ByteSink {
public:
    [[nodiscard]] Result<void> write(std::span<const std::byte> data) override;
    [[nodiscard]] const std::string& data() const { return data_; }

private:
    std::string data_;
};

// Copies a source into a sink until the source ends; returns the byte count.
[[nodiscard]] Result<std::uint64_t> copy(ByteSource& from, ByteSink& to);
// Reads until `buf` is full or the data ends; returns how many bytes were read.
[[nodiscard]] Result<std::size_t> read_full(ByteSource& from, std::span<std::byte> buf);

}  // namespace dorvane::files::archive_file::byte_stream
