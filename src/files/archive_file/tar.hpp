// Tar streams with GNU headers: a writer and a reader over the byte-stream stages.
//
// The writer emits 512-byte GNU headers (a long name or long link target goes into a
// GNU long-name entry before the header) followed by the entry's data padded to a
// block, and two zero blocks at the end. The reader accepts GNU, ustar, pax and old
// headers, hides the long-name and pax records behind the entries they describe, and
// hands out entry data in pieces. A header that fails its checksum, or data that
// ends inside a header or an entry, is a read error; the end of the data at a block
// boundary, or the first all-zero header, ends the archive. At the end the reader
// reads its source to the end, so that a damaged tail is still reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/archive_file/byte_stream.hpp"

namespace dorvane::files::archive_file::tar {

using byte_stream::ByteSink;
using byte_stream::ByteSource;
using byte_stream::Result;

inline constexpr std::size_t k_block = 512;

enum class EntryType : char {
    Regular = '0',
    HardLink = '1',
    Symlink = '2',
    CharDevice = '3',
    BlockDevice = '4',
    Directory = '5',
    Fifo = '6',
};

// What the writer puts into a header. Names are raw bytes, components joined by "/".
struct Header {
    std::string path;
    EntryType type = EntryType::Regular;
    std::uint32_t mode = 0;  // written whole, file-type bits included when given
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
    std::string link_name;
};

class TarWriter {
public:
    // The sink must outlive the writer.
    explicit TarWriter(ByteSink& out);

    // Appends a header and exactly `header.size` bytes read from `data`, padded to a
    // block. Data that ends early is an error.
    [[nodiscard]] Result<void> append(const Header& header, ByteSource& data);
    // Appends an entry without data (directories, links).
    [[nodiscard]] Result<void> append_empty(const Header& header);
    // An entry whose data arrives in pieces: the header now, then exactly
    // `header.size` bytes through `write_data`, then `end_entry`, which pads it. More
    // data than the header says, or less at `end_entry`, is an error.
    [[nodiscard]] Result<void> begin_entry(const Header& header);
    [[nodiscard]] Result<void> write_data(std::span<const std::byte> data);
    [[nodiscard]] Result<void> end_entry();
    // Data still owed to the entry begun last.
    [[nodiscard]] std::uint64_t entry_remaining() const { return entry_remaining_; }
    // Writes the end-of-archive marker. Nothing may be appended afterwards.
    [[nodiscard]] Result<void> finish();

private:
    [[nodiscard]] Result<void> write_header(const Header& header);
    [[nodiscard]] Result<void> write_long(char type, const std::string& value);
    [[nodiscard]] Result<void> pad(std::uint64_t size);

    ByteSink* out_;
    std::vector<std::byte> buf_;
    bool finished_ = false;
    bool in_entry_ = false;
    std::uint64_t entry_size_ = 0;
    std::uint64_t entry_remaining_ = 0;
};

// One entry as the reader found it. Fields that a header carries in an unreadable
// form are left empty, so that the caller decides what that means.
struct Entry {
    std::string path;  // as archived: the long name or pax path when there is one
    char type = '0';   // the type flag, '0' for a regular file ('\0' and '7' included)
    std::string link_name;
    std::optional<std::uint32_t> mode;
    std::optional<std::uint64_t> size;
    std::int64_t mtime = 0;

    [[nodiscard]] bool is_regular() const { return type == '0'; }
    [[nodiscard]] bool is_directory() const { return type == '5'; }
    [[nodiscard]] bool is_symlink() const { return type == '2'; }
    [[nodiscard]] bool is_hard_link() const { return type == '1'; }
};

class TarReader {
public:
    // The source must outlive the reader.
    explicit TarReader(ByteSource& in);

    // The next entry, or none at the end of the archive. Data of the previous entry
    // that was not read is skipped. An entry whose size cannot be read ends the
    // reading: the next call fails.
    [[nodiscard]] Result<std::optional<Entry>> next();
    // Reads the current entry's data; 0 at its end. Data cut short is an error.
    [[nodiscard]] Result<std::size_t> read_data(std::span<std::byte> buf);

private:
    [[nodiscard]] Result<bool> read_block(std::span<std::byte, k_block> block, bool at_header);
    [[nodiscard]] Result<void> skip_rest();
    [[nodiscard]] Result<void> drain();
    [[nodiscard]] Result<std::string> read_small_data(std::uint64_t size);

    ByteSource* in_;
    std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
    std::uint64_t padding_ = 0;    // padding after them
    bool stuck_ = false;           // the previous entry's size was unreadable
    bool ended_ = false;
};

// The data of the current entry of a reader as a byte source.
class EntryData final : public ByteSource {
public:
    explicit EntryData(TarReader& reader) : reader_(&reader) {}
    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buf) override { return reader_->read_data(buf); }

private:
    TarReader* reader_;
};

}  // namespace dorvane::files::archive_file::tar
