#include "incremental/incremental.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "errors/try.hpp"
#include "files/files.hpp"
#include "fs_utils/paths.hpp"
#include "fs_utils/target_tree.hpp"
#include "sys/at.hpp"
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

std::expected<void, Error> restore_incremental_file(sys::Fd increment, const fs::path& increment_path,
                                                    fs_utils::TargetTree& tree, const fs::path& relative) {
    const fs::path target = tree.root() / relative;
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("restoring_file_msg", {{"path", path_text(increment_path)}}));
    }

    // The target: the file restored so far, or a new one; never a link.
    bool created = false;
    sys::Fd target_fd;
    auto existing = tree.open_file(relative, O_RDWR);
    if (!existing) {
        return std::unexpected(common_error(common_errors::open_file_error(target, std::move(existing).error())));
    }
    if (*existing) {
        target_fd = std::move(**existing);
    } else {
        auto made = tree.create_file(relative, 0666);
        if (!made) {
            return std::unexpected(common_error(common_errors::not_found(target, std::move(made).error())));
        }
        target_fd = std::move(*made);
        created = true;
    }
    const auto remove_target = [&]() -> sys::Result<void> { return tree.remove_file(relative); };

    bitmap::IncrementReader reader(increment.get(), increment_path);
    auto applied = bitmap::Bitmap::apply_modified_pages(target_fd.get(), target, reader);
    target_fd = sys::Fd();
    if (applied) {
        return {};
    }
    if (created) {
        (void)remove_target();
    }
    if (is_map_fork(target)) {
        // A map fork holding some of its new pages would mislead the server; without the
        // file it rebuilds the map.
        if (!created) {
            if (auto removed = remove_target(); !removed) {
                return std::unexpected(common_error(common_errors::remove_file(target, std::move(removed).error())));
            }
        }
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("broken_map_file_removed", {{"path", path_text(target)}}));
        return {};
    }
    return std::unexpected(bitmap_error(std::move(applied).error()));
}

namespace {

// Opens an increment for reading without following a link or waiting on a FIFO: it
// must be a regular file.
std::expected<sys::Fd, Error> open_increment(int dir_fd, const fs::path& name, const fs::path& shown) {
    auto fd = sys::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        const int code = fd.error().code();
        if (code == ELOOP || code == ENXIO || code == ENOENT || code == ENOTDIR) {
            return std::unexpected(file_error(files::is_not_a_file(shown)));
        }
        return std::unexpected(common_error(common_errors::not_found(shown, ::errors::IoError(code, shown))));
    }
    const auto st = sys::fstat(fd->get(), shown);
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(file_error(files::is_not_a_file(shown)));
    }
    return std::move(*fd);
}

// The file's directory as a tree of its own, made with its missing parents.
std::expected<std::unique_ptr<fs_utils::TargetTree>, Error> tree_of(const fs::path& file) {
    const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    auto tree = fs_utils::TargetTree::open_made(parent, 0777);
    if (!tree) {
        return std::unexpected(common_error(common_errors::create_file_error(parent, std::move(tree).error())));
    }
    return std::move(*tree);
}

}  // namespace

std::expected<void, Error> restore_incremental_file(const fs::path& increment, const fs::path& target) {
    // A bare name lies in the working directory.
    if (!target.has_filename()) {
        return std::unexpected(common_error(common_errors::parent_dir_not_found(target)));
    }
    auto increment_fd = TRY(open_increment(AT_FDCWD, increment, increment));
    auto tree = TRY(tree_of(target));
    return restore_incremental_file(std::move(increment_fd), increment, *tree, target.filename());
}

namespace {

// Applies the increment `relative` (a name ending in the suffix) below `tree` to the
// file beside it; `path` names the increment in messages.
std::expected<void, Error> apply_in_tree(fs_utils::TargetTree& tree, const fs::path& relative, const fs::path& path) {
    const std::string& native = relative.native();
    // The increment must be a regular file of the target alone: a link, a FIFO or
    // another name of a file outside is no increment.
    auto increment = tree.open_file(relative, O_RDONLY);
    if (!increment || !*increment) {
        return std::unexpected(file_error(files::is_not_a_file(path)));
    }
    const fs::path target = native.substr(0, native.size() - k_incremental_suffix.size());
    // A failed application keeps the increment, so that the restore can be examined
    // or repeated; only an applied increment is consumed.
    auto result = restore_incremental_file(std::move(**increment), path, tree, target);
    if (result) {
        (void)tree.remove_file(relative);
    }
    return result;
}

}  // namespace

std::expected<void, Error> apply_incremental_file(fs::path path) {
    const auto name = final_name(path);
    if (!name) {
        return std::unexpected(file_error(files::file_name_missing(path)));
    }
    if (!name->native().ends_with(k_incremental_suffix)) {
        return {};
    }
    // The increment and its target are both reached from their directory, neither
    // through a link.
    auto opened = fs_utils::TargetTree::open(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    if (!opened) {
        return std::unexpected(file_error(files::is_not_a_file(path)));
    }
    return apply_in_tree(**opened, *name, path);
}

std::expected<void, Error> apply_incremental_file(fs_utils::TargetTree& tree, const fs::path& relative) {
    if (!relative.has_filename() || !relative.native().ends_with(k_incremental_suffix)) {
        return {};
    }
    return apply_in_tree(tree, relative, tree.root() / relative);
}

}  // namespace dorvane::incremental
