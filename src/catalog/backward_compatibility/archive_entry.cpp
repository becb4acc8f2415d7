/*
 * Streams a tar archive out of LZ4 frames and writes the one regular file whose path matches the
 * request. unpack_specified_file walks the archive entry by entry; Lz4Reader turns the descriptor
 * into decompressed bytes, and TarSearch skips content or copies it out through that same reader.
 * The stream only moves forward and both share its position, so a pass of the loop must consume a
 * header and its content, rounded up to whole blocks, before the next header is read. Faults in
 * the stream become UnexpectedIoError, failures on the output side UnpackingFailed.
 */
#include "catalog/backward_compatibility/archive_entry.hpp"

#include <fcntl.h>
#include <lz4frame.h>

#include <algorithm>
#include <optional>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sys/sys.hpp"

namespace dorvane::catalog::backward_compatibility::archive_entry {

namespace {

namespace fs = std::filesystem;
using ::errors::IoError;
using ::errors::Message;

constexpr std::size_t k_block = 512;
constexpr std::size_t k_buffer = 64 * 1024;
// A GNU long name longer than this is no name the program ever wrote.
constexpr std::uint64_t k_max_long_name = 64 * 1024;

Error file_not_found(const fs::path& archive, const fs::path& file_path) {
    return Error(ErrorKind::FileNotFoundInArchive,
                 Message::keyed("file_not_found_in_archive_error", {{"file_path", ::errors::path_text(file_path)},
                                                                    {"archive_path", ::errors::path_text(archive)}}));
}
Error open_file_error(const fs::path& archive, IoError cause) {
    return Error(ErrorKind::OpenFileError, Message::keyed("open_file_error", {{"path", ::errors::path_text(archive)}}),
                 ::errors::share(std::move(cause)));
}
// For faults found in the content itself, where no system call failed; the other overload wraps an
// existing read error.
Error damaged(const fs::path& archive, std::string what) {
    return Error(ErrorKind::UnexpectedIoError, Message::keyed("unexpected_io_error"),
                 ::errors::share(IoError::other(std::move(what), archive)));
}
Error damaged(IoError cause) {
    return Error(ErrorKind::UnexpectedIoError, Message::keyed("unexpected_io_error"),
                 ::errors::share(std::move(cause)));
}
Error unpacking_failed(const fs::path& archive, const fs::path& to, IoError cause) {
    return Error(ErrorKind::UnpackingFailed,
                 Message::keyed("unpacking_failed",
                                {{"archive_path", ::errors::path_text(archive)}, {"to", ::errors::path_text(to)}}),
                 ::errors::share(std::move(cause)));
}

// The decompressed content of an LZ4 file of one or more frames.
class Lz4Reader {
public:
    // The descriptor is borrowed, so the caller keeps it open while the reader is in use. A
    // constructor cannot return an error, so a failed context stays null and the first read
    // reports it.
    Lz4Reader(int fd, fs::path path) : fd_(fd), path_(std::move(path)), input_(k_buffer) {
        LZ4F_dctx* context = nullptr;
        if (!LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
            context_.reset(context);
        }
    }

    // Up to `out.size()` bytes; 0 at the end of the file.
    [[nodiscard]] std::expected<std::size_t, Error> read(std::span<std::byte> out) {
        if (!context_) {
            return std::unexpected(damaged(path_, "cannot make an LZ4 decompression context"));
        }
        for (;;) {
            // Refilled only once the decoder has taken everything, since a refill overwrites the
            // buffer from its start.
            if (position_ == filled_ && !end_of_file_) {
                auto n = sys::read(fd_, input_, path_);
                if (!n) {
                    return std::unexpected(damaged(std::move(n).error()));
                }
                position_ = 0;
                filled_ = *n;
                end_of_file_ = *n == 0;
            }
            if (position_ == filled_) {
                if (inside_frame_) {
                    return std::unexpected(damaged(path_, "the LZ4 stream ends inside a frame"));
                }
                return 0;
            }
            std::size_t produced = out.size();
            std::size_t consumed = filled_ - position_;
            const std::size_t hint =
                LZ4F_decompress(context_.get(), out.data(), &produced, input_.data() + position_, &consumed, nullptr);
            if (LZ4F_isError(hint)) {
                return std::unexpected(damaged(path_, fmt::format("damaged LZ4 frame: {}", LZ4F_getErrorName(hint))));
            }
            position_ += consumed;
            // A hint of 0 means a frame is complete. The same context then starts on the next one,
            // so several frames read as one stream, and the file may end only here.
            inside_frame_ = hint != 0;
            // Frame headers and partial blocks consume input without giving output. Returning 0
            // then would look like the end of the file, so the loop goes on.
            if (produced > 0) {
                return produced;
            }
        }
    }

    // Fills `out` whole unless the stream ends first; returns the bytes placed.
    [[nodiscard]] std::expected<std::size_t, Error> read_exact(std::span<std::byte> out) {
        std::size_t done = 0;
        // One read may give less than asked, so reads repeat until the span is full; a short total
        // therefore means the stream ended.
        while (done < out.size()) {
            auto n = read(out.subspan(done));
            if (!n) {
                return std::unexpected(std::move(n).error());
            }
            if (*n == 0) {
                break;
            }
            done += *n;
        }
        return done;
    }

private:
    struct FreeContext {
        void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
    };

    int fd_;
    fs::path path_;
    std::unique_ptr<LZ4F_dctx, FreeContext> context_;
    std::vector<std::byte> input_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool end_of_file_ = false;
    bool inside_frame_ = false;
};

// Text that fills its field has no terminating NUL, so `length` bounds the scan: a 100-character
// name comes back whole.
std::string field(const std::array<std::byte, k_block>& header, std::size_t offset, std::size_t length) {
    const char* begin = reinterpret_cast<const char*>(header.data()) + offset;
    return std::string(begin, strnlen(begin, length));
}

// A numeric header field: octal text, or GNU base-256 when its first byte has the high bit.
std::optional<std::uint64_t> number(const std::array<std::byte, k_block>& header, std::size_t offset,
                                    std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(header.data()) + offset;
    std::uint64_t value = 0;
    if ((bytes[0] & 0x80) != 0) {
        for (std::size_t i = 1; i < length; ++i) {
            // The next shift would push out the top byte, so a value beyond 64 bits is refused.
            if (value >> 56 != 0) {
                return std::nullopt;
            }
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < length && bytes[i] == ' ') {
        ++i;
    }
    // Digits end at the first other byte, commonly a NUL or space: "00000001750" gives 1000, and a
    // blank field gives 0. Twelve octal digits need 36 bits, so the size field cannot overflow
    // here.
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
        value = value * 8 + (bytes[i] - '0');
    }
    return value;
}

// The path's components with empty and "." ones dropped.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string text = part.string();
        // The root is dropped as well, so "/a//b", "./a/b" and "a/b" compare equal. ".." is kept,
        // which lets the caller refuse it.
        if (!text.empty() && text != "." && text != "/") {
            parts.push_back(text);
        }
    }
    return parts;
}

// Works on entry content at the reader's current position. It keeps references only, so the reader
// and the archive path must outlive it. Padding is left to the caller, who includes it in the
// count to skip.
class TarSearch {
public:
    TarSearch(Lz4Reader& reader, const fs::path& archive) : reader_(reader), archive_(archive) {}

    // Reads `count` bytes and drops them.
    [[nodiscard]] std::expected<void, Error> skip(std::uint64_t count) {
        std::array<std::byte, k_buffer> buffer{};
        while (count > 0) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
            auto n = reader_.read_exact(std::span(buffer).first(piece));
            if (!n) {
                return std::unexpected(std::move(n).error());
            }
            if (*n < piece) {
                return std::unexpected(damaged(archive_, "the archive ends inside an entry"));
            }
            count -= piece;
        }
        return {};
    }

    // Allocates `size` bytes at once, so the caller bounds the size first. The result ends at the
    // first NUL, because GNU tar stores a long name with its terminator.
    [[nodiscard]] std::expected<std::string, Error> read_text(std::uint64_t size) {
        std::string text(static_cast<std::size_t>(size), '\0');
        auto n = reader_.read_exact(std::as_writable_bytes(std::span(text)));
        if (!n) {
            return std::unexpected(std::move(n).error());
        }
        if (*n < text.size()) {
            return std::unexpected(damaged(archive_, "the archive ends inside an entry"));
        }
        text.resize(strnlen(text.c_str(), text.size()));
        return text;
    }

    // Copies `size` bytes of the current entry into `target`.
    [[nodiscard]] std::expected<void, Error> write_entry(const fs::path& target, std::uint64_t size, mode_t mode) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            return std::unexpected(unpacking_failed(archive_, target, IoError(ec.value(), target.parent_path())));
        }
        // O_TRUNC drops old content, so a longer earlier file leaves no tail behind. O_NOFOLLOW
        // refuses a symbolic link as the last component. `mode` matters only when the file is
        // created.
        auto fd = sys::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
        if (!fd) {
            return std::unexpected(unpacking_failed(archive_, target, std::move(fd).error()));
        }
        std::array<std::byte, k_buffer> buffer{};
        while (size > 0) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
            auto n = reader_.read_exact(std::span(buffer).first(piece));
            if (!n) {
                return std::unexpected(std::move(n).error());
            }
            if (*n < piece) {
                return std::unexpected(damaged(archive_, "the archive ends inside an entry"));
            }
            if (auto written = sys::write_all(fd->get(), std::span(buffer).first(piece), target); !written) {
                return std::unexpected(unpacking_failed(archive_, target, std::move(written).error()));
            }
            size -= piece;
        }
        // Closed explicitly because some file systems report a failed write only at close, and a
        // destructor could not return that error.
        if (auto closed = sys::close(std::move(*fd), target); !closed) {
            return std::unexpected(unpacking_failed(archive_, target, std::move(closed).error()));
        }
        return {};
    }

private:
    Lz4Reader& reader_;
    const fs::path& archive_;
};

}  // namespace

std::expected<void, Error> unpack_specified_file(const fs::path& archive, const fs::path& file_path,
                                                 const fs::path& destination) {
    const auto wanted = components(file_path);
    // The target is built from these components, so ".." could lead out of `destination`. Such a
    // path, like an absolute or empty one, is answered as not found before the archive is opened.
    if (wanted.empty() || file_path.is_absolute() || std::find(wanted.begin(), wanted.end(), "..") != wanted.end()) {
        return std::unexpected(file_not_found(archive, file_path));
    }
    auto fd = sys::open(archive, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(open_file_error(archive, std::move(fd).error()));
    }
    Lz4Reader reader(fd->get(), archive);
    TarSearch tar(reader, archive);
    std::optional<std::string> long_name;
    for (;;) {
        std::array<std::byte, k_block> header{};
        auto n = reader.read_exact(header);
        if (!n) {
            return std::unexpected(std::move(n).error());
        }
        // A block of zeros marks the end of a tar archive. The header starts zeroed, so an empty
        // read passes this test too.
        const bool zero_block =
            std::all_of(header.begin(), header.end(), [](std::byte b) { return b == std::byte{0}; });
        if (*n == 0 || zero_block) {
            return std::unexpected(file_not_found(archive, file_path));
        }
        if (*n < k_block) {
            return std::unexpected(damaged(archive, "the archive ends inside an entry header"));
        }
        const auto size = number(header, 124, 12);
        if (!size) {
            return std::unexpected(damaged(archive, "an entry header holds an impossible size"));
        }
        // Content occupies whole blocks: a size of 1000 gives (1000 + 511) / 512 * 512 = 1024,
        // while 512 stays 512 and 0 stays 0.
        const std::uint64_t padded = (*size + k_block - 1) / k_block * k_block;
        const char type = static_cast<char>(header[156]);
        // The content of a GNU 'L' entry is the name of the entry that follows, so it is kept for
        // the next pass.
        if (type == 'L') {
            if (*size > k_max_long_name) {
                return std::unexpected(damaged(archive, "a long entry name is too long"));
            }
            auto name = tar.read_text(*size);
            if (!name) {
                return std::unexpected(std::move(name).error());
            }
            long_name = std::move(*name);
            // The name is already consumed, so only the filler remains: 392 bytes after a name of
            // 120.
            if (auto skipped = tar.skip(padded - *size); !skipped) {
                return std::unexpected(std::move(skipped).error());
            }
            continue;
        }
        std::string name;
        if (long_name) {
            name = std::move(*long_name);
            // A long name belongs to one entry; left set, it would rename the later ones as well.
            long_name.reset();
        } else {
            name = field(header, 0, 100);
            // A POSIX ustar header may carry the start of a long path in its prefix field.
            const std::string prefix = field(header, 345, 155);
            // field stops at a NUL, so the POSIX magic matches, while the old GNU magic, with a
            // space after "ustar", does not; GNU headers use the prefix bytes for other data.
            if (field(header, 257, 6) == "ustar" && !prefix.empty()) {
                name = prefix + "/" + name;
            }
        }
        // A NUL type is the old mark of a regular file, and '7', a contiguous file, is treated as
        // one. Directories and links of the same name are passed over.
        const bool regular = type == '0' || type == '\0' || type == '7';
        if (regular && components(name) == wanted) {
            // The mask drops set-user-ID and similar bits: 04755 becomes 0755. A zero or unusable
            // mode becomes 0600 below, so the owner can still open the file.
            const auto mode = static_cast<mode_t>(number(header, 100, 8).value_or(0) & 0777);
            fs::path target = destination;
            for (const auto& part : wanted) {
                target /= part;
            }
            return tar.write_entry(target, *size, mode == 0 ? 0600 : mode);
        }
        if (auto skipped = tar.skip(padded); !skipped) {
            return std::unexpected(std::move(skipped).error());
        }
    }
}

}  // namespace dorvane::catalog::backward_compatibility::archive_entry
