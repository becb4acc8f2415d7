/*
 * Maps a whole file as shared memory and ties the mapping's life to a Mapping object. map_file()
 * takes the size from fstat and fills in the Mapping, sync() flushes it, and the destructor or a
 * move assignment unmaps it. A null data_ means that nothing is mapped.
 */
#include "sys/mmap.hpp"

#include <sys/mman.h>

#include <cerrno>

namespace sys {

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        access_ = other.access_;
    }
    return *this;
}

Mapping::~Mapping() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
    }
}

Result<void> Mapping::sync(const std::filesystem::path& path) const {
    if (data_ == nullptr) {
        return {};
    }
    if (::msync(data_, size_, MS_SYNC) != 0) {
        return std::unexpected(IoError(errno, path));
    }
    return {};
}

Result<Mapping> map_file(int fd, MapAccess access, const std::filesystem::path& path) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(IoError(errno, path));
    }
    // mmap refuses a length of zero, so an empty file is reported as EINVAL before the call.
    if (st.st_size <= 0) {
        return std::unexpected(IoError(EINVAL, path));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const int prot = access == MapAccess::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    // MAP_SHARED carries writes through to the file; the mapping stays valid after fd is closed.
    void* data = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        return std::unexpected(IoError(errno, path));
    }
    Mapping mapping;
    mapping.data_ = static_cast<std::byte*>(data);
    mapping.size_ = size;
    mapping.access_ = access;
    return mapping;
}

}  // namespace sys
