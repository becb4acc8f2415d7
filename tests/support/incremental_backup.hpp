// Incremental backups for tests, made in this process.
//
// The command line refuses `--direct` with `--incremental`, and a stock server cannot
// make incremental backups of its own, so tests that need an increment run the backup
// command's direct branch with the incremental flag here, against the catalog on
// disk: the copy engine compares the data directory with the parent's chain (or uses
// the server's page maps) and writes the increment files, and the record is saved in
// the catalog as the command saves any backup.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog.hpp"
#include "client/connection_options.hpp"
#include "subcommands/backup/backup.hpp"
#include "support/test_server.hpp"

namespace dorvane::testing {

// The connection options that reach `server` over its socket as user "nxd", never
// prompting for a password.
[[nodiscard]] client::ConnectionOptions connection_to(const TestServer& server);

// The options of a direct incremental backup of `data_dir` into `backups_dir` with
// `parent` as the parent: a fast checkpoint, one copy thread, no compression.
[[nodiscard]] subcommands::backup::BackupOpt incremental_backup_opt(const std::filesystem::path& backups_dir,
                                                                    const std::filesystem::path& data_dir,
                                                                    const client::ConnectionOptions& connection,
                                                                    const catalog::Identifier& parent);

// Runs the backup command with `opt` as the frame would: the backups directory is made
// when missing and locked, its catalog loaded, then `BackupOpt::backup` runs. The
// identifier of the record the command added, or the error chain as text (the command
// may have recorded the failure).
[[nodiscard]] std::expected<catalog::Identifier, std::string> run_backup_in_process(
    subcommands::backup::BackupOpt opt);

// `run_backup_in_process(incremental_backup_opt(...))`.
[[nodiscard]] std::expected<catalog::Identifier, std::string> make_incremental_backup(
    const std::filesystem::path& backups_dir, const std::filesystem::path& data_dir,
    const client::ConnectionOptions& connection, const catalog::Identifier& parent);

}  // namespace dorvane::testing
