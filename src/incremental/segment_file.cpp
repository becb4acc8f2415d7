/*
 * Reads one relation segment in page-sized items with positioned reads. Opening by path hands its
 * descriptor to the overload that takes one, which settles the segment number and the length
 * before an object exists. Reading goes by the descriptor and the item index alone, not by the
 * stored length.
 */
#include "incremental/segment_file.hpp"

#include <fcntl.h>

#include <algorithm>

#include "errors/try.hpp"

namespace dorvane::incremental::bitmap {

namespace checksum_file = nxd_checksums::checksum_file;
using nxdx::pure::page::PAGE_SIZE;

namespace {

checksum_file::Error cannot_read(const std::filesystem::path& path, ::errors::IoError cause) {
    return checksum_file::Error(checksum_file::ErrorKind::CannotReadFile,
                                ::errors::Message::keyed("read_file_err", {{"path", ::errors::path_text(path)}}),
                                ::errors::share(std::move(cause)));
}

}  // namespace

std::expected<SegmentFile, checksum_file::Error> SegmentFile::open(std::filesystem::path path) {
    auto fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(cannot_read(path, std::move(fd).error()));
    }
    return open(std::move(path), std::move(*fd));
}

std::expected<SegmentFile, checksum_file::Error> SegmentFile::open(std::filesystem::path path, sys::Fd fd) {
    const std::uint32_t segment = TRY(checksum_file::segment_number(path));
    auto st = sys::fstat(fd.get(), path);
    if (!st) {
        return std::unexpected(cannot_read(path, std::move(st).error()));
    }
    // Tested while the size is still signed, before the cast to an unsigned length.
    if (st->st_size <= 0) {
        return std::unexpected(
            checksum_file::Error(checksum_file::ErrorKind::EmptyFile, ::errors::Message::text("EmptyFile")));
    }
    return SegmentFile(std::move(path), std::move(fd), static_cast<std::uint64_t>(st->st_size), segment);
}

std::expected<std::size_t, ::errors::IoError> SegmentFile::read_item(std::uint64_t index, PageBuffer out) const {
    std::size_t got = 0;
    // One read may return less than asked, so the next continues where it ended: with 3000 bytes
    // of item 2 in, at 2 * 8192 + 3000 = 19384.
    while (got < out.size()) {
        const std::size_t n =
            TRY(sys::pread(fd_.get(), std::span(out).subspan(got), index * PAGE_SIZE + got, path_));
        if (n == 0) {
            break;
        }
        got += n;
    }
    // Clears whatever an earlier page left in a reused buffer.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), std::byte{0});
    return got;
}

}  // namespace dorvane::incremental::bitmap
