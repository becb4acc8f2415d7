// Whether a data directory is the cluster a backup chain was taken of.
//
// Every copy of a cluster keeps the system identifier initdb gave it in its control
// file, so a data directory belongs to a backup's cluster exactly when its
// "global/pg_control" carries the identifier of the backup's own copy of that file.
// A check that repairs a directory from a backup asks this before it reads a page:
// the pages of another cluster are never compared with, nor replaced by, the backup's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "subcommands/validate/chain_pages.hpp"
#include "subcommands/validate/validate.hpp"

namespace dorvane::subcommands::validate::cluster_of_backup {

// The system identifier of the chain's cluster (`chain` oldest first): read from the
// newest backup holding a plain "global/pg_control" (opened without following a
// link), else from that entry of the compressed full backup's archive.
// `ValidateUtilsError` when no backup of the chain holds the file.
[[nodiscard]] std::expected<std::uint64_t, Error> chain_system_identifier(
    std::span<const chain_pages::ChainMember> chain);

// Success when the control file of `data_dir` carries the chain's system identifier;
// `OtherCluster` naming the directory, the backup and both identifiers otherwise.
[[nodiscard]] std::expected<void, Error> check_cluster_of_backup(const std::filesystem::path& data_dir,
                                                                std::span<const chain_pages::ChainMember> chain);

}  // namespace dorvane::subcommands::validate::cluster_of_backup
