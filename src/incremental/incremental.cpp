#include "incremental/incremental.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "fs_utils/paths.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::incremental {

namespace fs = std::filesystem;
using ::errors::Message;
using ::errors::path_text;
using ::errors::share;

namespace {

constexpr const char* k_log_target = "dorvane::incremental";

Error wrapping(ErrorKind kind, const char* name, ::errors::CausePtr source) {
    return Error(kind, Message::text(name), std::move(source));
}

// A free-space or visibility map fork: "16390_fsm", "16390_vm", or a further segment
// of one ("16390_fsm.1"). Only the file's own name counts, never a directory above it.
bool is_map_fork(const fs::path& target) {
    std::string name = target.filename().native();
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size() &&
                                          name.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
        name.resize(dot);
    }
    return name.ends_with("_fsm") || name.ends_with("_vm");
}

// The last component that names something: "a/b/" gives "b"; "/", "" and names
// ending in "." or ".." give none.
std::optional<fs::path> final_name(const fs::path& path) {
    std::optional<fs::path> last;
    for (const auto& part : path) {
        if (!part.empty() && part != "/") {
            last = part;
        }
    }
    if (!last || *last == "." || *last == "..") {
        return std::nullopt;
    }
    return last;
}

}  // namespace

Error bitmap_error(bitmap::Error source) {
    return wrapping(ErrorKind::BitmapError, "BitmapError", share(std::move(source)));
}
Error file_error(files::Error source) { return wrapping(ErrorKind::FileError, "FileError", share(std::move(source))); }
Error directory_error(directory::Error source) {
    return wrapping(ErrorKind::DirectoryError, "DirectoryError", share(std::move(source)));
}
Error wd_error(::errors::CausePtr source) { return wrapping(ErrorKind::WdError, "WdError", std::move(source)); }
Error tablespaces_error(::errors::CausePtr source) {
    return wrapping(ErrorKind::TablespacesError, "TablespacesError", std::move(source));
}
Error start_lsn_missing(const std::string& identifier) {
    return Error(ErrorKind::StartLsnMissing, Message::keyed("start_lsn_missing", {{"identifier", identifier}}));
}
Error common_error(common_errors::Error source) {
    return wrapping(ErrorKind::CommonError, "CommonError", share(std::move(source)));
}
Error remote_error(::errors::CausePtr source) {
    return wrapping(ErrorKind::RemoteError, "RemoteError", std::move(source));
}

std::expected<IncrementalBackupsInfo, Error> IncrementalBackupsInfo::new_(const catalog::Catalog& catalog,
                                                                          const catalog::Identifier& parent) {
    const auto backups = catalog.backups_chain(parent);
    if (!backups) {
        return std::unexpected(common_error(common_errors::no_progenitor_backup(parent.text())));
    }
    std::vector<fs::path> chain;
    chain.reserve(backups->size());
    for (const catalog::Backup* backup : *backups) {
        chain.push_back(catalog.backup_path(backup->identifier()));
    }
    const auto start = catalog.backup(parent)->start_lsn_value();
    if (!start) {
        return std::unexpected(start_lsn_missing(parent.text()));
    }
    return IncrementalBackupsInfo(std::move(chain), *start);
}

std::vector<FileLocation> IncrementalBackupsInfo::file_locations(const fs::path& relative_dir) const {
    std::vector<FileLocation> locations;
    locations.reserve(chain_.size());
    for (const fs::path& dir : chain_) {
        locations.push_back(FileLocation{dir, dir / relative_dir});
    }
    return locations;
}

bool should_skip_file_incremental(std::string_view file_name) {
    return file_name == "PG_VERSION" || file_name == "pg_control" || file_name == "pg_filenode.map" ||
           file_name == "pg_internal.init";
}

std::expected<void, Error> restore_incremental_file(const fs::path& increment, const fs::path& target) {
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("restoring_file_msg", {{"path", path_text(increment)}}));
    }

    // The target: the file restored so far, or a new one.
    bool created = false;
    sys::Fd target_fd;
    if (sys::stat(target)) {
        auto opened = sys::open(target, O_RDWR | O_CLOEXEC);
        if (!opened) {
            return std::unexpected(common_error(common_errors::not_found(target, std::move(opened).error())));
        }
        target_fd = std::move(*opened);
    } else {
        // A bare name lies in the working directory.
        const fs::path parent = target.parent_path();
        if (!target.has_filename()) {
            return std::unexpected(common_error(common_errors::parent_dir_not_found(target)));
        }
        if (!parent.empty() && !sys::stat(parent)) {
            if (auto made = fs_utils::make_dirs(parent, 0777); !made) {
                return std::unexpected(common_error(common_errors::create_file_error(parent, std::move(made).error())));
            }
        }
        auto opened = sys::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (!opened) {
            return std::unexpected(common_error(common_errors::not_found(target, std::move(opened).error())));
        }
        target_fd = std::move(*opened);
        created = true;
    }

    auto increment_fd = sys::open(increment, O_RDONLY | O_CLOEXEC);
    if (!increment_fd) {
        target_fd = sys::Fd();
        if (created) {
            (void)sys::unlink(target);
        }
        return std::unexpected(common_error(common_errors::not_found(increment, std::move(increment_fd).error())));
    }

    bitmap::IncrementReader reader(increment_fd->get(), increment);
    auto applied = bitmap::Bitmap::apply_modified_pages(target_fd.get(), target, reader);
    target_fd = sys::Fd();
    if (applied) {
        return {};
    }
    if (created) {
        (void)sys::unlink(target);
    }
    if (is_map_fork(target)) {
        // A map fork holding some of its new pages would mislead the server; without the
        // file it rebuilds the map.
        if (!created) {
            if (auto removed = sys::unlink(target); !removed && removed.error().code() != ENOENT) {
                return std::unexpected(common_error(common_errors::remove_file(target, std::move(removed).error())));
            }
        }
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("broken_map_file_removed", {{"path", path_text(target)}}));
        return {};
    }
    return std::unexpected(bitmap_error(std::move(applied).error()));
}

std::expected<void, Error> apply_incremental_file(fs::path path) {
    const auto name = final_name(path);
    if (!name) {
        return std::unexpected(file_error(files::file_name_missing(path)));
    }
    const std::string& native = name->native();
    if (!native.ends_with(k_incremental_suffix)) {
        return {};
    }
    const auto st = sys::stat(path);
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(file_error(files::is_not_a_file(path)));
    }
    const fs::path target = path.parent_path() / native.substr(0, native.size() - k_incremental_suffix.size());
    // A failed application keeps the increment, so that the restore can be examined
    // or repeated; only an applied increment is consumed.
    auto result = restore_incremental_file(path, target);
    if (result) {
        (void)sys::unlink(path);
    }
    return result;
}

}  // namespace dorvane::incremental
