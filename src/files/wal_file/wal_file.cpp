#include "files/wal_file/wal_file.hpp"

#include <system_error>

#include "files/archive_file/archive_functions.hpp"
#include "sys/at.hpp"

namespace dorvane::files::wal_file {

namespace wal = ::nxdx::pure::wal;

std::uint64_t wal_seg_size() { return wal::wal_seg_size().bytes(); }

std::expected<void, WalError> set_wal_seg_size(std::span<const std::byte> message) {
    return wal::set_wal_seg_size(message);
}

std::string wal_file_name(std::uint64_t timeline, std::uint64_t position) {
    return wal::wal_file_name(timeline, position);
}

archive_file::tar::Header new_header_for_wal(std::uint64_t size) {
    return archive_file::archive_functions::new_header_for_wal(size);
}

std::expected<sys::Fd, common_errors::Error> WalFile::create_empty(const std::filesystem::path& path) {
    return create_empty(path, wal::wal_seg_size());
}

std::expected<sys::Fd, common_errors::Error> WalFile::create_empty(const std::filesystem::path& path,
                                                                   WalSegSize seg_size) {
    auto file = wal::create_empty_segment(path, seg_size);
    if (file) {
        return std::move(file).value();
    }
    wal::SegmentFileError failed = std::move(file).error();
    switch (failed.step) {
        case wal::SegmentStep::Create:
            return std::unexpected(common_errors::create_file_error(path, std::move(failed.io)));
        case wal::SegmentStep::Write:
            return std::unexpected(common_errors::write_file_error(path, std::move(failed.io)));
        case wal::SegmentStep::Seek:
            return std::unexpected(common_errors::seek_error(std::move(failed.io)));
        case wal::SegmentStep::SetPermissions:
            break;
    }
    return std::unexpected(common_errors::permission_set_error(path, std::move(failed.io)));
}

sys::Result<StagingDir> StagingDir::create(const std::filesystem::path& dir) {
    const std::filesystem::path base = dir.empty() ? std::filesystem::path(".") : dir;
    auto made = sys::mkdtemp(base / ".dorvane-wal-XXXXXX");
    if (!made) {
        return std::unexpected(std::move(made).error());
    }
    return StagingDir(std::move(made).value());
}

StagingDir::~StagingDir() {
    if (path_) {
        std::error_code ignored;
        std::filesystem::remove_all(*path_, ignored);
    }
}

}  // namespace dorvane::files::wal_file
