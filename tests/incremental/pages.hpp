// Synthetic 8192-byte data pages and relation files for the incremental tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>

#include "incremental/bitmap.hpp"
#include "nxd_checksums/checksum.hpp"
#include "nxdx/pure/page.hpp"
#include "sys/sys.hpp"

namespace dorvane::testing::pages {

namespace fs = std::filesystem;
using nxdx::pure::page::Lsn;
using nxdx::pure::page::PAGE_SIZE;
using Page = std::array<std::byte, PAGE_SIZE>;

// An initialised page with log position `lsn`, its body filled with `fill`, and the
// checksum the server stores for block `block` (none when `checksum` is false).
inline Page make_page(Lsn lsn, std::uint8_t fill, std::uint32_t block, bool checksum = true) {
    Page page{};
    std::memset(page.data() + 24, fill, PAGE_SIZE - 24);
    nxdx::sys::generated::PageHeaderData header{};
    header.pd_lsn = {lsn.file_id, lsn.byte_offset};
    header.pd_lower = 28;
    header.pd_upper = 8000;
    header.pd_special = PAGE_SIZE;
    header.pd_pagesize_version = nxdx::pure::page::PAGE_SIZE_VERSION;
    std::memcpy(page.data(), &header, sizeof header);
    if (checksum) {
        nxdx::pure::page::set_page_checksum(page, nxd_checksums::checksum::nxd_checksum_page(page, block));
    }
    return page;
}

inline std::vector<std::byte> concat(const std::vector<Page>& pages) {
    std::vector<std::byte> out;
    for (const Page& page : pages) {
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

inline void write_file(const fs::path& path, const std::vector<std::byte>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_pages(const fs::path& path, const std::vector<Page>& pages) { write_file(path, concat(pages)); }

inline std::vector<std::byte> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// The page at `index` of a file's bytes.
inline Page page_of(const std::vector<std::byte>& bytes, std::size_t index) {
    Page page{};
    std::memcpy(page.data(), bytes.data() + index * PAGE_SIZE, PAGE_SIZE);
    return page;
}

// A whole-page record for page `number` holding `page`.
inline incremental::bitmap::SerializedPage record_of(std::uint64_t number, const Page& page, std::uint16_t checksum) {
    incremental::bitmap::SerializedPage record;
    record.page_number = number;
    record.page_signature = {nxdx::pure::page::page_lsn(page), checksum};
    record.data = page;
    return record;
}

// An increment file of the given records.
inline void write_increment(const fs::path& path, const std::vector<incremental::bitmap::SerializedPage>& records) {
    std::vector<std::byte> bytes;
    for (const auto& record : records) {
        const auto encoded = incremental::bitmap::encode_record(record);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    write_file(path, bytes);
}

// The records of an increment file, or the error that stopped the reading.
struct ReadRecords {
    std::vector<incremental::bitmap::SerializedPage> records;
    std::optional<incremental::bitmap::Error> error;
};

inline ReadRecords read_increment(const fs::path& path) {
    ReadRecords out;
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) {
        throw std::runtime_error("cannot open " + path.string());
    }
    incremental::bitmap::IncrementReader reader(fd->get(), path);
    for (;;) {
        auto next = reader.next();
        if (!next) {
            out.error = std::move(next).error();
            return out;
        }
        if (!next->has_value()) {
            return out;
        }
        out.records.push_back(std::move(**next));
    }
}

}  // namespace dorvane::testing::pages
