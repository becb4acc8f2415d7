// The parsed command line: one subcommand with its options.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "app/param.hpp"
#include "subcommands/backup/backup.hpp"
#include "subcommands/backup/backup_wal.hpp"
#include "subcommands/backup/backups_list.hpp"
#include "subcommands/backup/replica.hpp"
#include "subcommands/remove/remove.hpp"
#include "subcommands/restore/apply_inc.hpp"
#include "subcommands/restore/restore.hpp"
#include "subcommands/restore/restore_wal.hpp"
#include "subcommands/validate/validate.hpp"

namespace dorvane::app::opt {

using Command = std::variant<subcommands::backup::BackupOpt,                     // backup
                             subcommands::backup::replica::ReplicaBackupOpt,     // replica
                             subcommands::restore::RestoreOpt,                   // restore
                             subcommands::remove::RemoveOpt,                     // remove
                             subcommands::backup::backups_list::BackupsListOpt,  // list
                             subcommands::validate::ValidateOpt,                 // validate
                             subcommands::backup::backup_wal::BackupWalOpt,      // backup-wal
                             subcommands::restore::restore_wal::RestoreWalOpt,   // restore-wal
                             subcommands::restore::apply_inc::ApplyIncOpt>;      // apply-inc

// Where a subcommand's catalog lives and how the frame treats it.
struct CatalogPath {
    std::filesystem::path path;  // the backups directory as given, or empty
    bool uses_catalog = false;
    bool requires_lock = false;
    // Whether a missing backups directory is made (`backup` only: a reading command
    // given a mistyped path must not leave an empty repository behind).
    bool creates = false;
    // Whether the command writes into the backups directory (its backups, not only the
    // catalog): only the directory's owner, or root on the owner's behalf, may run it.
    bool writes = false;
    const char* command = "";  // its name, for messages naming the command to run
};

struct Opt {
    Command command;

    [[nodiscard]] CatalogPath catalog_path() const;
    // The shared flags; both false for the subcommands without them.
    [[nodiscard]] Param param() const;
};

// The program's release text, printed by --version.
[[nodiscard]] std::string release_text();

// Overwrites every password given on the command line in the process's own argument
// vector with "*", byte for byte, so that process listings show the option and never
// the password: the value of -W/--password (`backup`, `replica`) in each form the
// parser takes, and the password of a `restore --connection` text. Only what the
// parser took as such a value is touched, never another argument with the same text.
// Called once the arguments have been parsed; the parsed options keep their copy.
void hide_passwords(int argc, char** argv);

// How a command line ends when no subcommand runs: help or version (status 0, text
// for standard output) or a rejected command line (status 2, text for standard error).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Parses the argument vector (the program name first). Environment fallbacks are
// read here.
[[nodiscard]] std::expected<Opt, ParseExit> parse(const std::vector<std::string>& args);

}  // namespace dorvane::app::opt
