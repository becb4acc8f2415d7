// Whether a cluster is the one a backup chain was taken of.
//
// Every copy of a cluster keeps the system identifier initdb gave it in its control
// file, so a cluster is a backup's cluster exactly when its identifier is the one in
// the backup's own copy of "global/pg_control". This is the one place that question is
// answered: a check that repairs a data directory from a backup asks it before it
// reads a page (the pages of another cluster are never compared with, nor replaced by,
// the backup's), and an incremental backup asks it of its parent's chain before
// anything is recorded (its increments would otherwise apply to another cluster's
// files at restore time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "errors/error.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::incremental::cluster_of_backup {

enum class ErrorKind {
    // The cluster's system identifier is not the chain's ("backup_of_other_cluster",
    // arguments `identifier`, the chain's newest backup, `cluster_identifier` and
    // `backup_identifier`).
    OtherCluster,
    // The chain's identifier cannot be read: no backup of it holds the control file, or
    // reading it failed (the cause).
    ChainUnreadable,
};
using Error = ::errors::Error<ErrorKind>;

// One backup of a chain as the check reads it.
struct ChainBackup {
    std::filesystem::path dir;
    std::string identifier;
    // A compressed backup: its main archive "<identifier>.tar.lz4".
    std::optional<std::filesystem::path> archive;
};

// The catalog's records of a chain (oldest first) as the check reads them.
[[nodiscard]] std::vector<ChainBackup> chain_backups(const catalog::Catalog& catalog,
                                                     std::span<const catalog::Backup* const> chain);

// The system identifier of the chain's cluster (`chain` oldest first): read from the
// newest backup holding a plain "global/pg_control" (opened without following a
// link), else from that entry of the compressed backup's archive.
[[nodiscard]] std::expected<std::uint64_t, Error> chain_system_identifier(std::span<const ChainBackup> chain);

// The first `length` bytes of `backup`'s copy of "global/pg_control": its plain file
// (opened without following a link), else that entry of its archive; none when it
// holds neither. A file shorter than that is `ChainUnreadable`.
[[nodiscard]] std::expected<std::optional<std::vector<std::byte>>, Error> backup_control_bytes(
    const ChainBackup& backup, std::size_t length);

// Whether `backup` was taken of a standby: its "backup_label" (a plain file, else the
// entry of its archive) says "BACKUP FROM: standby". False for a backup without one.
[[nodiscard]] std::expected<bool, Error> backup_from_standby(const ChainBackup& backup);

// Success when `cluster_identifier` is the chain's system identifier; `OtherCluster`
// naming the newest backup and both identifiers otherwise.
[[nodiscard]] std::expected<void, Error> check_cluster_of_backup(std::uint64_t cluster_identifier,
                                                                std::span<const ChainBackup> chain);

// The arguments of an `OtherCluster` refusal under a caller's own message key, with
// `extra` ones added: each command says in its own words what the refusal means for it.
[[nodiscard]] ::errors::Message restated(const Error& other_cluster, std::string key, tolmen::Args extra = {});

}  // namespace dorvane::incremental::cluster_of_backup
