#include "subcommands/backup/backup_wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "common_errors.hpp"
#include "directory/directory.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/wal_file/wal_file.hpp"
#include "fs_utils/file_copy.hpp"
#include "fs_utils/target_tree.hpp"
#include "logging/logging.hpp"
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

Error dir_error(directory::Error cause) {
    return Error(ErrorKind::DirError, Message::text("DirError"), share(std::move(cause)));
}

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

// Creates the WAL directory with its missing parents and syncs the directory above
// each one made, so that a stored file cannot vanish with a directory entry lost in
// a crash.
std::expected<void, Error> make_wal_dir(const fs::path& wal_dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = wal_dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    if (auto made = fs_utils::TargetTree::open_made(wal_dir, 0777); !made) {
        return std::unexpected(common_error(common_errors::make_dir_error(wal_dir, std::move(made).error())));
    }
    for (const fs::path& made : missing) {
        const fs::path parent = made.parent_path().empty() ? fs::path(".") : made.parent_path();
        TRY_MAP(sys::fsync_dir(parent),
                [&](IoError e) { return common_error(common_errors::flush_error(parent, std::move(e))); });
    }
    return {};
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

// Whether the plain copy at `stored` holds exactly the bytes of `source`.
std::expected<bool, Error> same_plain(const fs::path& source, const fs::path& stored, const fs::path& wal_dir) {
    const auto source_failed = [&](IoError e) {
        return common_error(common_errors::copy_file_error(source, wal_dir, std::move(e)));
    };
    auto source_file = TRY_MAP(archive::byte_stream::FileSource::open(source), source_failed);
    auto stored_file = TRY_MAP(archive::byte_stream::FileSource::open(stored), [&](IoError e) {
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

// Whether the archive at `stored` holds exactly one entry, a regular file named
// `name` with the bytes of `source`. An archive that cannot be read to its end is
// not the same: its reading error comes back as the cause.
std::expected<bool, Error> same_archive(const fs::path& source, std::string_view name, const fs::path& stored) {
    const auto source_failed = [&](IoError e) {
        return compress_error(
            archive_functions::common_error(common_errors::open_file_error(source, std::move(e))));
    };
    auto source_file = TRY_MAP(archive::byte_stream::FileSource::open(source), source_failed);
    auto stored_file = TRY_MAP(archive::byte_stream::FileSource::open(stored), [&](IoError e) {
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
std::expected<void, Error> keep_stored(const fs::path& stored, const fs::path& wal_dir, std::string_view name,
                                       const fs::path& source,
                                       const std::function<std::expected<bool, Error>()>& same_content) {
    if (!TRY(same_content())) {
        return std::unexpected(stored_with_other_content(stored, name, source));
    }
    const auto flush_failed = [](const fs::path& path) {
        return [path](IoError e) { return common_error(common_errors::flush_error(path, std::move(e))); };
    };
    // An earlier run may have stopped between its rename and its directory sync.
    auto fd = TRY_MAP(sys::open(stored, O_RDONLY), flush_failed(stored));
    TRY_MAP(sys::fsync(fd.get(), stored), flush_failed(stored));
    TRY_MAP(sys::fsync_dir(wal_dir), flush_failed(wal_dir));
    return {};
}

// Moves the staged file, already synced, to its final name unless that name was
// taken meanwhile, then syncs the WAL directory.
std::expected<void, Error> commit(const fs::path& staged, const fs::path& stored, const fs::path& wal_dir,
                                  std::string_view name, const fs::path& source,
                                  const std::function<std::expected<bool, Error>()>& same_content) {
    auto moved = sys::rename_noreplace(staged, stored);
    if (!moved) {
        if (moved.error().code() == EEXIST) {
            return keep_stored(stored, wal_dir, name, source, same_content);
        }
        return std::unexpected(
            common_error(common_errors::wal_rename_error(staged, stored, std::move(moved).error())));
    }
    TRY_MAP(sys::fsync_dir(wal_dir),
            [&](IoError e) { return common_error(common_errors::flush_error(wal_dir, std::move(e))); });
    return {};
}

// The archive may hold the file in the other form already (a plain copy beside an
// archive of the same name, or the other way round): restoring hands out one of
// them, so both must hold the same bytes. An existing one in the other form with
// those bytes is kept and nothing is added; with other bytes the file is refused.
// Answers whether the other form settled the matter.
std::expected<bool, Error> kept_in_other_form(const fs::path& source, const fs::path& wal_dir, const std::string& name,
                                              bool compressing) {
    const fs::path other = compressing ? wal_dir / name : archive_functions::archive_path(wal_dir, name);
    if (!sys::lstat(other)) {
        return false;
    }
    TRY(keep_stored(other, wal_dir, name, source, [&] {
        return compressing ? same_plain(source, other, wal_dir) : same_archive(source, name, other);
    }));
    return true;
}

std::expected<void, Error> store_plain(const fs::path& source, const fs::path& wal_dir, const std::string& name) {
    const fs::path stored = wal_dir / name;
    const auto same_content = [&] { return same_plain(source, stored, wal_dir); };
    if (sys::lstat(stored)) {
        TRY(keep_stored(stored, wal_dir, name, source, same_content));
        TRY(kept_in_other_form(source, wal_dir, name, false));
        return {};
    }
    if (TRY(kept_in_other_form(source, wal_dir, name, false))) {
        return {};
    }
    const auto staging = TRY_MAP(files::wal_file::StagingDir::create(wal_dir), staging_failed);
    const fs::path staged = staging.path() / name;
    TRY_MAP(fs_utils::copy_file_contents(source, staged),
            [&](IoError e) { return common_error(common_errors::copy_file_error(source, wal_dir, std::move(e))); });
    const auto flush_failed = [&](IoError e) { return common_error(common_errors::flush_error(staged, std::move(e))); };
    auto fd = TRY_MAP(sys::open(staged, O_RDONLY), flush_failed);
    TRY_MAP(sys::fsync(fd.get(), staged), flush_failed);
    return commit(staged, stored, wal_dir, name, source, same_content);
}

std::expected<void, Error> store_compressed(const fs::path& source, const fs::path& wal_dir,
                                            const std::string& name) {
    const fs::path stored = archive_functions::archive_path(wal_dir, name);
    const auto same_content = [&] { return same_archive(source, name, stored); };
    if (sys::lstat(stored)) {
        TRY(keep_stored(stored, wal_dir, name, source, same_content));
        TRY(kept_in_other_form(source, wal_dir, name, true));
        return {};
    }
    if (TRY(kept_in_other_form(source, wal_dir, name, true))) {
        return {};
    }
    const auto staging = TRY_MAP(files::wal_file::StagingDir::create(wal_dir), staging_failed);
    // The archive is written and synced inside the staging directory under its final
    // file name.
    // One thread: for one segment, starting compressing workers costs more than they
    // save (measured 60 against 85 ms a 16 MiB segment with eight); the archive is the
    // same either way.
    TRY_MAP(archive_functions::compress_wal(source, name, staging.path(), 1), compress_error);
    const fs::path staged = archive_functions::archive_path(staging.path(), name);
    return commit(staged, stored, wal_dir, name, source, same_content);
}

}  // namespace

// Stores the WAL file under its name in the WAL directory of the backups directory.
std::expected<void, Error> BackupWalOpt::backup_wal() {
    TRY(check_wal_file_name(wal_file_name));  // one file name, never a path
    const fs::path wal_dir = catalog_dir / "wal";
    TRY(make_wal_dir(wal_dir));
    if (compress_level) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("compress_level_deprecated"));
    }
    if (!compress) {
        return store_plain(wal_file_path, wal_dir, wal_file_name);
    }
    TRY_MAP(directory::Directory::new_internal(wal_dir, true, 0750), dir_error);
    return store_compressed(wal_file_path, wal_dir, wal_file_name);
}

}  // namespace dorvane::subcommands::backup::backup_wal
