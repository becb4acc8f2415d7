// The restore of one backup of the chain into the target: its archives unpacked (a
// compressed backup), its files copied (a plain full backup) or its increments
// applied (a plain incremental backup). Its stored checksum is compared before the
// restore makes anything (`check_backup_checksum`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "catalog/backup.hpp"
#include "directory/restore_directory.hpp"
#include "directory/restore_target.hpp"
#include "incremental/incremental.hpp"
#include "progressbar.hpp"
#include "subcommands/restore/restore.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::subcommands::restore {

struct BackupRestore {
    const catalog::backup::Backup& backup;
    // The backup's directory in the backups directory.
    std::filesystem::path backup_dir;
    // The chain's last member, the one asked for: only its WAL is restored.
    bool requested = false;
    // Where it goes, on whichever host.
    directory::restore_target::RestoreTarget& target;
    // The chain's merged tablespaces, relocations attached and links made.
    const std::optional<tablespaces::TablespacesInfo>& tablespaces;
    const progressbar::MaybeProgressBar& progress;
    std::optional<std::uint64_t> jobs;
};

// Before anything is unpacked: whatever the target needs to unpack every archive of
// the chain is there (for a remote restore, room in the local temporary directory for
// the largest file of each archive, where each file is staged on its way; an
// `UnarchiveError` says how much is free and needed).
[[nodiscard]] std::expected<void, Error> check_unpacking(const std::vector<BackupRestore>& chain);

// Compares the checksum `backup` recorded with a fresh one of its directory
// `backup_dir`; a record without one is not checked. With `show_progress` the pass
// gets a bar of its own. `CommonError` holding `BackupChecksumMismatch` when they differ.
[[nodiscard]] std::expected<void, Error> check_backup_checksum(const catalog::backup::Backup& backup,
                                                             const std::filesystem::path& backup_dir,
                                                             const progressbar::MaybeProgressBar& progress,
                                                             bool show_progress);

// Restores one backup; returns the bytes restored.
[[nodiscard]] std::expected<std::uint64_t, Error> restore_backup(const BackupRestore& input);

// Applies a plain incremental backup to the target: every "X_incremental" patches the
// target's X page by page, every other file replaces the target's copy (skip rules
// applied; "pg_wal" only with `include_wal`). Runs on the workers of the current
// arena when the directory's walks are parallel. Returns the bytes read from the
// backup.
[[nodiscard]] std::expected<std::uint64_t, incremental::Error> restore_incremental(
    const directory::restore_directory::RestoreDir& backup, directory::restore_target::RestoreTarget& target,
    bool include_wal, const progressbar::MaybeProgressBar& progress);

}  // namespace dorvane::subcommands::restore
