/*
 * Writes and reads tar archives one 512-byte header block at a time, with each entry's data
 * streamed behind its header and padded to a full block. The writer produces GNU-style headers and
 * takes an entry either whole from a source or in pieces between a begin and an end call; its
 * finish adds the end marker. The reader folds long-name and pax records into the entry that
 * follows them. It tracks how much data and padding of the current entry is unread, so a caller
 * may leave data behind and still move on to the next entry.
 */
#include "files/archive_file/tar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "errors/try.hpp"

namespace dorvane::files::archive_file::tar {

using byte_stream::k_chunk_size;
using errors::IoError;

namespace {

// Offsets and widths of the header fields.
constexpr std::size_t k_name = 0, k_name_len = 100;
constexpr std::size_t k_mode = 100, k_uid = 108, k_gid = 116, k_id_len = 8;
constexpr std::size_t k_size = 124, k_mtime = 136, k_num_len = 12;
constexpr std::size_t k_chksum = 148, k_chksum_len = 8;
constexpr std::size_t k_type = 156;
constexpr std::size_t k_link = 157;
constexpr std::size_t k_magic = 257;
constexpr std::size_t k_devmajor = 329, k_devminor = 337;
constexpr std::size_t k_prefix = 345, k_prefix_len = 155;

// Extended records (long names, pax headers) are names and a few numbers; anything
// bigger is not an archive this program can mean.
constexpr std::uint64_t k_max_extended = 1024 * 1024;

using Block = std::array<std::byte, k_block>;

// The outer remainder turns a full block into none: 700 bytes need 324 more, while 1024 need 0
// rather than 512.
std::uint64_t padding_of(std::uint64_t size) { return (k_block - size % k_block) % k_block; }

// Text that fills the width gets no terminating NUL, and longer text is cut. Shorter text relies
// on the block having been zeroed beforehand.
void put_text(Block& block, std::size_t offset, std::size_t width, std::string_view text) {
    std::memcpy(block.data() + offset, text.data(), std::min(width, text.size()));
}

// Octal with a terminating NUL when it fits, GNU base-256 otherwise.
void put_number(Block& block, std::size_t offset, std::size_t width, std::uint64_t value) {
    const std::size_t digits = width - 1;
    // Each octal digit holds 3 bits: an 8-byte field has 7 digits and takes values below 2097152,
    // a 12-byte one has 11 and takes values below 8 GiB. The first test keeps the shift below 64
    // bits, where it would be undefined.
    if (digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3))) {
        for (std::size_t i = digits; i-- > 0;) {
            block[offset + i] = static_cast<std::byte>('0' + (value & 7));
            value >>= 3;
        }
        block[offset + digits] = std::byte{0};
        return;
    }
    block[offset] = std::byte{0x80};
    // Fills from the last byte backwards, so the number is big-endian; byte 0 stays the marker
    // that `get_number` looks for.
    for (std::size_t i = width; i-- > 1;) {
        block[offset + i] = static_cast<std::byte>(value & 0xFF);
        value >>= 8;
    }
}

// Sums the block with its checksum field counted as spaces, so the result is the same before the
// field is filled in and after. Both sums are returned because some old tar programs added the
// bytes as signed values; they differ once a byte is 0x80 or more.
std::pair<std::uint64_t, std::int64_t> checksums(const Block& block) {
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < k_block; ++i) {
        const bool in_field = i >= k_chksum && i < k_chksum + k_chksum_len;
        const auto b = in_field ? std::byte{' '} : block[i];
        unsigned_sum += static_cast<unsigned char>(b);
        signed_sum += static_cast<signed char>(b);
    }
    return {unsigned_sum, signed_sum};
}

// The length is bounded by the width, as a full field has no NUL. The view points into `block` and
// must not outlive it.
std::string_view field_text(const Block& block, std::size_t offset, std::size_t width) {
    const char* begin = reinterpret_cast<const char*>(block.data()) + offset;
    return std::string_view(begin, strnlen(begin, width));
}

// A numeric field: octal text, or GNU base-256 when the top bit of the first byte is set.
std::optional<std::uint64_t> get_number(const Block& block, std::size_t offset, std::size_t width) {
    const auto first = static_cast<unsigned char>(block[offset]);
    if ((first & 0x80) != 0) {
        if (first != 0x80) {
            return std::nullopt;  // negative
        }
        std::uint64_t value = 0;
        for (std::size_t i = 1; i < width; ++i) {
            // Checked before the shift, which would push a set top byte out of the 64 bits. A
            // 12-byte field has 11 bytes of number, so its leading ones must be zero.
            if ((value >> 56) != 0) {
                return std::nullopt;
            }
            value = (value << 8) | static_cast<unsigned char>(block[offset + i]);
        }
        return value;
    }
    std::size_t i = 0;
    while (i < width && static_cast<char>(block[offset + i]) == ' ') {
        ++i;
    }
    std::uint64_t value = 0;
    bool any = false;
    for (; i < width; ++i) {
        const char c = static_cast<char>(block[offset + i]);
        if (c == '\0' || c == ' ') {
            break;
        }
        // A value with any of its top three bits set has no room for another octal digit.
        if (c < '0' || c > '7' || (value >> 61) != 0) {
            return std::nullopt;
        }
        value = (value << 3) | static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    // A blank field is unreadable, which is not the same as zero: the caller decides what a
    // missing number means.
    if (!any) {
        return std::nullopt;
    }
    return value;
}

bool all_zero(const Block& block) {
    return std::all_of(block.begin(), block.end(), [](std::byte b) { return b == std::byte{0}; });
}

IoError damaged(std::string text) { return IoError::other(std::move(text)); }

// Values gathered from the pax records ahead of one entry; an unset one leaves the choice to the
// other headers. A key that occurs again replaces the earlier value.
struct PaxValues {
    std::optional<std::string> path;
    std::optional<std::string> link_path;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
};

// Reads the digits at the start of the text. No digit there, a minus sign included, or a value
// over 64 bits gives nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

// Records "<length> <key>=<value>\n". Extended attributes and other keys are ignored.
Result<void> parse_pax(std::string_view data, PaxValues& out) {
    while (!data.empty()) {
        const auto space = data.find(' ');
        const auto length = space == std::string_view::npos ? std::nullopt : decimal(data.substr(0, space));
        // The length counts the whole record, its own digits and the newline included: "12
        // path=a/b\n" is 12 bytes. Requiring more than `space + 1` keeps the subtraction below
        // from wrapping, and the bound on `data.size()` must hold before the last byte is looked
        // at. Without a space the length is empty and the other tests are not reached.
        if (!length || *length <= space + 1 || *length > data.size() || data[*length - 1] != '\n') {
            return std::unexpected(damaged("damaged pax extended header"));
        }
        // Leaves out the digits, the space and the newline: for the 12-byte record above, 8 bytes
        // from position 3, "path=a/b".
        const std::string_view record = data.substr(space + 1, *length - space - 2);
        data.remove_prefix(*length);
        const auto eq = record.find('=');
        if (eq == std::string_view::npos) {
            return std::unexpected(damaged("damaged pax extended header"));
        }
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        if (key == "path") {
            out.path = std::string(value);
        } else if (key == "linkpath") {
            out.link_path = std::string(value);
        } else if (key == "size") {
            out.size = decimal(value);
            if (!out.size) {
                return std::unexpected(damaged("damaged pax size record"));
            }
        } else if (key == "mtime") {
            // Fractions of a second are dropped: "1700000000.25" gives 1700000000. A time before
            // 1970 or an unreadable one becomes 0.
            const auto whole = decimal(value.substr(0, value.find('.')));
            out.mtime = whole ? static_cast<std::int64_t>(*whole) : 0;
        } else if (key.starts_with("GNU.sparse.")) {
            // The stored data of a sparse file is not its plain content, so going on would give a
            // wrong file.
            return std::unexpected(damaged("sparse tar entries are not supported"));
        }
    }
    return {};
}

}  // namespace

TarWriter::TarWriter(ByteSink& out) : out_(&out) {}

// Puts a name too long for its field into an entry of its own, ahead of the entry it belongs to.
// It calls `write_header` again, but with a short path and no link name, so the recursion ends
// there. A 150-byte name is stored as 151 bytes with its NUL, then 361 bytes of padding.
Result<void> TarWriter::write_long(char type, const std::string& value) {
    Header long_header;
    long_header.path = "././@LongLink";
    long_header.type = static_cast<EntryType>(type);
    long_header.size = value.size() + 1;
    TRY(write_header(long_header));
    std::string data = value;
    data.push_back('\0');
    TRY(out_->write(std::as_bytes(std::span(data))));
    return pad(data.size());
}

Result<void> TarWriter::write_header(const Header& h) {
    if (finished_) {
        return std::unexpected(IoError::other("append after the end of the tar archive"));
    }
    // The long records must come before the block, as a reader applies them to the next ordinary
    // header. Exactly 100 bytes still fit, without a NUL; for longer names the block carries just
    // the first 100 bytes.
    if (h.path.size() > k_name_len) {
        TRY(write_long('L', h.path));
    }
    if (h.link_name.size() > k_name_len) {
        TRY(write_long('K', h.link_name));
    }
    Block block{};
    put_text(block, k_name, k_name_len, h.path);
    put_number(block, k_mode, k_id_len, h.mode);
    put_number(block, k_uid, k_id_len, h.uid);
    put_number(block, k_gid, k_id_len, h.gid);
    put_number(block, k_size, k_num_len, h.size);
    // Times before 1970 are stored as 0: a negative value cast to unsigned would become a huge
    // one.
    put_number(block, k_mtime, k_num_len, static_cast<std::uint64_t>(std::max<std::int64_t>(h.mtime, 0)));
    block[k_type] = static_cast<std::byte>(h.type);
    put_text(block, k_link, k_name_len, h.link_name);
    // The length is given because the literal holds a NUL that belongs to the field. This is the
    // GNU form, which `TarReader::next` tells apart from the POSIX one when it decides about the
    // prefix field.
    put_text(block, k_magic, 8, std::string_view("ustar  \0", 8));
    put_number(block, k_devmajor, k_id_len, 0);
    put_number(block, k_devminor, k_id_len, 0);
    // Has to follow every other field, since the sum covers them all.
    const auto [sum, signed_sum] = checksums(block);
    (void)signed_sum;
    // Six digits are enough: 512 bytes of 255 add up to 130560, below 262144.
    put_number(block, k_chksum, 7, sum);  // six digits and a NUL
    block[k_chksum + 7] = std::byte{' '};
    return out_->write(block);
}

Result<void> TarWriter::pad(std::uint64_t size) {
    static constexpr Block zeros{};
    const std::uint64_t n = padding_of(size);
    if (n == 0) {
        return {};
    }
    return out_->write(std::span(zeros).first(n));
}

// Writes a whole entry: header, exactly `header.size` bytes of data, padding. A source holding
// more is read no further than that; one holding less is an error, reported when the header is
// already written.
Result<void> TarWriter::append(const Header& header, ByteSource& data) {
    TRY(write_header(header));
    // A file's data the sink reads itself, where it can.
    if (auto file = data.file_data(); file && file->length == header.size) {
        // A false answer falls through to the loop below, which copies the full size, so it has to
        // mean that nothing was written yet.
        if (TRY(out_->write_file_data(*file))) {
            return pad(header.size);
        }
    }
    // Allocated at the first copy and kept for later entries.
    if (buf_.empty()) {
        buf_.resize(k_chunk_size);
    }
    std::uint64_t left = header.size;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
        const std::size_t n = TRY(data.read(std::span(buf_).first(want)));
        if (n == 0) {
            return std::unexpected(IoError::other("the data ended before the size written in its tar header"));
        }
        TRY(out_->write(std::span(buf_).first(n)));
        left -= n;
    }
    return pad(header.size);
}

// Forces the size to 0, so that a size left in the header does not make a reader take the next
// header for data.
Result<void> TarWriter::append_empty(const Header& header) {
    Header h = header;
    h.size = 0;
    return write_header(h);
}

Result<void> TarWriter::begin_entry(const Header& header) {
    if (in_entry_) {
        return std::unexpected(IoError::other("a tar entry was begun before the previous one ended"));
    }
    TRY(write_header(header));
    // Set after the header is out, so a failed header leaves no entry open.
    in_entry_ = true;
    entry_size_ = header.size;
    entry_remaining_ = header.size;
    return {};
}

Result<void> TarWriter::write_data(std::span<const std::byte> data) {
    // Tested before writing, so a piece that is too large puts nothing into the archive.
    if (!in_entry_ || data.size() > entry_remaining_) {
        return std::unexpected(IoError::other("more data than the size written in its tar header"));
    }
    TRY(out_->write(data));
    entry_remaining_ -= data.size();
    return {};
}

Result<void> TarWriter::end_entry() {
    if (!in_entry_ || entry_remaining_ != 0) {
        return std::unexpected(IoError::other("the data ended before the size written in its tar header"));
    }
    in_entry_ = false;
    // Pads by the full entry size, as the remaining count is 0 by now.
    return pad(entry_size_);
}

Result<void> TarWriter::finish() {
    if (in_entry_) {
        return std::unexpected(IoError::other("the tar archive ends inside an entry"));
    }
    if (finished_) {
        return {};
    }
    // Two zero blocks mark the end of an archive. A second call writes nothing more, and
    // `write_header` refuses entries from then on.
    static constexpr std::array<std::byte, 2 * k_block> zeros{};
    TRY(out_->write(zeros));
    finished_ = true;
    return {};
}

TarReader::TarReader(ByteSource& in) : in_(&in) {}

// Fills the block over as many short reads as it takes. Input that ends before the first byte
// gives false when `at_header` is set; ending after part of a block is an error.
Result<bool> TarReader::read_block(std::span<std::byte, k_block> block, bool at_header) {
    std::size_t got = 0;
    while (got < k_block) {
        const std::size_t n = TRY(in_->read(block.subspan(got)));
        if (n == 0) {
            if (got == 0 && at_header) {
                return false;
            }
            return std::unexpected(damaged("the tar archive is cut short inside a header"));
        }
        got += n;
    }
    return true;
}

// Moves the input to the next block boundary after the current entry, past whatever data the
// caller left unread and the padding.
Result<void> TarReader::skip_rest() {
    const std::uint64_t left = remaining_ + padding_;
    if (left > 0 && TRY(in_->skip(left)) < left) {
        return std::unexpected(damaged("the tar archive is cut short inside an entry"));
    }
    remaining_ = 0;
    padding_ = 0;
    return {};
}

Result<void> TarReader::drain() {
    TRY(in_->skip(std::numeric_limits<std::uint64_t>::max()));
    return {};
}

Result<std::string> TarReader::read_small_data(std::uint64_t size) {
    // Checked before the string is allocated, as the size comes straight from the header.
    if (size > k_max_extended) {
        return std::unexpected(damaged("an extended tar header is implausibly large"));
    }
    std::string data(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const std::size_t n = TRY(in_->read(std::as_writable_bytes(std::span(data)).subspan(got)));
        if (n == 0) {
            return std::unexpected(damaged("the tar archive is cut short inside an extended header"));
        }
        got += n;
    }
    // The data was consumed here, not through `read_data`, so just the padding is left to skip.
    remaining_ = 0;
    padding_ = padding_of(size);
    TRY(skip_rest());
    return data;
}

// Loops over extended headers, collecting what they say, until an ordinary header gives the entry
// to return. Nothing more is returned once the end was seen.
Result<std::optional<Entry>> TarReader::next() {
    if (ended_) {
        return std::nullopt;
    }
    if (stuck_) {
        return std::unexpected(damaged("cannot read past a tar entry whose size is unreadable"));
    }
    TRY(skip_rest());

    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    PaxValues pax;
    bool extended = false;
    for (;;) {
        Block block{};
        const bool got = TRY(read_block(block, true));
        // Input that simply stops at a block boundary counts as the end too, even without a zero
        // block.
        if (!got || all_zero(block)) {
            if (extended) {
                return std::unexpected(damaged("the tar archive ends after an extended header"));
            }
            ended_ = true;
            // Read what follows the end marker (the second zero block, a record's
            // padding), so that the stages below see their data end: a frame cut short
            // after the marker, or failing its content checksum, is still an error.
            TRY(drain());
            return std::nullopt;
        }
        const auto stored = get_number(block, k_chksum, k_chksum_len);
        const auto [sum, signed_sum] = checksums(block);
        // Either way of summing is accepted. The check comes before any other field is used, since
        // a damaged size would misplace everything after it.
        if (!stored || (*stored != sum && static_cast<std::int64_t>(*stored) != signed_sum)) {
            return std::unexpected(damaged("damaged tar header: its checksum does not match"));
        }
        const char type = static_cast<char>(block[k_type]);
        const auto size = get_number(block, k_size, k_num_len);

        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (!size) {
                return std::unexpected(damaged("an extended tar header has an unreadable size"));
            }
            std::string data = TRY(read_small_data(*size));
            if (type == 'L') {
                // Going through `c_str()` cuts the name at its terminating NUL, which is part of
                // the stored data.
                long_name = std::string(data.c_str());
            } else if (type == 'K') {
                long_link = std::string(data.c_str());
            } else if (type == 'x') {
                TRY(parse_pax(data, pax));
            }
            // Also set for a 'g' header, whose records are read past and not applied.
            extended = true;
            continue;
        }
        if (type == 'S' || type == 'M') {
            return std::unexpected(damaged("sparse and multi-volume tar entries are not supported"));
        }

        Entry entry;
        // A NUL is the old mark of a regular file, and '7' a contiguous one; both are handled as
        // '0'.
        entry.type = (type == '\0' || type == '7') ? '0' : type;
        // A pax path wins over a GNU long name, and that over the header's field, which may hold a
        // cut name. The link name below follows the same order.
        if (pax.path) {
            entry.path = *pax.path;
        } else if (long_name) {
            entry.path = *long_name;
        } else {
            entry.path = std::string(field_text(block, k_name, k_name_len));
            // The prefix is joined for POSIX headers alone, because GNU headers use those bytes
            // for other things. Prefix "a/b" and name "c.txt" give "a/b/c.txt".
            const bool posix = std::memcmp(block.data() + k_magic, "ustar\0", 6) == 0;
            const auto prefix = field_text(block, k_prefix, k_prefix_len);
            if (posix && !prefix.empty()) {
                entry.path = std::string(prefix) + "/" + entry.path;
            }
        }
        if (pax.link_path) {
            entry.link_name = *pax.link_path;
        } else if (long_link) {
            entry.link_name = *long_link;
        } else {
            entry.link_name = std::string(field_text(block, k_link, k_name_len));
        }
        // Old archives mark a directory by a trailing slash on a regular entry.
        if (entry.type == '0' && entry.path.ends_with('/')) {
            entry.type = '5';
        }
        if (const auto mode = get_number(block, k_mode, k_id_len); mode && *mode <= 0xFFFFFFFFu) {
            entry.mode = static_cast<std::uint32_t>(*mode);
        }
        // The pax size comes first, as it carries sizes the header field cannot hold.
        entry.size = pax.size ? pax.size : size;
        if (pax.mtime) {
            entry.mtime = *pax.mtime;
        } else if (const auto mtime = get_number(block, k_mtime, k_num_len)) {
            // Clamped, since a larger value would turn negative in the signed field.
            entry.mtime = static_cast<std::int64_t>(std::min<std::uint64_t>(*mtime, INT64_MAX));
        }
        if (entry.size) {
            remaining_ = *entry.size;
            padding_ = padding_of(*entry.size);
        } else {
            // The entry is still returned, without a size, and `read_data` gives nothing for it.
            // The next call fails, because where the following header starts is unknown.
            stuck_ = true;
        }
        return entry;
    }
}

// Returns at most what is left of the entry, so the padding is not handed out as data. A result of
// 0 means the entry's end or an empty `buf`; input that ends earlier is an error. Reads may be
// short, so callers repeat until 0.
Result<std::size_t> TarReader::read_data(std::span<std::byte> buf) {
    if (remaining_ == 0 || buf.empty()) {
        return 0;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
    const std::size_t n = TRY(in_->read(buf.first(want)));
    if (n == 0) {
        return std::unexpected(damaged("the tar archive is cut short inside an entry"));
    }
    remaining_ -= n;
    return n;
}

}  // namespace dorvane::files::archive_file::tar
