#include "subcommands/restore/restore_wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common_errors.hpp"
#include "directory/directory.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_file.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/files.hpp"
#include "files/wal_file/wal_archive.hpp"
#include "files/wal_file/wal_file.hpp"
#include "files/wal_file/wal_name.hpp"
#include "fs_utils/backup_entries.hpp"
#include "fs_utils/file_copy.hpp"
#include "nxdx/pure/wal.hpp"
#include "progressbar.hpp"

namespace dorvane::subcommands::restore::restore_wal {

namespace {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
namespace wal_archive = files::wal_file::wal_archive;
namespace wal_name = files::wal_file::wal_name;
using errors::IoError;
using errors::Message;
using errors::path_text;
using errors::share;

Error common_error(common_errors::Error cause) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), share(std::move(cause)));
}

Error file_error(files::Error cause) {
    return Error(ErrorKind::FileError, Message::text("FileError"), share(std::move(cause)));
}

Error dir_error(directory::Error cause) {
    return Error(ErrorKind::DirError, Message::text("DirError"), share(std::move(cause)));
}

Error unarchive_wal_error(const fs::path& archive, const fs::path& destination, archive_functions::Error cause) {
    return Error(ErrorKind::UnarchiveWalError,
                 Message::keyed("unarchive_wal_error",
                                {{"source_wal", path_text(archive)}, {"destination_path", path_text(destination)}}),
                 share(std::move(cause)));
}

// "000000010000000000000003": a whole segment, of the size its header gives.
bool is_segment_name(const std::string& name) {
    const auto read = wal_name::read_wal_file_name(name);
    return read && read->kind == wal_name::WalFileKind::Segment;
}

Error wal_segment_size_mismatch(const fs::path& path, std::uint64_t size, std::uint64_t segment_size) {
    return Error(ErrorKind::WalSegmentSizeMismatch,
                 Message::keyed("wal_segment_size_mismatch", {{"path", path_text(path)},
                                                              {"size", std::to_string(size)},
                                                              {"segment_size", std::to_string(segment_size)}}));
}

// What the server is handed must be what it asked for: a regular file (a link or a
// directory is refused, never followed) and, for a segment, one whole segment of the
// size its first page header states; a short segment would stop recovery with a
// confusing error, or not at all. The file gets mode 0600, as the server's own WAL.
std::expected<void, Error> check_restored_file(const fs::path& path, const std::string& name) {
    const auto metadata_failed = [&](IoError e) {
        return common_error(common_errors::metadata_error(path, std::move(e)));
    };
    const auto status = TRY_MAP(sys::lstat(path), metadata_failed);
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(file_error(files::is_not_a_file(path)));
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (is_segment_name(name)) {
        std::array<std::byte, nxdx::pure::wal::LONG_PAGE_HEADER_SIZE> header{};
        const auto read_failed = [&](IoError e) { return common_error(common_errors::read_file(path, std::move(e))); };
        const sys::Fd fd = TRY_MAP(sys::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC), read_failed);
        const std::size_t got = TRY_MAP(sys::read_full(fd.get(), header, path), read_failed);
        std::uint64_t stated = 0;
        if (got == header.size()) {
            for (std::size_t i = 0; i < 4; ++i) {
                stated |= static_cast<std::uint64_t>(header[nxdx::pure::wal::SEG_SIZE_OFFSET + i]) << (8 * i);
            }
        }
        if (!nxdx::pure::wal::WalSegSize::new_(stated) || size != stated) {
            return std::unexpected(wal_segment_size_mismatch(path, size, stated));
        }
    }
    TRY_MAP(sys::chmod(path, 0600), metadata_failed);
    return {};
}

// A missing WAL directory is a wrong setting, not an ordinary lookup.
bool is_wal_directory(const fs::path& path) {
    const auto status = sys::stat(path.empty() ? fs::path(".") : path);
    return status && S_ISDIR(status->st_mode);
}

// The backups directory a stored WAL file lies in: the directory above its WAL
// directory ("<backups>/wal/<name>"). The WAL directory and the file are reached
// beneath it without following a link, as every reader of a backups directory does;
// the path down to it is the user's.
fs::path backups_dir_of(const fs::path& stored) {
    const fs::path wal = stored.parent_path();
    fs::path root = wal.has_relative_path() ? wal.parent_path() : wal;
    return root.empty() ? fs::path(".") : root;
}

// The stored file is copied into a staging directory beside the destination and
// moved over it, so a failed copy leaves the destination as it was.
std::expected<void, Error> restore_plain(const fs::path& source, const fs::path& destination) {
    const auto copy_failed = [&](IoError e) {
        return common_error(common_errors::copy_file_error(source, destination, std::move(e)));
    };
    // A file that was never stored is the common case at the end of recovery: it
    // must not leave anything behind, not even an empty staging directory.
    if (auto status = sys::stat(source); !status) {
        if (status.error().code() == ENOENT && !sys::lstat(source) && is_wal_directory(source.parent_path())) {
            return std::unexpected(Error(ErrorKind::NotInArchive,
                                         Message::keyed("wal_not_in_archive", {{"file_path", path_text(source)}})));
        }
        return std::unexpected(copy_failed(std::move(status).error()));
    }
    // A link or a directory in the WAL directory, or a link at the WAL directory, is
    // not followed.
    auto opened = TRY_MAP(fs_utils::open_backup_file(backups_dir_of(source), source, O_RDONLY | O_CLOEXEC),
                          [&](common_errors::Error e) {
                              return e.kind() == common_errors::Kind::BackupEntryRefused
                                         ? file_error(files::is_not_a_file(source))
                                         : common_error(std::move(e));
                          });
    const auto staging = TRY_MAP(files::wal_file::StagingDir::create(destination.parent_path()), copy_failed);
    const fs::path staged = staging.path() / "wal";
    TRY_MAP(fs_utils::copy_file_contents(std::move(opened), source, staged), copy_failed);
    TRY(check_restored_file(staged, source.filename().string()));
    TRY_MAP(sys::rename(staged, destination), copy_failed);
    return {};
}

// The archive is unpacked into a staging directory beside the destination; only the
// requested entry is moved to the destination, and whatever else was unpacked goes
// with the staging directory.
std::expected<void, Error> restore_archived(const fs::path& archive, const fs::path& source,
                                            const fs::path& destination) {
    if (destination.empty() || destination == destination.root_path()) {
        return std::unexpected(common_error(common_errors::parent_dir_not_found(destination)));
    }
    const fs::path parent = destination.parent_path();
    auto checked = files::archive_file::ArchivedBackupFile::check_in(backups_dir_of(archive), archive);
    if (!checked) {
        const auto& refused = checked.error();
        return std::unexpected(
            file_error(refused.reason == files::archive_file::ArchiveFileRefusal::IsNotAnArchiveFile
                           ? files::is_not_an_archive_file(refused.path)
                           : files::is_not_a_file(refused.path)));
    }
    TRY_MAP(directory::Directory::new_internal(parent, true, 0750), dir_error);
    const auto staging = TRY_MAP(files::wal_file::StagingDir::create(parent), [](IoError e) {
        return common_error(common_errors::create_temp_dir_error(std::move(e)));
    });
    TRY_MAP(archive_functions::unarchive_files(*checked, staging.path(),
                                               progressbar::MaybeProgressBar::empty()),
            [&](archive_functions::Error e) { return unarchive_wal_error(archive, parent, std::move(e)); });
    const fs::path name = source.filename();
    if (name.empty()) {
        return std::unexpected(common_error(common_errors::get_file_name_error(source)));
    }
    const fs::path unpacked = staging.path() / name;
    // An archive without the requested entry fails at the rename below.
    if (sys::lstat(unpacked)) {
        TRY(check_restored_file(unpacked, name.string()));
    }
    TRY_MAP(sys::rename(unpacked, destination), [&](IoError e) {
        return common_error(common_errors::wal_rename_error(unpacked, destination, std::move(e)));
    });
    return {};
}

}  // namespace

// Restores the stored WAL file to the destination, from where the archive holds it
// (`wal_archive::find_stored`): its archive wins over a plain copy.
std::expected<void, Error> RestoreWalOpt::restore_wal() {
    const std::string asked = source_wal_file_path.filename().string();
    const fs::path wal_dir = source_wal_file_path.parent_path();
    std::string name = asked;
    if (asked.ends_with(wal_archive::k_archive_suffix)) {
        auto held = wal_archive::wal_name_of_archive(asked);
        if (!held) {
            return std::unexpected(Error(ErrorKind::ArchiveAskedFor,
                                         Message::keyed("wal_archive_asked_for",
                                                        {{"file_path", path_text(source_wal_file_path)}})));
        }
        name = std::move(*held);
    }
    const auto lookup_failed = [&](IoError e) {
        return common_error(common_errors::copy_file_error(source_wal_file_path, destination_wal_file_path, std::move(e)));
    };
    const sys::Fd dir = TRY_MAP(wal_archive::open_wal_dir(wal_dir), lookup_failed);
    const auto stored = TRY_MAP(wal_archive::find_stored(dir.get(), wal_dir, name), lookup_failed);
    if (!stored) {
        return std::unexpected(Error(ErrorKind::NotInArchive,
                                     Message::keyed("wal_not_in_archive", {{"file_path", path_text(source_wal_file_path)}})));
    }
    if (!stored->compressed) {
        return restore_plain(wal_dir / stored->stored_name, destination_wal_file_path);
    }
    return restore_archived(wal_dir / stored->stored_name, wal_dir / name, destination_wal_file_path);
}

}  // namespace dorvane::subcommands::restore::restore_wal
