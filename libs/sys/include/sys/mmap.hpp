// Whole-file memory mappings.
//
// A `Mapping` maps one open file from its first byte to its current end, shared with
// the file: what is written through a writable mapping changes the file, and what
// other processes write is seen at once. The descriptor may be closed as soon as the
// mapping exists; the mapping is released when the value is dropped, without a sync.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <utility>

#include "sys/sys.hpp"

namespace sys {

enum class MapAccess { ReadOnly, ReadWrite };

class Mapping {
public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          access_(other.access_) {}
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] MapAccess access() const { return access_; }
    [[nodiscard]] bool writable() const { return access_ == MapAccess::ReadWrite; }
    [[nodiscard]] std::span<const std::byte> bytes() const { return {data_, size_}; }
    // The writable view. Only a ReadWrite mapping may be written through it: the pages
    // of a ReadOnly one are protected and a store would kill the process.
    [[nodiscard]] std::span<std::byte> bytes_mut() { return {data_, size_}; }

    // Writes the whole mapping back to the file and waits for the writes (msync).
    [[nodiscard]] Result<void> sync(const std::filesystem::path& path = {}) const;

private:
    friend Result<Mapping> map_file(int, MapAccess, const std::filesystem::path&);
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    MapAccess access_ = MapAccess::ReadOnly;
};

// Maps the whole file behind `fd`, whose open mode must allow `access`. An empty file
// cannot be mapped and fails with EINVAL.
[[nodiscard]] Result<Mapping> map_file(int fd, MapAccess access, const std::filesystem::path& path = {});

}  // namespace sys
