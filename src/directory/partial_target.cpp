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

// The parents a run made on the way to a target, deepest first, while they are empty.
void remove_empty_parents(const std::vector<fs::path>& parents) {
    for (const fs::path& parent : parents) {
        if (!sys::rmdir(parent)) {
            break;
        }
    }
}

// Gives the owner full access to `path` and every directory below it, top down; links
// are not followed, but with `follow` the one at `path` itself.
void open_up(const fs::path& path, bool follow = false) {
    auto status = follow ? sys::stat(path) : sys::lstat(path);
    if (!status || !S_ISDIR(status->st_mode)) {
        return;
    }
    if ((status->st_mode & S_IRWXU) != S_IRWXU) {
        (void)sys::chmod(path, (status->st_mode & 07777) | S_IRWXU);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
        open_up(entry.path());
    }
}

}  // namespace

std::expected<void, Error> PartialTarget::claim(const fs::path& path, mode_t mode) {
    if (remote_ != nullptr) {
        return claim_remote(path, mode);
    }
    // A link naming a directory is that directory (a common layout); the link itself
    // is kept, as a directory that existed is.
    const bool missing = !sys::stat(path) && !sys::lstat(path);
    std::vector<fs::path> parents;
    if (missing) {
        parents = missing_parents(path);
        // Told before anything is made: a stop from here on takes back what was made.
        leftovers::note_target(path, false, parents);
        leftovers::hold_point("target_noted");
        const auto abandon = [&](Error error) -> std::expected<void, Error> {
            remove_empty_parents(parents);
            return std::unexpected(std::move(error));
        };
        if (!parents.empty()) {
            if (auto made = Directory::new_internal(path.parent_path(), true, mode); !made) {
                return abandon(std::move(made).error());
            }
        }
        // Made exclusively: a directory that appears meanwhile is another's.
        if (auto made = sys::mkdir(path, mode); !made) {
            if (made.error().code() == EEXIST) {
                return abandon(target_in_use(path));
            }
            return abandon(common_error(common_errors::make_dir_error(path, std::move(made).error())));
        }
        leftovers::hold_point("target_made");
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
    if (missing) {
        noted_.push_back({path, false, std::move(parents), leftovers::Identity{status->st_dev, status->st_ino}, true});
        leftovers::target_claimed(path, opened->get());
    } else if (fs::is_empty(path, ec) && !ec) {
        noted_.push_back({path, true, {}, leftovers::Identity{status->st_dev, status->st_ino}, false});
        leftovers::note_target(path, true, {}, opened->get());
    }
    claims_.push_back(std::move(*opened));
    return {};
}

std::expected<void, Error> PartialTarget::claim_remote(const fs::path& path, mode_t mode) {
    auto exists = remote_->check_dir(path);
    if (!exists) {
        return std::unexpected(remote_error(std::move(exists).error()));
    }
    if (*exists) {
        auto empty = remote_->check_dir_empty(path);
        if (!empty) {
            return std::unexpected(remote_error(std::move(empty).error()));
        }
        if (*empty) {
            noted_.push_back({path, true, {}, std::nullopt, false});
            leftovers::note_remote_target(path, true, {});
        }
        return {};
    }
    auto parents = remote_missing_parents(path);
    if (!parents) {
        return std::unexpected(remote_error(std::move(parents).error()));
    }
    leftovers::note_remote_target(path, false, *parents);
    leftovers::hold_point("target_noted");
    const auto abandon = [&](Error error) -> std::expected<void, Error> {
        for (const fs::path& parent : *parents) {
            if (!remote_->remove_empty_dir(parent)) {
                break;
            }
        }
        return std::unexpected(std::move(error));
    };
    if (!parents->empty()) {
        if (auto made = remote_->create_path(path.parent_path(), mode); !made) {
            return abandon(remote_error(std::move(made).error()));
        }
    }
    // Made exclusively: a directory that appears meanwhile is another's.
    if (auto made = remote_->make_dir(path, mode); !made) {
        if (auto appeared = remote_->check_dir(path); appeared && *appeared) {
            return abandon(target_in_use(path));
        }
        return abandon(remote_error(std::move(made).error()));
    }
    leftovers::hold_point("target_made");
    noted_.push_back({path, false, std::move(*parents), std::nullopt, true});
    leftovers::remote_target_made(path);
    return {};
}

void PartialTarget::finished() const { leftovers::targets_settled(); }

PartialTarget PartialTarget::from_notes(const std::vector<leftovers::Target>& targets, files::RemoteTarget* remote) {
    PartialTarget restored(remote);
    for (const leftovers::Target& target : targets) {
        if (target.remote == (remote != nullptr)) {
            restored.noted_.push_back(
                {target.path, target.existed, target.missing_parents, target.claimed, target.made});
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
        if (!target.existed && !target.made) {
            // Noted, perhaps made, never said to be: only an empty directory can be the run's.
            if (is_dir && remote_->remove_empty_dir(target.path)) {
                for (const fs::path& parent : target.missing_parents) {
                    if (!remote_->remove_empty_dir(parent)) {
                        break;
                    }
                }
            }
            return false;
        }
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
    if (!target.claimed) {
        // Noted but not claimed: nothing was written there yet. One that was missing
        // may be an empty directory the run made and was stopped before claiming; a
        // directory another run holds is not this run's.
        if (!target.existed) {
            if (auto held = sys::open(target.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
                auto free = sys::try_lock_exclusive(held->get(), target.path);
                if (free && *free && sys::rmdir(target.path)) {
                    remove_empty_parents(target.missing_parents);
                }
            } else if (held.error().code() == ENOENT) {
                remove_empty_parents(target.missing_parents);
            }
        }
        return false;
    }
    if (!fs::exists(fs::symlink_status(target.path, ec))) {
        return false;
    }
    // What stands at the path now is not the directory this run claimed: it is not
    // this run's to touch.
    if (leftovers::directory_identity(target.path) != target.claimed) {
        return false;
    }
    // What the run unpacked may include directories made read-only: each is opened up
    // on the way down, so that what is in it can go.
    open_up(target.path, target.existed);
    if (!target.existed) {
        const bool empty = fs::is_directory(fs::symlink_status(target.path, ec)) && fs::is_empty(target.path, ec);
        fs::remove_all(target.path, ec);
        if (ec) {
            return std::unexpected(io_cause(ec, target.path));
        }
        remove_empty_parents(target.missing_parents);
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
