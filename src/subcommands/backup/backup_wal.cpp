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
#include "files/wal_file/segment_header.hpp"
#include "files/wal_file/wal_archive.hpp"
#include "files/wal_file/wal_file.hpp"
#include "files/wal_file/wal_name.hpp"
#include "fs_utils/entry_owner.hpp"
#include "fs_utils/file_copy.hpp"
#include "fs_utils/target_tree.hpp"
#include "logging/logging.hpp"
#include "sys/at.hpp"
#include "sys/rename.hpp"
#include "subcommands/backup/wal_segment_check.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup::backup_wal {

Error refusal(StoreError cause) {
    return Error(ErrorKind::CommonError, errors::Message::text("CommonError"), errors::share(std::move(cause)));
}

namespace {

namespace fs = std::filesystem;
namespace archive = files::archive_file;
namespace archive_functions = files::archive_file::archive_functions;
using errors::IoError;
using errors::Message;
using errors::path_text;
using errors::share;
using files::archive_file::byte_stream::ByteSource;
using files::wal_file::wal_archive::StoredWal;
namespace wal_archive = files::wal_file::wal_archive;
namespace wal_name = files::wal_file::wal_name;

constexpr std::string_view k_log_target = "dorvane::subcommands::backup::backup_wal";

Error common_error(common_errors::Error cause) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), share(std::move(cause)));
}

Error store_error(StoreError cause) { return refusal(std::move(cause)); }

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

// Whether the stored form `stored` holds exactly `name` with the bytes of `source`: a
// plain copy of that length, or an archive of the one regular entry `name` and
// nothing after it. An archive that cannot be read to its end is not the same: its
// reading error comes back as the cause.
std::expected<bool, Error> same_content(const fs::path& source, const WalDir& wal, const StoredWal& stored,
                                        const std::string& name) {
    const fs::path path = wal.path / stored.stored_name;
    const auto source_failed = [&](IoError e) {
        return common_error(common_errors::copy_file_error(source, wal.path, std::move(e)));
    };
    const auto stored_failed = [&](IoError e) {
        if (stored.compressed) {
            auto why = archive_functions::archive_entries_error(path_text(path), std::move(e));
            return stored_with_other_content(path, name, source, share(std::move(why)));
        }
        return common_error(common_errors::read_file(path, std::move(e)));
    };
    auto source_file = TRY_MAP(archive::byte_stream::FileSource::open(source), source_failed);
    auto content = TRY_MAP(wal_archive::StoredContent::open(wal.fd(), wal.path, stored), stored_failed);
    const auto source_st = TRY_MAP(sys::fstat(source_file.fd(), source), source_failed);
    if (!content->is_regular() || content->name() != name ||
        content->size() != static_cast<std::uint64_t>(source_st.st_size)) {
        return false;
    }
    auto same = same_bytes(content->data(), source_file);
    if (!same) {
        ReadFailure failure = std::move(same).error();
        return std::unexpected(failure.stored ? stored_failed(std::move(failure.io)) : source_failed(std::move(failure.io)));
    }
    if (!*same) {
        return false;
    }
    return TRY_MAP(content->ends_after(), stored_failed);
}

// A stored file is never replaced: when it holds what would be stored it is made
// durable and kept, otherwise the command fails and leaves it alone.
std::expected<void, Error> keep_stored(const WalDir& wal, const StoredWal& stored, const std::string& name,
                                       const fs::path& source) {
    const fs::path path = wal.path / stored.stored_name;
    if (!TRY(same_content(source, wal, stored, name))) {
        return std::unexpected(stored_with_other_content(path, name, source));
    }
    const auto flush_failed = [](const fs::path& p) {
        return [p](IoError e) { return common_error(common_errors::flush_error(p, std::move(e))); };
    };
    // An earlier run may have stopped between its rename and its directory sync.
    auto fd = TRY_MAP(sys::open_beneath(wal.fd(), stored.stored_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, path),
                      flush_failed(path));
    TRY_MAP(sys::fsync(fd.get(), path), flush_failed(path));
    TRY_MAP(sys::fsync(wal.fd(), wal.path), flush_failed(wal.path));
    return {};
}

// The archive holds one file per name, in whichever forms: when it holds `name`
// already, every form must hold the bytes of `source` (restoring hands out one of
// them), and nothing is added. Answers whether it did.
std::expected<bool, Error> kept_as_stored(const fs::path& source, const WalDir& wal, const std::string& name) {
    const auto forms = TRY_MAP(wal_archive::stored_forms(wal.fd(), wal.path, name), [&](IoError e) {
        return common_error(common_errors::metadata_error(wal.path / name, std::move(e)));
    });
    for (const StoredWal& form : forms) {
        TRY(keep_stored(wal, form, name, source));
    }
    return !forms.empty();
}

// An archive that an earlier version wrote for "S.partial" stands at the name of the
// archive of segment "S". It is moved to its own name, "S.partial.tar.lz4", so that
// both are kept and each is found as itself; when that name is taken too, the
// segment is refused and nothing is moved.
std::expected<void, Error> move_former_archive(const WalDir& wal, const std::string& stored_name,
                                               const std::string& name, const fs::path& source) {
    const fs::path path = wal.path / stored_name;
    const auto status = TRY_MAP(sys::lstatat(wal.fd(), stored_name, path), [&](IoError e) {
        return common_error(common_errors::metadata_error(path, std::move(e)));
    });
    if (!status) {
        return {};
    }
    auto content = wal_archive::StoredContent::open(wal.fd(), wal.path, StoredWal{stored_name, true});
    std::optional<wal_name::WalFileName> held;
    if (content) {
        held = wal_name::read_wal_file_name((*content)->name());
    }
    const auto taken = [&] {
        return store_error(StoreError(StoreErrorKind::ArchiveNameTaken,
                                      Message::keyed("wal_archive_name_taken", {{"path", path_text(path)},
                                                                                {"name", name},
                                                                                {"source", path_text(source)}})));
    };
    if (!held) {
        return std::unexpected(taken());
    }
    const std::string own = wal_archive::archive_name(held->text);
    auto moved = sys::renameat_noreplace(wal.fd(), stored_name, wal.fd(), own, path, wal.path / own);
    if (!moved) {
        if (moved.error().code() == EEXIST) {
            return std::unexpected(taken());
        }
        return std::unexpected(
            common_error(common_errors::wal_rename_error(path, wal.path / own, std::move(moved).error())));
    }
    TRY_MAP(sys::fsync(wal.fd(), wal.path),
            [&](IoError e) { return common_error(common_errors::flush_error(wal.path, std::move(e))); });
    return {};
}

// Moves the staged file `stored_name`, already synced, to that name in the WAL
// directory unless the name was taken meanwhile, then syncs the WAL directory.
std::expected<void, Error> commit(const files::wal_file::StagingDir& staging, const WalDir& wal,
                                  const StoredWal& stored, const std::string& name, const fs::path& source) {
    const fs::path staged = staging.path() / stored.stored_name;
    const fs::path path = wal.path / stored.stored_name;
    const int staging_fd = TRY_MAP(staging.tree().directory(""), [&](IoError e) {
        return common_error(common_errors::wal_rename_error(staged, path, std::move(e)));
    }).get();
    auto moved = sys::renameat_noreplace(staging_fd, stored.stored_name, wal.fd(), stored.stored_name, staged, path);
    if (!moved) {
        if (moved.error().code() == EEXIST) {
            return keep_stored(wal, stored, name, source);
        }
        return std::unexpected(common_error(common_errors::wal_rename_error(staged, path, std::move(moved).error())));
    }
    TRY_MAP(sys::fsync(wal.fd(), wal.path),
            [&](IoError e) { return common_error(common_errors::flush_error(wal.path, std::move(e))); });
    return {};
}

std::expected<void, Error> store_plain(const fs::path& source, const WalDir& wal, const std::string& name) {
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
    return commit(staging, wal, StoredWal{name, false}, name, source);
}

std::expected<void, Error> store_compressed(const fs::path& source, const WalDir& wal, const std::string& name) {
    const std::string stored_name = wal_archive::archive_name(name);
    TRY(move_former_archive(wal, stored_name, name, source));
    const auto staging = TRY_MAP(files::wal_file::StagingDir::create_in(*wal.tree), staging_failed);
    // The archive is written and synced inside the staging directory under its final
    // file name.
    // One thread: for one segment, starting compressing workers costs more than they
    // save (measured 60 against 85 ms a 16 MiB segment with eight); the archive is the
    // same either way.
    TRY_MAP(archive_functions::compress_wal(source, name, staging.tree(), stored_name, 1), compress_error);
    return commit(staging, wal, StoredWal{stored_name, true}, name, source);
}

}  // namespace

// Stores the WAL file under its name in the WAL directory of the backups directory.
std::expected<void, Error> BackupWalOpt::backup_wal() {
    TRY(check_wal_file_name(wal_file_name));  // one file name, never a path
    const auto name = TRY(wal_segment_check::known_wal_name(wal_file_name, wal_file_path));
    const WalDir wal = TRY(open_wal_dir(catalog_dir));
    if (compress_level) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("compress_level_deprecated"));
    }
    if (TRY(kept_as_stored(wal_file_path, wal, wal_file_name))) {
        return {};  // stored before, with these bytes
    }
    if (name.holds_segment()) {
        const auto header = TRY(wal_segment_check::check_own_header(wal_file_path, name));  // the segment it is named
        TRY(wal_segment_check::check_against_archive(wal_file_path, name, header, wal.fd(), wal.path, catalog_dir));
    }
    if (!compress) {
        return store_plain(wal_file_path, wal, wal_file_name);
    }
    return store_compressed(wal_file_path, wal, wal_file_name);
}

}  // namespace dorvane::subcommands::backup::backup_wal
