/*
 * Converts pages to the fixed-layout records of an increment file and back. Writing assembles a
 * whole record in memory and passes it on in one call. Reading goes through a buffer that
 * `read_exact` drains and refills, while `next` checks each header before using its word count to
 * size the data read. The read position is split between the descriptor and the buffer indexes, so
 * nothing else may move the descriptor's offset while a reader is in use.
 */
#include "incremental/increment_file.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "sys/sys.hpp"

namespace dorvane::incremental::bitmap {

namespace {

template <class T>
void put(std::byte* out, T value) {
    // Copied bytewise because fields need not be aligned: the 8-byte word count sits at offset 18.
    std::memcpy(out, &value, sizeof value);
}

template <class T>
T get(const std::byte* in) {
    T value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

}  // namespace

std::array<std::byte, k_record_size> encode_record(const SerializedPage& page) {
    std::array<std::byte, k_record_size> out{};
    put<std::uint64_t>(out.data(), page.page_number);
    put<std::uint32_t>(out.data() + 8, page.page_signature.lsn.file_id);
    put<std::uint32_t>(out.data() + 12, page.page_signature.lsn.byte_offset);
    put<std::uint16_t>(out.data() + 16, page.page_signature.checksum);
    // The constant is stored rather than `page.words`, matching the full `data` array copied
    // below: 26 + 8192 = 8218 bytes.
    put<std::uint64_t>(out.data() + 18, k_page_words);
    std::memcpy(out.data() + k_record_header_size, page.data.data(), page.data.size());
    return out;
}

std::expected<void, Error> write_record(int fd, const SerializedPage& page, const std::filesystem::path& path) {
    const auto bytes = encode_record(page);
    if (auto written = sys::write_all(fd, bytes, path); !written) {
        return std::unexpected(write_incremental_file(std::move(written).error()));
    }
    return {};
}

std::expected<std::size_t, ::errors::IoError> IncrementReader::read_exact(std::span<std::byte> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        // Equal indexes mean the buffer is used up, which also holds before the first read.
        // Records straddle refills: after a full 8192-byte read, a 26-byte header leaves 8166
        // bytes, so the page's last 26 come from the next read.
        if (pos_ == len_) {
            const std::size_t n = TRY(sys::read(fd_, buffer_, path_));
            if (n == 0) {
                break;
            }
            pos_ = 0;
            len_ = n;
        }
        const std::size_t take = std::min(out.size() - got, len_ - pos_);
        std::memcpy(out.data() + got, buffer_.data() + pos_, take);
        pos_ += take;
        got += take;
    }
    return got;
}

std::expected<std::optional<SerializedPage>, Error> IncrementReader::next() {
    std::array<std::byte, k_record_header_size> header{};
    auto got = read_exact(header);
    if (!got) {
        return std::unexpected(deserialization(::errors::share(std::move(got).error())));
    }
    // Only zero bytes here is a clean end; 1 to 25 bytes mean the file stops inside a header.
    if (*got == 0) {
        return std::optional<SerializedPage>();
    }
    if (*got < header.size()) {
        return std::unexpected(unexpected_end_of_incremental_file());
    }
    std::optional<SerializedPage> page(std::in_place);
    page->page_number = get<std::uint64_t>(header.data());
    page->page_signature.lsn.file_id = get<std::uint32_t>(header.data() + 8);
    page->page_signature.lsn.byte_offset = get<std::uint32_t>(header.data() + 12);
    page->page_signature.checksum = get<std::uint16_t>(header.data() + 16);
    page->words = get<std::uint64_t>(header.data() + 18);
    // A page beyond one relation segment would make the target file grow past the
    // segment (a sparse file of up to 2^64 pages) instead of going to the next one.
    if (page->page_number >= k_pages_per_segment) {
        return std::unexpected(deserialization(::errors::share(::errors::TextError(fmt::format(
            "a record names page {}; a relation segment holds pages 0 to {}", page->page_number,
            k_pages_per_segment - 1)))));
    }
    // More words than a page holds would spill into the next page of the target.
    if (page->words > k_page_words) {
        return std::unexpected(deserialization(::errors::share(::errors::TextError(
            fmt::format("a record states {} data words; a page holds {}", page->words, k_page_words)))));
    }
    // The check above keeps this product within 8192, so it can neither overflow nor exceed
    // `data`. With fewer words the rest of `data` stays zero; with 0 words nothing is read and the
    // page is still returned.
    const std::span<std::byte> data = std::span(page->data).first(page->words * 4);
    got = read_exact(data);
    if (!got) {
        return std::unexpected(deserialization(::errors::share(std::move(got).error())));
    }
    if (*got < data.size()) {
        return std::unexpected(unexpected_end_of_incremental_file());
    }
    return page;
}

}  // namespace dorvane::incremental::bitmap
