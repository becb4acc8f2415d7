// The `backup-wal` subcommand: its options. Its error is the backup command's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "subcommands/backup/backup.hpp"

namespace dorvane::subcommands::backup::backup_wal {

struct BackupWalOpt {
    std::filesystem::path wal_file_path;        // -p, relative to the working directory
    std::string wal_file_name;                  // -f, the name it is stored under
    std::filesystem::path catalog_dir;          // -B (BACKUPS_DIR)
    bool compress = false;                      // -c
    std::optional<std::uint8_t> compress_level;  // --compress-level, only warned about

    [[nodiscard]] std::expected<void, Error> backup_wal();
};

}  // namespace dorvane::subcommands::backup::backup_wal
