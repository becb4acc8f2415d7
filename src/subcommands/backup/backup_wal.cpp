#include "subcommands/backup/backup_wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "common_errors.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/wal_file/wal_file.hpp"
#include "fs_utils/entry_owner.hpp"
#include "fs_utils/file_copy.hpp"
#include "fs_utils/target_tree.hpp"
#include "logging/logging.hpp"
#include "sys/at.hpp"
#include "sys/rename.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup::backup_wal {

namespace {

namespace fs = std::filesystem;
namespace archive = files::archive_file;
namespace archive_functions = files::archive_file::archive_functions;
using errors::IoError;
using errors::Message;
using errors::path_text;
using errors::share;
using files::archive_file::byte_stream::ByteSource;

constexpr std::string_view k_log_target = "dorvane::subcommands::backup::backup_wal";

Error common_error(common_errors::Error cause) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), share(std::move(cause)));
}

Error store_error(StoreError cause) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), share(std::move(cause)));
}

Error compress_error(archive_functions::Error cause) {
    return Error(ErrorKind::CompressError, Message::text("CompressError"), share(std::move(cause)));
}

Error staging_failed(IoError cause) { return common_error(common_errors::create_temp_dir_error(std::move(cause))); }


Error stored_with_other_content(const fs::path& stored, std::string_view name, const fs::path& source,
                                errors::CausePtr why = nullptr) {
    return store_error(StoreError(StoreErrorKind::StoredWithOtherContent,
                                  Message::keyed("wal_stored_with_other_content",
                                                 {{"path", path_text(stored)},
                                                  {"name", std::string(name)},
                                                  {"source", path_text(source)}}),
                                  std::move(why)));
}

// The name becomes a path component inside the WAL directory, so it must be exactly
// one: anything else would store the file elsewhere or replace the directory itself.
std::expected<void, Error> check_wal_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return std::unexpected(store_error(StoreError(StoreErrorKind::InvalidWalFileName,
                                                      Message::keyed("invalid_wal_file_name", {{"name", name}}))));
    }
    return {};
}

Error backups_dir_of_other_user(const fs::path& dir, const std::string& owner) {
    return store_error(StoreError(StoreErrorKind::BackupsDirOfOtherUser,
                                  Message::keyed("backups_dir_of_other_user", {{"path", path_text(dir)},
                                                                               {"owner", owner},
                                                                               {"command", "backup-wal"},
                                                                               {"user", fs_utils::user_name(::geteuid())}})));
}

// The WAL directory of a backups directory, reached beneath the backups directory's
// descriptor without following a link: a link, or anything else, standing at "wal"
// is refused, never written through. What is made in it belongs to the owner of the
// backups directory and is open to no other user.
struct WalDir {
    std::unique_ptr<fs_utils::TargetTree> backups;
    std::unique_ptr<fs_utils::TargetTree> tree;
    fs::path path;

    [[nodiscard]] int fd() const { return tree->directory("").value().get(); }
};

// Opens the WAL directory, made with its missing parents where missing, and syncs the
// directory above each one made, so that a stored file cannot vanish with a directory
// entry lost in a crash.
std::expected<WalDir, Error> open_wal_dir(const fs::path& catalog_dir) {
    const fs::path wal_dir = catalog_dir / "wal";
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = wal_dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    const auto make_failed = [&](IoError e) {
        return common_error(common_errors::make_dir_error(wal_dir, std::move(e)));
    };
    WalDir wal{TRY_MAP(fs_utils::TargetTree::open_new(catalog_dir, fs_utils::k_backup_dir_mode), make_failed), nullptr,
               wal_dir};
    // Another user's backups directory is refused before anything is written into it.
    const int backups_fd = TRY_MAP(wal.backups->directory(""), make_failed).get();
    const auto status = TRY_MAP(sys::fstat(backups_fd, catalog_dir), make_failed);
    if (const auto owner = fs_utils::foreign_owner(status)) {
        return std::unexpected(backups_dir_of_other_user(catalog_dir, *owner));
    }
    TRY_MAP(wal.backups->directory("wal", fs_utils::k_backup_dir_mode), make_failed);
    wal.tree = TRY_MAP(wal.backups->subtree("wal"), make_failed);
    for (const fs::path& made : missing) {
        const fs::path parent = made.parent_path().empty() ? fs::path(".") : made.parent_path();
        TRY_MAP(sys::fsync_dir(parent),
                [&](IoError e) { return common_error(common_errors::flush_error(parent, std::move(e))); });
    }
    return wal;
}

// The stored file `name` of the WAL directory, opened for reading beneath it: a link
// there is refused, never followed.
sys::Result<archive::byte_stream::FileSource> open_stored(const WalDir& wal, const fs::path& name) {
    const fs::path shown = wal.path / name;
    auto fd = TRY(sys::open_beneath(wal.fd(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, shown));
    return archive::byte_stream::FileSource(std::move(fd), shown);
}

// Whether something stands at `name` in the WAL directory.
std::expected<bool, Error> is_stored(const WalDir& wal, const fs::path& name) {
    const fs::path shown = wal.path / name;
    const auto status = TRY_MAP(sys::lstatat(wal.fd(), name, shown), [&](IoError e) {
        return common_error(common_errors::metadata_error(shown, std::move(e)));
    });
    return status.has_value();
}

// The name of the archive that stores `name`.
fs::path archive_name(const std::string& name) { return archive_functions::archive_path({}, name).filename(); }

// Which side of a comparison could not be read.
struct ReadFailure {
    bool stored;
    IoError io;
};

std::expected<bool, ReadFailure> same_bytes(ByteSource& stored, ByteSource& source) {
    constexpr std::size_t k_chunk = archive::byte_stream::k_chunk_size;
    std::vector<std::byte> a(k_chunk);
    std::vector<std::byte> b(k_chunk);
    for (;;) {
        auto got_stored = archive::byte_stream::read_full(stored, a);
        if (!got_stored) {
            return std::unexpected(ReadFailure{true, std::move(got_stored).error()});
        }
        auto got_source = archive::byte_stream::read_full(source, b);
        if (!got_source) {
            return std::unexpected(ReadFailure{false, std::move(got_source).error()});
        }
        if (*got_stored != *got_source || !std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(*got_stored),
                                                      b.begin())) {
            return false;
        }
        if (*got_stored == 0) {
            return true;
        }
    }
}

// Whether the plain copy `name` holds exactly the bytes of `source`.
std::expected<bool, Error> same_plain(const fs::path& source, const WalDir& wal, const std::string& name) {
    const fs::path stored = wal.path / name;
    const auto source_failed = [&](IoError e) {
        return common_error(common_errors::copy_file_error(source, wal.path, std::move(e)));
    };
    auto source_file = TRY_MAP(archive::byte_stream::FileSource::open(source), source_failed);
    auto stored_file = TRY_MAP(open_stored(wal, name), [&](IoError e) {
        return common_error(common_errors::open_file_error(stored, std::move(e)));
    });
    const auto source_st = TRY_MAP(sys::fstat(source_file.fd(), source), source_failed);
    const auto stored_st = TRY_MAP(sys::fstat(stored_file.fd(), stored), [&](IoError e) {
        return common_error(common_errors::metadata_error(stored, std::move(e)));
    });
    if (!S_ISREG(stored_st.st_mode) || source_st.st_size != stored_st.st_size) {
        return false;
    }
    auto same = same_bytes(stored_file, source_file);
    if (!same) {
        ReadFailure failure = std::move(same).error();
        return std::unexpected(failure.stored
                                   ? common_error(common_errors::read_file(stored, std::move(failure.io)))
                                   : source_failed(std::move(failure.io)));
    }
    return *same;
}

// Whether the archive of `name` holds exactly one entry, a regular file named `name`
// with the bytes of `source`. An archive that cannot be read to its end is not the
// same: its reading error comes back as the cause.
std::expected<bool, Error> same_archive(const fs::path& source, const std::string& name, const WalDir& wal) {
    const fs::path stored = wal.path / archive_name(name);
    const auto source_failed = [&](IoError e) {
        return compress_error(
            archive_functions::common_error(common_errors::open_file_error(source, std::move(e))));
    };
    auto source_file = TRY_MAP(archive::byte_stream::FileSource::open(source), source_failed);
    auto stored_file = TRY_MAP(open_stored(wal, archive_name(name)), [&](IoError e) {
        return common_error(common_errors::open_file_error(stored, std::move(e)));
    });
    const auto damaged = [&](IoError e) {
        auto why = archive_functions::archive_entries_error(path_text(stored), std::move(e));
        return stored_with_other_content(stored, name, source, share(std::move(why)));
    };
    auto decoder = TRY_MAP(archive::lz4_stream::Lz4FrameDecoder::create(stored_file), damaged);
    archive::tar::TarReader reader(decoder);
    auto entry = TRY_MAP(reader.next(), damaged);
    if (!entry || !entry->is_regular() || entry->path != name) {
        return false;
    }
    archive::tar::EntryData data(reader);
    auto same = same_bytes(data, source_file);
    if (!same) {
        ReadFailure failure = std::move(same).error();
        return std::unexpected(failure.stored ? damaged(std::move(failure.io)) : source_failed(std::move(failure.io)));
    }
    if (!*same) {
        return false;
    }
    // Nothing may follow the entry but the end of the archive.
    auto after = TRY_MAP(reader.next(), damaged);
    return !after.has_value();
}

// A stored file of that name is never replaced: when it holds what would be stored
// it is made durable and kept, otherwise the command fails and leaves it alone.
std::expected<void, Error> keep_stored(const WalDir& wal, const fs::path& stored_name, std::string_view name,
                                       const fs::path& source,
                                       const std::function<std::expected<bool, Error>()>& same_content) {
    const fs::path stored = wal.path / stored_name;
    if (!TRY(same_content())) {
        return std::unexpected(stored_with_other_content(stored, name, source));
    }
    const auto flush_failed = [](const fs::path& path) {
        return [path](IoError e) { return common_error(common_errors::flush_error(path, std::move(e))); };
    };
    // An earlier run may have stopped between its rename and its directory sync.
    auto file = TRY_MAP(open_stored(wal, stored_name), flush_failed(stored));
    TRY_MAP(sys::fsync(file.fd(), stored), flush_failed(stored));
    TRY_MAP(sys::fsync(wal.fd(), wal.path), flush_failed(wal.path));
    return {};
}

// Moves the staged file `stored_name`, already synced, to that name in the WAL
// directory unless the name was taken meanwhile, then syncs the WAL directory.
std::expected<void, Error> commit(const files::wal_file::StagingDir& staging, const WalDir& wal,
                                  const fs::path& stored_name, std::string_view name, const fs::path& source,
                                  const std::function<std::expected<bool, Error>()>& same_content) {
    const fs::path staged = staging.path() / stored_name;
    const fs::path stored = wal.path / stored_name;
    const int staging_fd = TRY_MAP(staging.tree().directory(""), [&](IoError e) {
        return common_error(common_errors::wal_rename_error(staged, stored, std::move(e)));
    }).get();
    auto moved = sys::renameat_noreplace(staging_fd, stored_name, wal.fd(), stored_name, staged, stored);
    if (!moved) {
        if (moved.error().code() == EEXIST) {
            return keep_stored(wal, stored_name, name, source, same_content);
        }
        return std::unexpected(
            common_error(common_errors::wal_rename_error(staged, stored, std::move(moved).error())));
    }
    TRY_MAP(sys::fsync(wal.fd(), wal.path),
            [&](IoError e) { return common_error(common_errors::flush_error(wal.path, std::move(e))); });
    return {};
}

// The archive may hold the file in the other form already (a plain copy beside an
// archive of the same name, or the other way round): restoring hands out one of
// them, so both must hold the same bytes. An existing one in the other form with
// those bytes is kept and nothing is added; with other bytes the file is refused.
// Answers whether the other form settled the matter.
std::expected<bool, Error> kept_in_other_form(const fs::path& source, const WalDir& wal, const std::string& name,
                                              bool compressing) {
    const fs::path other = compressing ? fs::path(name) : archive_name(name);
    if (!TRY(is_stored(wal, other))) {
        return false;
    }
    TRY(keep_stored(wal, other, name, source, [&] {
        return compressing ? same_plain(source, wal, name) : same_archive(source, name, wal);
    }));
    return true;
}

std::expected<void, Error> store_plain(const fs::path& source, const WalDir& wal, const std::string& name) {
    const auto same_content = [&] { return same_plain(source, wal, name); };
    if (TRY(is_stored(wal, name))) {
        TRY(keep_stored(wal, name, name, source, same_content));
        TRY(kept_in_other_form(source, wal, name, false));
        return {};
    }
    if (TRY(kept_in_other_form(source, wal, name, false))) {
        return {};
    }
    const auto staging = TRY_MAP(files::wal_file::StagingDir::create_in(*wal.tree), staging_failed);
    const fs::path staged = staging.path() / name;
    TRY_MAP(fs_utils::copy_file_contents(source, staging.tree(), name),
            [&](IoError e) { return common_error(common_errors::copy_file_error(source, wal.path, std::move(e))); });
    const auto flush_failed = [&](IoError e) { return common_error(common_errors::flush_error(staged, std::move(e))); };
    auto fd = TRY_MAP(staging.tree().open_file(name, O_RDONLY), flush_failed);
    if (!fd) {
        return std::unexpected(flush_failed(IoError(ENOENT, staged)));
    }
    TRY_MAP(sys::fsync(fd->get(), staged), flush_failed);
    return commit(staging, wal, name, name, source, same_content);
}

std::expected<void, Error> store_compressed(const fs::path& source, const WalDir& wal, const std::string& name) {
    const fs::path stored_name = archive_name(name);
    const auto same_content = [&] { return same_archive(source, name, wal); };
    if (TRY(is_stored(wal, stored_name))) {
        TRY(keep_stored(wal, stored_name, name, source, same_content));
        TRY(kept_in_other_form(source, wal, name, true));
        return {};
    }
    if (TRY(kept_in_other_form(source, wal, name, true))) {
        return {};
    }
    const auto staging = TRY_MAP(files::wal_file::StagingDir::create_in(*wal.tree), staging_failed);
    // The archive is written and synced inside the staging directory under its final
    // file name.
    // One thread: for one segment, starting compressing workers costs more than they
    // save (measured 60 against 85 ms a 16 MiB segment with eight); the archive is the
    // same either way.
    TRY_MAP(archive_functions::compress_wal(source, name, staging.tree(), 1), compress_error);
    return commit(staging, wal, stored_name, name, source, same_content);
}

}  // namespace

// Stores the WAL file under its name in the WAL directory of the backups directory.
std::expected<void, Error> BackupWalOpt::backup_wal() {
    TRY(check_wal_file_name(wal_file_name));  // one file name, never a path
    const WalDir wal = TRY(open_wal_dir(catalog_dir));
    if (compress_level) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("compress_level_deprecated"));
    }
    if (!compress) {
        return store_plain(wal_file_path, wal, wal_file_name);
    }
    return store_compressed(wal_file_path, wal, wal_file_name);
}

}  // namespace dorvane::subcommands::backup::backup_wal
