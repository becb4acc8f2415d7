// The recovery settings of a restored data directory: which settings it gets, the
// `restore_command` through which the server fetches archived WAL, and the writing
// of "recovery.signal", the include line and "dorvane.conf".
//
// The server runs `restore_command` through a shell from its own working directory,
// so both the program and the WAL directory are absolute paths, each quoted as one
// shell word: no path can add a command, and no relative path depends on where the
// server runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/backup.hpp"
#include "catalog/catalog.hpp"
#include "files/config/config.hpp"
#include "directory/restore_target.hpp"
#include "subcommands/restore/remote_commands.hpp"
#include "subcommands/restore/restore.hpp"

namespace dorvane::subcommands::restore::restore_wal {

// `text` as one POSIX shell word: between single quotes, each single quote inside
// written as '\''. A "%" is doubled, since the server reads "%" sequences in the
// command before the shell sees it.
[[nodiscard]] std::string shell_word(std::string_view text);

// The command text for a given program and WAL path (the directory that holds the
// archived files): <program> restore-wal -f <wal path>/%f -p %p.
[[nodiscard]] std::string restore_command_text(std::string_view program, std::string_view wal_path);

// The value of "restore_command" for the WAL directory (its "wal" subdirectory holds
// the archive). Locally the program is the running executable and the directory is
// made absolute; for a remote restore the program is the absolute path the remote
// host resolved for it (`remote_program`; the server's own PATH rarely holds it), or
// "dorvane" by name when the host gave none, and the directory is taken as it names a
// place on that host.
[[nodiscard]] std::string restore_command_parameter(std::filesystem::path wal_directory, bool remote,
                                                    const std::optional<std::string>& remote_program = std::nullopt);

// The running executable as the system reports it, when it is valid UTF-8 text.
[[nodiscard]] std::optional<std::string> running_executable();

}  // namespace dorvane::subcommands::restore::restore_wal

namespace dorvane::subcommands::restore {

// A backup needs recovery when it was streamed or began at a log position: only a
// direct backup of a stopped cluster does not.
[[nodiscard]] bool needs_recovery(const catalog::backup::Backup& backup);

// Whether the default target (recovery ends once the copy is consistent, then the
// copy promotes) applies: no
// recovery option but `--inclusive` was given, and `--target-lsn` is not "latest".
[[nodiscard]] bool default_target_applies(const files::config::ConfigOptions& from_options,
                                          const pitr_utils::PitrTarget& target);

// Whether the restore of `backup` writes recovery settings (and so sends the server to
// the WAL archive): unless the backup needs no recovery and none was asked for.
[[nodiscard]] bool writes_recovery_settings(const files::config::ConfigOptions& from_options,
                                            const pitr_utils::PitrTarget& target,
                                            const catalog::backup::Backup& backup);

// Whether `backup` (of `catalog`) was taken of a standby, by its label.
[[nodiscard]] std::expected<bool, Error> taken_of_standby(const catalog::Catalog& catalog,
                                                         const catalog::backup::Backup& backup);
// Adds the default target of `backup` to the settings: recovery ends once the copy is
// consistent (`recovery_target = 'immediate'`), or, for a backup taken `of_standby`,
// at the end of the WAL found on its timeline; then the copy promotes.
void add_default_target(files::config::ConfigOptions& settings, const catalog::backup::Backup& backup,
                        bool of_standby);

// Writes the recovery files into the restored data directory, through its target:
// the source's "standby.signal" removed, "recovery.signal", the include line in "nxd.auto.conf", and "dorvane.conf" made
// anew with `settings` (a copy that came inside the backup never survives); then
// makes the copy's own configuration read them and take none over them
// (`files::config::settle_copy_configuration`), warning at each change.
[[nodiscard]] std::expected<void, Error> write_recovery_files(directory::restore_target::RestoreTarget& target,
                                                             files::config::ConfigOptions settings);

// A copy that gets no recovery settings still gets the settings file that its own
// "nxd.auto.conf" includes (a cluster restored before carries that line), empty; the
// source's signal files and the recovery settings of its "nxd.auto.conf" go, and none
// of its source's recovery settings elsewhere are kept.
[[nodiscard]] std::expected<void, Error> write_included_settings(directory::restore_target::RestoreTarget& target);

}  // namespace dorvane::subcommands::restore
