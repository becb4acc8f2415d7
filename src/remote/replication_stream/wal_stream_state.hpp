// The WAL task still to be started, and its start when the base backup's start
// position arrives.
//
// `WalStreamState::handle_stream` opens the WAL connection, creates (or reuses) the
// replication slot, asks IDENTIFY_SYSTEM and makes the WAL directory, all on the
// calling thread, then starts the WAL task on a thread of its own: it fetches the
// timeline history (timeline above 1), starts the replication at the backup's start
// position and keeps the WAL in segment files ("pg_wal" under the target) or in the
// archive "wal/pg_wal.tar.lz4" (a compressed backup).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/backup.hpp"
#include "client/connection_options.hpp"
#include "fs_utils/target_tree.hpp"
#include "nxdx/pure/page.hpp"
#include "remote/backup/error.hpp"
#include "remote/replication_slot.hpp"
#include "remote/replication_stream/wal_task.hpp"
#include "remote/wal_method.hpp"

namespace dorvane::remote::replication_stream {

using replication_slot::ReplicationSlotParameters;

class WalStreamState {
public:
    enum class Kind { Plain, Compressed };

    // Plain: WAL as segment files in target/pg_wal (a backup or a replica), made
    // through the target's tree.
    [[nodiscard]] static WalStreamState plain(client::ConnectionOptions options, ReplicationSlotParameters slot,
                                              std::shared_ptr<fs_utils::TargetTree> target, StopReceiver stop);
    // Compressed: WAL as entries of target/wal/pg_wal.tar.lz4, its blocks compressed
    // by `workers` threads.
    [[nodiscard]] static WalStreamState compressed(client::ConnectionOptions options, ReplicationSlotParameters slot,
                                                   std::shared_ptr<fs_utils::TargetTree> target, StopReceiver stop,
                                                   std::size_t workers = 1);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] client::ConnectionOptions& connection_options_mut() { return options_; }
    [[nodiscard]] ReplicationSlotParameters replication_slot_parameters() const { return slot_; }
    [[nodiscard]] std::filesystem::path wal_dir() const;

    // Starts the WAL task at `start`; the task sends its byte count on `bytes` when it
    // succeeds and calls `abort_other` when it fails.
    [[nodiscard]] std::expected<WalTask, backup::Error> handle_stream(nxdx::pure::page::Lsn start, BytesSender bytes,
                                                                      std::function<void()> abort_other) &&;

private:
    WalStreamState(Kind kind, client::ConnectionOptions options, ReplicationSlotParameters slot,
                   std::shared_ptr<fs_utils::TargetTree> target, StopReceiver stop)
        : kind_(kind), options_(std::move(options)), slot_(std::move(slot)), target_(std::move(target)),
          stop_(std::move(stop)) {}

    Kind kind_;
    client::ConnectionOptions options_;
    ReplicationSlotParameters slot_;
    std::shared_ptr<fs_utils::TargetTree> target_;
    StopReceiver stop_;
    std::size_t workers_ = 1;
};

// A position row of the base backup: the first one (the record has no start position
// yet) records the start and, with `-X stream`, starts the WAL task into `task` and
// `bytes`; a later one records the stop and sends it on `stop`. Logs "start_lsn_info"
// or "stop_lsn_info".
[[nodiscard]] std::expected<void, backup::Error> handle_backup_info(
    std::optional<WalTask>& task, WalMethod method, catalog::Backup& record, StopSender& stop,
    const std::string& position, std::uint64_t timeline, WalStreamState state,
    std::optional<BytesReceiver>& bytes, std::function<void()> abort_other);

}  // namespace dorvane::remote::replication_stream
