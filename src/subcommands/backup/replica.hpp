// The `replica` subcommand: its options and its error.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "client/connection_options.hpp"
#include "errors/error.hpp"
#include "remote/max_rate.hpp"
#include "subcommands/backup/backup.hpp"
#include "subcommands/tablespace_mapping.hpp"

namespace dorvane::subcommands::backup::replica {

enum class ErrorKind { RemoteError, DirError, ConfigError, CommonError };
using Error = ::errors::Error<ErrorKind>;

struct ReplicaBackupOpt {
    std::filesystem::path database_dir;                   // -D (PGDATA): the new standby's directory
    std::optional<std::string> slot_name;                 // -S
    std::optional<remote::MaxRate> max_rate;              // -r
    bool fast_checkpoint = false;                         // -f
    WalMethod wal_method = WalMethod::Stream;             // -X
    std::optional<std::vector<TablespaceMapping>> tablespace_mapping;  // -T, repeatable
    client::ConnectionOptions connection_options;
    app::opt::Param param;

    [[nodiscard]] std::expected<void, Error> make_replica(app::CommonOptions common);
};

}  // namespace dorvane::subcommands::backup::replica
