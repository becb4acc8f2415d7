// The `remove` subcommand: its options and its error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "errors/error.hpp"

namespace dorvane::subcommands::remove {

enum class ErrorKind {
    RemoveDirError,
    DirTypeError,
    InvalidDirError,
    NoBackupFoundToRemove,
    CommonError,
    WdError,
    CatalogError,
};
using Error = ::errors::Error<ErrorKind>;

struct RemoveOpt {
    std::filesystem::path catalog_dir;    // -B (BACKUPS_DIR)
    std::vector<std::string> identifier;  // -i, repeatable, in the order given
    bool single = false;                  // -s
    bool yes = false;                     // -y
    bool prune = false;                   // --prune
    app::opt::Param param;

    [[nodiscard]] std::expected<void, Error> remove_backup(app::CommonOptions common);
};

}  // namespace dorvane::subcommands::remove
