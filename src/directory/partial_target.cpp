#include "directory/partial_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "errors/try.hpp"
#include "files/tree_host.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::directory::partial_target {

namespace fs = std::filesystem;
using ::errors::CausePtr;

namespace {

constexpr const char* k_log_target = "dorvane::directory";

// The parents a run made on the way to a target, deepest first, while they are empty.
void remove_empty_parents(files::TreeHost& host, const std::vector<fs::path>& parents) {
    for (const fs::path& parent : parents) {
        if (!host.remove_empty_dir(parent)) {
            break;
        }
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
            remove_empty_parents(files::local_host(), parents);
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
    claims_.emplace_back(path, std::move(*opened));
    return {};
}

std::expected<void, Error> PartialTarget::claim_remote(const fs::path& path, mode_t mode) {
    auto exists = remote_->check_dir(path);
    if (!exists) {
        return std::unexpected(remote_error(std::move(exists).error()));
    }
    if (*exists) {
        auto entries = remote_->list(path, true);
        if (!entries) {
            return std::unexpected(remote_error(std::move(entries).error()));
        }
        if (entries->empty()) {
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
        remove_empty_parents(*remote_, *parents);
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

std::optional<int> PartialTarget::claim_of(const fs::path& path) const {
    for (const auto& [claimed, fd] : claims_) {
        if (claimed == path) {
            return fd.get();
        }
    }
    return std::nullopt;
}

bool PartialTarget::made(const fs::path& path) const {
    return std::ranges::any_of(noted_, [&](const Noted& noted) { return noted.made && noted.path == path; });
}

void PartialTarget::finished() const { leftovers::targets_settled(); }

PartialTarget PartialTarget::from_notes(const std::vector<leftovers::Target>& targets, files::RemoteHost* remote) {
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

files::TreeHost& PartialTarget::host() const {
    return remote_ != nullptr ? static_cast<files::TreeHost&>(*remote_) : files::local_host();
}

void PartialTarget::abandon(const Noted& target) const {
    if (remote_ != nullptr) {
        if (auto is_dir = remote_->check_dir(target.path); is_dir && *is_dir && remote_->remove_empty_dir(target.path)) {
            remove_empty_parents(*remote_, target.missing_parents);
        }
        return;
    }
    // One that was missing may be an empty directory the run made and was stopped
    // before claiming; a directory another run holds is not this run's.
    if (auto held = sys::open(target.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        auto free = sys::try_lock_exclusive(held->get(), target.path);
        if (free && *free && sys::rmdir(target.path)) {
            remove_empty_parents(files::local_host(), target.missing_parents);
        }
    } else if (held.error().code() == ENOENT) {
        remove_empty_parents(files::local_host(), target.missing_parents);
    }
}

std::expected<bool, CausePtr> PartialTarget::still_claimed(const Noted& target) const {
    if (remote_ != nullptr) {
        // A remote directory has no identity to compare: one the run made must still be
        // a directory itself (a link put in its place is not the run's), one it found
        // may be named through a link.
        if (!target.made) {
            return remote_->check_dir(target.path);
        }
        const auto mode = TRY(remote_->entry_mode(target.path));
        return mode && S_ISDIR(*mode);
    }
    // What stands at the path now is not the directory this run claimed: it is not
    // this run's to touch.
    return target.claimed && leftovers::directory_identity(target.path) == target.claimed;
}

// Whether anything written was there to remove: a target the command only created,
// and left empty, is removed without counting (a refusal before the copy wrote nothing).
std::expected<bool, CausePtr> PartialTarget::clear(const Noted& target) const {
    if (!target.existed && !target.made) {
        // Noted but not claimed: nothing was written there yet.
        abandon(target);
        return false;
    }
    if (!TRY(still_claimed(target))) {
        return false;
    }
    files::TreeHost& where = host();
    const bool empty = TRY(where.list(target.path, target.existed)).empty();
    if (target.existed && empty) {
        return false;
    }
    // What the run unpacked may include directories made read-only: each is opened up
    // on the way down, so that what is in it can go.
    TRY(files::remove_tree(where, target.path, target.existed));
    if (!target.existed) {
        remove_empty_parents(where, target.missing_parents);
    }
    return !empty;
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
