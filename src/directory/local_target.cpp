/*
 * Carries out a restore on this machine through open descriptors rather than paths. A claimed
 * directory is kept as path, descriptor and identity: the tree writes through a duplicate of the
 * descriptor, the kept one serves ownership, modes and syncing, and the identity shows whether the
 * path still names it. The data directory comes first, then tablespace places with their links,
 * then contents; modes are settled once the control file is copied, and settings are asked for
 * after that. Once take_back has dropped the tree, nothing that writes may be called.
 */
#include "directory/local_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/config/config.hpp"
#include "fs_utils/file_copy.hpp"
#include "fs_utils/entry_owner.hpp"
#include "fs_utils/sync_tree.hpp"
#include "incremental/incremental.hpp"
#include "sys/at.hpp"
#include "sys/file_owner.hpp"

namespace dorvane::directory::local_target {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using restore_target::Result;

std::expected<std::unique_ptr<LocalTarget>, Error> LocalTarget::claim(const fs::path& path, mode_t mode) {
    auto target = std::unique_ptr<LocalTarget>(new LocalTarget(path, mode));
    Claimed root = TRY(target->claim_empty(path));
    auto fd = TRY_MAP(sys::duplicate(root.fd.get(), path), [&](errors::IoError e) {
        return common_error(common_errors::unexpected_io_error(std::move(e)));
    });
    // No link is followed: each tablespace's place is attached at its link, and an
    // in-place tablespace is a directory of the target like any other.
    target->tree_ = fs_utils::TargetTree::over(path, std::move(fd), std::set<fs::path>{});
    // Goes into the list before any place can be claimed: hand_over and settle_modes take
    // claimed_.front() to be the data directory.
    target->claimed_.push_back(std::move(root));
    return target;
}

std::expected<std::unique_ptr<LocalTarget>, Error> LocalTarget::over_directory(const fs::path& path) {
    const auto io = [](errors::IoError e) { return common_error(common_errors::unexpected_io_error(std::move(e))); };
    auto fd = TRY_MAP(sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC), io);
    const auto status = TRY_MAP(sys::fstat(fd.get(), path), io);
    // The 0700 is not applied to this directory; mode_ is read only when a tablespace place is
    // claimed later.
    auto target = std::unique_ptr<LocalTarget>(new LocalTarget(path, 0700));
    target->tree_ = fs_utils::TargetTree::over(path, TRY_MAP(sys::duplicate(fd.get(), path), io));
    target->claimed_.push_back(Claimed{path, std::move(fd), leftovers::Identity{status.st_dev, status.st_ino}});
    return target;
}

std::expected<LocalTarget::Claimed, Error> LocalTarget::claim_empty(const fs::path& path) {
    TRY(claims_.claim(path, mode_));
    const auto held = claims_.claim_of(path);
    if (!held) {
        // Something else than a directory stands at the path.
        return std::unexpected(is_not_a_directory(path));
    }
    const auto io = [](errors::IoError e) { return common_error(common_errors::unexpected_io_error(std::move(e))); };
    // The claimed directory itself is listed, not what its path names by now.
    if (!TRY_MAP(sys::entry_names(*held, path), io).empty()) {
        return std::unexpected(invalid_empty_dir(path));
    }
    const auto status = TRY_MAP(sys::fstat(*held, path), io);
    return Claimed{path, TRY_MAP(sys::duplicate(*held, path), io), leftovers::Identity{status.st_dev, status.st_ino}};
}

// A place is recorded only once it was found empty and handed over, so a refused one never shows
// up in the loops over claimed_. Before hand_over has chosen an owner the handing over here does
// nothing, and hand_over catches up on the places already listed; a place claimed afterwards gets
// its owner here.
std::expected<void, Error> LocalTarget::claim_place(const fs::path& place) {
    Claimed claimed = TRY(claim_empty(place));
    if (auto handed = hand_over_claim(claimed); !handed) {
        return std::unexpected(common_error(std::move(handed).error()));
    }
    claimed_.push_back(std::move(claimed));
    return {};
}

Result<void> LocalTarget::hand_over_claim(const Claimed& claimed) const {
    if (!owner_ || !claims_.made(claimed.path)) {
        return {};
    }
    if (auto handed = fs_utils::hand_over(claimed.fd.get(), owner_, claimed.path); !handed) {
        return std::unexpected(common_errors::permission_set_error(claimed.path, std::move(handed).error()));
    }
    return {};
}

// Identities are device and inode, so a directory recreated under the same name is told apart. If
// device 8, inode 100 was claimed and the path now gives device 8, inode 205, the answer is
// target_swapped. The first mismatch ends the check.
std::expected<void, Error> LocalTarget::check_claims() {
    for (const Claimed& claimed : claimed_) {
        if (leftovers::directory_identity(claimed.path) != claimed.identity) {
            return std::unexpected(target_swapped(claimed.path));
        }
    }
    return {};
}

Result<void> LocalTarget::make_directory(const fs::path& relative, mode_t mode) {
    if (auto made = tree_->directory(relative, mode); !made) {
        return std::unexpected(common_errors::make_dir_error(root_ / relative, std::move(made).error()));
    }
    return {};
}

Result<void> LocalTarget::set_mode(const fs::path& relative, mode_t mode) {
    const fs::path shown = root_ / relative;
    sys::Result<void> changed;
    if (auto fd = tree_->directory(relative); !fd) {
        changed = std::unexpected(fd.error());
    } else {
        // The mask drops the file type bits, so an st_mode can be passed whole: 040750 becomes
        // 0750. fchmod sets the mode exactly, where a mode given at creation is narrowed by the
        // umask.
        changed = sys::fchmod(fd->get(), mode & 07777, shown);
    }
    if (!changed) {
        return std::unexpected(common_errors::permission_set_error(shown, changed.error()));
    }
    return {};
}

Result<bool> LocalTarget::is_empty(const fs::path& relative) {
    const fs::path shown = root_ / relative;
    auto fd = tree_->directory(relative);
    auto names = fd ? sys::entry_names(fd->get(), shown) : std::unexpected(fd.error());
    if (!names) {
        return std::unexpected(common_errors::unexpected_io_error(std::move(names).error()));
    }
    return names->empty();
}

// Opens the parent and looks up the last name alone: for "base/5/112" that is "112" in "base/5". A
// link there is not followed and counts as no file, like a directory or a missing name; a status
// that cannot be read is an error.
Result<bool> LocalTarget::holds_file(const fs::path& relative) {
    const fs::path shown = root_ / relative;
    auto dir = tree_->directory(relative.parent_path());
    auto status = dir ? sys::lstatat(dir->get(), relative.filename(), shown) : std::unexpected(dir.error());
    if (!status) {
        return std::unexpected(common_errors::metadata_error(shown, std::move(status).error()));
    }
    return *status && S_ISREG((*status)->st_mode);
}

Result<std::uint64_t> LocalTarget::copy_file(restore_target::SourceFile source, const fs::path& relative) {
    auto copied = fs_utils::copy_file_contents(std::move(source.fd), source.status, source.path, *tree_, relative,
                                               {.start_writeback = true, .fixed_source = true});
    if (!copied) {
        return std::unexpected(common_errors::copy_file_error(source.path, root_ / relative, copied.error()));
    }
    return *copied;
}

Result<void> LocalTarget::remove_file(const fs::path& relative) {
    if (auto removed = tree_->remove_file(relative); !removed) {
        return std::unexpected(common_errors::remove_file(root_ / relative, std::move(removed).error()));
    }
    return {};
}

std::expected<void, Error> LocalTarget::link_place(const fs::path& relative, const fs::path& place) {
    const fs::path link = root_ / relative;
    const auto claimed_at = [&]() -> const Claimed* {
        for (const Claimed& candidate : claimed_) {
            if (restore_target::same_place(candidate.path, place)) {
                return &candidate;
            }
        }
        return nullptr;
    };
    // Claiming comes before the link is made, so a place that is refused, say because it is not
    // empty, leaves no link behind. A place claimed earlier through claim_place is reused.
    if (claimed_at() == nullptr) {
        TRY(claim_place(place));
    }
    const auto failed = [&](errors::IoError e) {
        return common_error(common_errors::create_symlink_failed(link, place, std::move(e)));
    };
    TRY_MAP(tree_->make_symlink(relative, place), failed);
    // What goes below the link goes into the claimed place, never through the link.
    tree_->attach(relative, TRY_MAP(sys::duplicate(claimed_at()->fd.get(), place), failed));
    return {};
}

std::expected<void, restore_target::IncrementError> LocalTarget::restore_increment(restore_target::SourceFile source,
                                                                                    const fs::path& relative) {
    // The name must end in the suffix, which is cut off by its length alone. The directory part
    // stays, so "base/5/112" plus the suffix gives "base/5/112".
    const std::string name = relative.filename().native();
    fs::path base = relative;
    base.replace_filename(name.substr(0, name.size() - incremental::k_incremental_suffix.size()));
    return incremental::restore_incremental_file(std::move(source.fd), source.path, *tree_, base);
}

std::expected<void, restore_target::IncrementError> LocalTarget::apply_increment(const fs::path& relative) {
    return incremental::apply_incremental_file(*tree_, relative);
}

std::expected<void, restore_target::ArchiveError> LocalTarget::check_unpacking(
    const std::vector<const files::archive_file::ArchivedBackupFile*>& /*archives*/) {
    return {};  // everything is written in place
}

std::expected<std::unique_ptr<files::archive_file::EntrySink>, restore_target::ArchiveError> LocalTarget::unpacker(
    const fs::path& relative, const fs::path& archive, std::size_t workers) {
    auto below = tree_->subtree(relative);
    if (!below) {
        return std::unexpected(archive_functions::common_error(
            common_errors::make_dir_error(root_ / relative, std::move(below).error())));
    }
    return archive_functions::tree_sink(std::move(*below), archive, workers);
}

std::shared_ptr<files::config::SettingsFiles> LocalTarget::settings() {
    return files::config::tree_files(tree_, settings_mode_);
}

// An owner is chosen only when running as root. Over an existing data directory of uid 26, owner_
// becomes 26, the directory itself is left alone because the run did not make it, and 26 is
// returned. Without an owner the result is the uid the data directory already has, or nothing if
// that cannot be read.
Result<std::optional<uid_t>> LocalTarget::hand_over(const std::filesystem::path& backups_dir) {
    const Claimed& data = claimed_.front();
    if (::geteuid() == 0) {
        // The data directory it was given is its owner's, prepared for the server's
        // user; one the run made goes to whom the backups belong.
        if (claims_.made(data.path)) {
            if (const auto status = sys::stat(backups_dir)) {
                owner_ = fs_utils::owner_for_entries_in(*status);
            }
        } else if (const auto status = sys::fstat(data.fd.get(), data.path); status && status->st_uid != 0) {
            owner_ = fs_utils::EntryOwner{status->st_uid, status->st_gid};
        }
    }
    if (!owner_) {
        const auto status = sys::fstat(data.fd.get(), data.path);
        return status ? std::optional<uid_t>(status->st_uid) : std::nullopt;
    }
    tree_->hand_to(owner_);
    for (const Claimed& claimed : claimed_) {
        TRY(hand_over_claim(claimed));
    }
    return owner_->uid;
}

Result<void> LocalTarget::settle_modes() {
    const Claimed& data = claimed_.front();
    // The server gives its group access to a cluster whose data directory is 0750, and
    // then makes its files 0640: a copied control file readable by the group tells.
    bool group_access = false;
    const fs::path control = "global/pg_control";
    // O_PATH is enough for fstat and needs no read permission on the file. Without a regular
    // control file group_access stays false, which gives the narrower modes.
    if (const auto fd = sys::open_beneath(data.fd.get(), control, O_PATH | O_CLOEXEC, data.path / control)) {
        if (const auto status = sys::fstat(fd->get(), data.path / control); status && S_ISREG(status->st_mode)) {
            // For a control file of 0640 the group bit 0040 is set, so settings get 0640 and the
            // data directory 0750; for 0600 it is clear and they get 0600 and 0700.
            group_access = (status->st_mode & S_IRGRP) != 0;
        }
    }
    settings_mode_ = group_access ? 0640 : 0600;
    if (auto changed = sys::fchmod(data.fd.get(), group_access ? 0750 : 0700, data.path); !changed) {
        return std::unexpected(common_errors::permission_set_error(data.path, std::move(changed).error()));
    }
    return {};
}

Result<void> LocalTarget::sync() {
    // One sync of each file system: the data directory's and each place's.
    for (const Claimed& claimed : claimed_) {
        // Each place needs its own pass because the data directory holds only a link to it. A
        // failure returns at once and leaves the later directories unsynced.
        TRY(fs_utils::sync_tree(claimed.fd.get(), claimed.path));
    }
    return {};
}

}  // namespace dorvane::directory::local_target
