// The streaming branch of the `backup` command: the server sends a base backup over
// a replication connection, unpacked into the backup directory or kept as LZ4 tar
// archives, while a WAL task streams the WAL the backup needs beside it.
//
// On success the record is `Done` and saved, after everything the backup wrote is
// on disk. On failure the error is returned, the backup directory stays as it is,
// and the record may be in the catalog as `InProgress` for the caller to finish as
// `Error`. The WAL task never outlives the call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "client/connection_options.hpp"
#include "fs_utils/page_verifier.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "incremental/incremental.hpp"
#include "progressbar.hpp"
#include "remote/backup/error.hpp"
#include "remote/max_rate.hpp"
#include "remote/wal_method.hpp"

namespace dorvane::remote::backup {

// What the streaming branch takes from the command's options.
struct StreamingOptions {
    client::ConnectionOptions connection_options;
    std::optional<std::string> slot_name;  // -S
    WalMethod wal_method = WalMethod::Stream;
    std::filesystem::path catalog_dir;
    bool compress = false;
    std::optional<MaxRate> max_rate;
    bool fast_checkpoint = false;
    bool progress = false;
    // Threads that compress the archives of a compressed backup (the archives are the
    // same whatever their number).
    std::size_t workers = 1;
};

// The parent of a new incremental backup: its chain, its cluster version and its name,
// and the chain's backups as the identity check reads them (the new backup's cluster
// must be theirs).
struct ParentInfo {
    incremental::IncrementalBackupsInfo chain;
    std::uint32_t cluster_version = 0;
    catalog::Identifier identifier;
    std::vector<incremental::cluster_of_backup::ChainBackup> backups;
};

// A slot name makes sense only with `-X stream`: otherwise it is dropped with a
// warning ("slotname_without_stream").
void check_options(StreamingOptions& options);

// Pages the server reports damaged go to `damage`; such a backup is still finished
// `Done`, since the server sent all of it.
[[nodiscard]] std::expected<void, Error> remote_backup_inner(StreamingOptions options, catalog::Catalog& catalog,
                                                             catalog::Backup& record,
                                                             const progressbar::MaybeProgressBar& progress,
                                                             std::optional<ParentInfo> parent,
                                                             std::shared_ptr<fs_utils::PageReport> damage);

}  // namespace dorvane::remote::backup
