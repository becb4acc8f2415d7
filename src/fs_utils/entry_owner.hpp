// Who owns what the program writes into a backups directory, and how open it is.
//
// A backups directory belongs to one user (the server's, as a rule), and everything in
// it must stay that user's: a catalog or a WAL file left to root by a run from root's
// cron would lock the owner's later runs, and the server's archiving, out. What a
// process running as root makes there is therefore handed to the owner of the
// directory it is made in; any other process makes entries as itself, and the frame
// has refused it beforehand where the backups directory is not its own.
//
// Nothing written there is open to other users, whatever the file-creation mask:
// directories are made with at most 0750, files with at most 0640.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sys/sys.hpp"

namespace dorvane::fs_utils {

// The widest modes of what is made in a backups directory.
inline constexpr mode_t k_backup_dir_mode = 0750;
inline constexpr mode_t k_backup_file_mode = 0640;

struct EntryOwner {
    uid_t uid;
    gid_t group;
};

// The owner to hand an entry made in the directory of status `dir` to: that
// directory's owner and group when this process runs as root and the directory is
// another user's; none otherwise.
[[nodiscard]] std::optional<EntryOwner> owner_for_entries_in(const struct ::stat& dir);

// Hands the open entry `fd` to `owner`; nothing to do without one.
[[nodiscard]] sys::Result<void> hand_over(int fd, const std::optional<EntryOwner>& owner,
                                          const std::filesystem::path& shown);

// The name of the owner of the directory of status `dir` when that is another user
// and this process, not running as root, could not hand what it makes there to them:
// such a run must be refused before it writes. None otherwise.
[[nodiscard]] std::optional<std::string> foreign_owner(const struct ::stat& dir);

// The name of the user `uid` ("#<uid>" when the user database has none).
[[nodiscard]] std::string user_name(uid_t uid);

}  // namespace dorvane::fs_utils
