// One BASE_BACKUP: the command sent on a replication connection, and the handling
// of everything the server answers until the command is complete.
//
// `handle_stream` records the positions and tablespaces in the backup record, starts
// the WAL task when the start position arrives and hands it the end position, and
// passes the archives to the sink. It never returns while the WAL task runs: on
// success it waits for the task, and on every failure it cancels the task and joins
// it. A WAL task that fails shuts the base backup's connection down at once; its
// error is the one reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/backup.hpp"
#include "client/client.hpp"
#include "client/replication_client.hpp"
#include "nxdx/pure/page.hpp"
#include "progressbar.hpp"
#include "remote/backup/error.hpp"
#include "remote/max_rate.hpp"
#include "remote/replication_stream/copy_data.hpp"
#include "remote/replication_stream/wal_stream_state.hpp"
#include "remote/wal_method.hpp"
#include "replication_client/replication_client.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::remote::replication_stream {

class BaseBackupStream {
public:
    // Sends BASE_BACKUP with the identifier as label; WAL inside the main archive only
    // with `fetch`; FROM_LSN for an incremental backup. Fails with
    // CommonError(`ReplicationBackupStart`). A server that refuses the command of an
    // incremental backup as malformed takes no FROM_LSN: `IncrementalUnsupported`.
    [[nodiscard]] static std::expected<BaseBackupStream, backup::Error> start_basebackup_stream(
        client::ReplicationClient client, const catalog::Identifier& label, std::optional<nxdx::pure::page::Lsn> from,
        WalMethod method, std::uint32_t server_version, bool progress, bool fast_checkpoint,
        std::optional<MaxRate> max_rate);

    // Consumes the responses (see the file comment). `sql` answers which databases use
    // each tablespace; `maps` relocate tablespaces (a replica; empty for a backup).
    [[nodiscard]] std::expected<void, backup::Error> handle_stream(
        catalog::Backup& record, std::uint32_t server_version, WalStreamState wal_state, CopyDataState sink,
        client::DefaultClient& sql, StopSender stop, std::vector<tablespaces::TablespaceMap> maps,
        const progressbar::MaybeProgressBar& progress) &&;

private:
    BaseBackupStream(pglink::replication_client::BaseBackupReader reader, WalMethod method, bool incremental)
        : reader_(std::move(reader)), method_(method), incremental_(incremental) {}

    pglink::replication_client::BaseBackupReader reader_;
    WalMethod method_;
    bool incremental_;  // FROM_LSN was asked for
};

}  // namespace dorvane::remote::replication_stream
