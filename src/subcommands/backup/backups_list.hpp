// The `list` subcommand: its options and its error.
#pragma once

#include <expected>
#include <filesystem>

#include "app/common_options.hpp"
#include "errors/error.hpp"

namespace dorvane::subcommands::backup::backups_list {

enum class ErrorKind { OutputSerializationError, CatalogError, CommonError };
using Error = ::errors::Error<ErrorKind>;

struct BackupsListOpt {
    std::filesystem::path catalog_dir;  // -B (BACKUPS_DIR)
    bool json_output = false;           // --json

    [[nodiscard]] std::expected<void, Error> backups_list(app::CommonOptions common);
};

}  // namespace dorvane::subcommands::backup::backups_list
