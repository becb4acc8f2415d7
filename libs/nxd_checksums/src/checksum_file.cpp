/*
 * Opens a segment file, maps it whole and hands out its pages one after another. Opening takes the
 * segment number from the file name, refuses an empty file and then maps; each failure becomes an
 * error of this module, with the lower one as its cause where there is one. The iterator holds
 * only a view of the mapped bytes and an offset, so the `ChecksumFile` must outlive it and its
 * pages.
 */
#include "nxd_checksums/checksum_file.hpp"

#include <fcntl.h>

#include <string>

#include "errors/try.hpp"

namespace nxd_checksums::checksum_file {

namespace {

namespace fs = std::filesystem;
using nxdx::pure::page::PAGE_SIZE;

Error path_error(ErrorKind kind, const char* key, const fs::path& path, ::errors::CausePtr cause) {
    return Error(kind, ::errors::Message::keyed(key, {{"path", ::errors::path_text(path)}}), std::move(cause));
}

// A decimal u32: an optional '+', at least one digit, nothing else. The error is the
// text the program shows for integer parse failures.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return std::unexpected("invalid digit found in string");
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected("invalid digit found in string");
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        overflow = overflow || value > 0xFFFFFFFFULL;
        // Pins the value at 2^32 once it is too large, so further digits cannot wrap the 64-bit
        // value. The loop still runs to the end, because a later non-digit takes precedence:
        // "99999999999x" reports an invalid digit, not a number too large.
        if (overflow) {
            value = 0xFFFFFFFFULL + 1;
        }
    }
    if (overflow) {
        return std::unexpected("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<std::uint32_t, Error> segment_number(const fs::path& path) {
    const std::string name = ::errors::path_text(path.filename());
    const std::size_t dot = name.rfind('.');
    // A name without a dot, or whose only dot starts it, has no extension.
    if (dot == std::string::npos || dot == 0) {
        return 0U;
    }
    // "16384.2" passes "2" and gives 2; "16384." passes an empty text, which fails to parse.
    auto number = parse_u32(std::string_view(name).substr(dot + 1));
    if (!number) {
        return std::unexpected(path_error(ErrorKind::FileExtension, "incorrect_file_extension", path,
                                          ::errors::share(::errors::TextError(number.error()))));
    }
    return *number;
}

std::expected<ChecksumFile, Error> ChecksumFile::new_(fs::path path) {
    return open(std::move(path), sys::MapAccess::ReadWrite);
}

std::expected<ChecksumFile, Error> ChecksumFile::open_read_only(fs::path path) {
    return open(std::move(path), sys::MapAccess::ReadOnly);
}

std::expected<ChecksumFile, Error> ChecksumFile::open(fs::path path, sys::MapAccess access) {
    auto fd = sys::open(path, access == sys::MapAccess::ReadWrite ? O_RDWR : O_RDONLY);
    if (!fd) {
        return std::unexpected(
            path_error(ErrorKind::CannotReadFile, "read_file_err", path, ::errors::share(std::move(fd).error())));
    }
    // Parsed after the open but before the size check: a missing file reports `CannotReadFile`
    // whatever its name, and an empty file with a bad extension reports `FileExtension`.
    const std::uint32_t segment = TRY(checksum_file::segment_number(path));
    auto st = sys::fstat(fd->get(), path);
    if (!st) {
        return std::unexpected(
            path_error(ErrorKind::CannotReadFile, "read_file_err", path, ::errors::share(std::move(st).error())));
    }
    // A mapping of length zero is an error in POSIX, so an empty file gets its own kind before the
    // map call.
    if (st->st_size == 0) {
        return std::unexpected(Error(ErrorKind::EmptyFile, ::errors::Message::text("EmptyFile")));
    }
    auto mapping = sys::map_file(fd->get(), access, path);
    if (!mapping) {
        return std::unexpected(
            path_error(ErrorKind::CannotMapFile, "map_file_err", path, ::errors::share(std::move(mapping).error())));
    }
    // `path` is moved only here, since the error branches above still need it. The descriptor is
    // not kept: a POSIX mapping stays valid after its descriptor is closed.
    return ChecksumFile(std::move(path), std::move(*mapping), segment);
}

std::optional<std::expected<ChecksummablePage, Error>> Iter::next() {
    if (offset_ >= bytes_.size()) {
        return std::nullopt;
    }
    const std::size_t remaining = bytes_.size() - offset_;
    if (remaining < PAGE_SIZE) {
        // Moving to the end makes the next call return nothing. A file of 20000 bytes gives two
        // pages, then this error with `num` 3616, then the end.
        offset_ = bytes_.size();
        return std::unexpected(Error(ErrorKind::ShortChecksumBlock,
                                     ::errors::Message::keyed("short_checksum_block", {{"num", tolmen::num(remaining)}})));
    }
    const std::span<std::byte, PAGE_SIZE> page = bytes_.subspan(offset_).first<PAGE_SIZE>();
    offset_ += PAGE_SIZE;
    return ChecksummablePage(page, writable_);
}

}  // namespace nxd_checksums::checksum_file
