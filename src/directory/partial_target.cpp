#include "directory/partial_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "errors/try.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::directory::partial_target {

namespace fs = std::filesystem;
using ::errors::CausePtr;

namespace {

constexpr const char* k_log_target = "dorvane::directory";

CausePtr io_cause(const std::error_code& ec, const fs::path& path) {
    return ::errors::share(::errors::IoError(ec.value(), path));
}

}  // namespace

void PartialTarget::note(const fs::path& path) {
    if (remote_ != nullptr) {
        auto is_dir = remote_->check_dir(path);
        if (!is_dir) {
            return;
        }
        if (!*is_dir) {
            auto parents = remote_missing_parents(path);
            if (!parents) {
                return;
            }
            noted_.push_back({path, false, std::move(*parents), std::nullopt});
            leftovers::note_remote_target(path, false, noted_.back().missing_parents);
            return;
        }
        if (auto empty = remote_->check_dir_empty(path); empty && *empty) {
            noted_.push_back({path, true, {}, std::nullopt});
            leftovers::note_remote_target(path, true, {});
        }
        return;
    }
    // A link naming an empty directory is that directory (a common layout); the link
    // itself is kept, as a directory that existed is.
    auto status = sys::stat(path);
    if (!status) {
        if (status.error().code() == ENOENT && !sys::lstat(path)) {
            noted_.push_back({path, false, missing_parents(path), std::nullopt});
            leftovers::note_target(path, false, noted_.back().missing_parents);
        }
        return;
    }
    std::error_code ec;
    if (S_ISDIR(status->st_mode) && fs::is_empty(path, ec) && !ec) {
        noted_.push_back({path, true, {}, std::nullopt});
        leftovers::note_target(path, true, {});
    }
}

std::expected<void, Error> PartialTarget::claim(const fs::path& path, mode_t mode) {
    // A link naming a directory is that directory, as in `note`.
    const bool missing = !sys::stat(path) && !sys::lstat(path);
    std::vector<fs::path> parents;
    if (missing) {
        parents = missing_parents(path);
        if (!parents.empty()) {
            TRY(Directory::new_internal(path.parent_path(), true, mode));
        }
        // Made exclusively: a directory that appears meanwhile is another's.
        if (auto made = sys::mkdir(path, mode); !made) {
            if (made.error().code() == EEXIST) {
                return std::unexpected(target_in_use(path));
            }
            return std::unexpected(
                common_error(common_errors::make_dir_error(path, std::move(made).error())));
        }
    }
    auto opened = sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (missing ? O_NOFOLLOW : 0));
    if (!opened) {
        // Not a directory (or gone): the emptiness check that follows says what is there.
        return {};
    }
    auto locked = sys::try_lock_exclusive(opened->get(), path);
    if (!locked) {
        return std::unexpected(common_error(common_errors::unexpected_io_error(std::move(locked).error())));
    }
    if (!*locked) {
        return std::unexpected(target_in_use(path));
    }
    const auto status = sys::fstat(opened->get(), path);
    if (!status) {
        return std::unexpected(common_error(common_errors::unexpected_io_error(std::move(status).error())));
    }
    std::error_code ec;
    if (missing || (fs::is_empty(path, ec) && !ec)) {
        noted_.push_back({path, !missing, std::move(parents), leftovers::Identity{status->st_dev, status->st_ino}});
        leftovers::note_target(path, !missing, noted_.back().missing_parents, opened->get());
    }
    claims_.push_back(std::move(*opened));
    return {};
}

void PartialTarget::finished() const { leftovers::targets_settled(); }

PartialTarget PartialTarget::from_notes(const std::vector<leftovers::Target>& targets, files::RemoteTarget* remote) {
    PartialTarget restored(remote);
    for (const leftovers::Target& target : targets) {
        if (target.remote == (remote != nullptr)) {
            restored.noted_.push_back({target.path, target.existed, target.missing_parents, target.claimed});
        }
    }
    return restored;
}

std::vector<fs::path> PartialTarget::missing_parents(const fs::path& path) {
    std::vector<fs::path> missing;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    for (fs::path parent = absolute.lexically_normal().parent_path();
         !parent.empty() && parent != parent.root_path() && !sys::lstat(parent); parent = parent.parent_path()) {
        missing.push_back(parent);
    }
    return missing;
}

std::expected<std::vector<fs::path>, CausePtr> PartialTarget::remote_missing_parents(const fs::path& path) const {
    std::vector<fs::path> missing;
    for (fs::path parent = path.lexically_normal().parent_path();
         !parent.empty() && parent != parent.root_path() && !TRY(remote_->check_dir(parent));
         parent = parent.parent_path()) {
        missing.push_back(parent);
    }
    return missing;
}

// Whether anything written was there to remove: a target the command only created,
// and left empty, is removed without counting (a refusal before the copy wrote nothing).
std::expected<bool, CausePtr> PartialTarget::clear(const Noted& target) const {
    if (remote_ != nullptr) {
        const bool is_dir = TRY(remote_->check_dir(target.path));
        if (!is_dir) {
            return false;
        }
        const bool empty = TRY(remote_->check_dir_empty(target.path));
        if (target.existed && empty) {
            return false;
        }
        TRY(remote_->remove_tree(target.path, target.existed));
        if (!target.existed) {
            // The parents the run made there, deepest first, while they are empty.
            for (const fs::path& parent : target.missing_parents) {
                if (!remote_->remove_empty_dir(parent)) {
                    break;
                }
            }
        }
        return !empty;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target.path, ec))) {
        return false;
    }
    // What stands at the path now is not the directory this run claimed: it is not
    // this run's to touch.
    if (target.claimed && leftovers::directory_identity(target.path) != target.claimed) {
        return false;
    }
    if (!target.existed) {
        const bool empty = fs::is_directory(fs::symlink_status(target.path, ec)) && fs::is_empty(target.path, ec);
        fs::remove_all(target.path, ec);
        if (ec) {
            return std::unexpected(io_cause(ec, target.path));
        }
        // The parents the run made on the way, deepest first, while they are empty.
        for (const fs::path& parent : target.missing_parents) {
            if (auto removed = sys::rmdir(parent); !removed) {
                break;
            }
        }
        return !empty;
    }
    bool removed = false;
    for (const auto& entry : fs::directory_iterator(target.path, ec)) {
        fs::remove_all(entry.path(), ec);
        if (ec) {
            return std::unexpected(io_cause(ec, entry.path()));
        }
        removed = true;
    }
    if (ec) {
        return std::unexpected(io_cause(ec, target.path));
    }
    return removed;
}

std::expected<void, Error> PartialTarget::remove() const {
    std::optional<Error> first;
    for (const Noted& target : noted_) {
        auto cleared = clear(target);
        const std::string path = ::errors::path_text(target.path);
        if (!cleared) {
            if (!first) {
                first = Error(ErrorKind::PartialCopyLeft, ::errors::Message::keyed("partial_copy_left", {{"path", path}}),
                              std::move(cleared).error());
            }
            continue;
        }
        if (*cleared && logging::enabled(logging::Level::Info)) {
            logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("partial_copy_removed", {{"path", path}}));
        }
    }
    // Whatever is left now, taking it back again would find the same.
    leftovers::targets_settled();
    if (first) {
        return std::unexpected(std::move(*first));
    }
    return {};
}

}  // namespace dorvane::directory::partial_target
