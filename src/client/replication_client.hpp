// The program's replication connection: opened from the connection options like every
// other connection (password prompt once, the typed password kept in the options),
// with "replication" set to "database" when a database name is given and "true"
// otherwise. It keeps the server version number read at connect time.
//
// `start_replication_stream` reads the WAL segment size with SHOW wal_segment_size on
// this connection and aligns the start position down to a segment boundary with it,
// never with a guessed size.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "client/connection_options.hpp"
#include "client/error.hpp"
#include "common_errors.hpp"
#include "nxdx/pure/page.hpp"
#include "nxdx/pure/wal.hpp"
#include "remote/replication_slot.hpp"
#include "replication_client/replication_client.hpp"

namespace dorvane::client {

// The WAL stream and the segment size the server reported.
struct WalStreamStart {
    pglink::replication_client::WalReplicationStream stream;
    nxdx::pure::wal::WalSegSize wal_seg_size;
    nxdx::pure::page::Lsn start;  // the aligned position the stream starts at
};

// The server's settings that bound how long the program waits for it.
struct ServerTimeouts {
    std::chrono::milliseconds checkpoint_timeout{0};
    std::chrono::milliseconds wal_sender_timeout{0};  // 0: the server times no peer out

    // How long a stream may stay silent before the server or the network counts as
    // stopped: twice wal_sender_timeout (by then the server has given up on a silent
    // peer itself), 60 s when the server has none.
    [[nodiscard]] std::chrono::milliseconds silence_limit() const;
    // How long a base backup may wait for its start position where the server cannot
    // be asked how it stands: two full spread checkpoints (the one already under way
    // and the backup's own; a spread one takes up to checkpoint_timeout), plus the
    // silence limit.
    [[nodiscard]] std::chrono::milliseconds checkpoint_limit() const;
};

class ReplicationClient {
public:
    // Fails with `FailedToConnect`, `DbError` (the attempt after the prompt) or
    // `InvalidVersion` (a server version text that does not read).
    [[nodiscard]] static std::expected<ReplicationClient, Error> connect(ConnectionOptions& options);

    [[nodiscard]] pglink::replication_client::ReplicationClient& inner() { return inner_; }
    [[nodiscard]] std::uint32_t server_version() const { return inner_.server_version(); }

    // The silence limit of `ServerTimeouts`, from wal_sender_timeout alone.
    [[nodiscard]] std::expected<std::chrono::milliseconds, pglink::replication_client::Error> silence_limit();
    // checkpoint_timeout and wal_sender_timeout, read with SHOW.
    [[nodiscard]] std::expected<ServerTimeouts, pglink::replication_client::Error> server_timeouts();

    // Creates the physical slot, reserving WAL. An existing slot of that name is
    // reused (logged as "reuse_replication_slot"). Other failures: `CreateReplicationSlot`.
    [[nodiscard]] std::expected<void, Error> create_replication_slot(
        const remote::replication_slot::ReplicationSlotParameters& slot);

    // START_REPLICATION through the slot from `start` aligned down to its segment, on
    // `timeline`. Fails with `StartReplicationWalStream` carrying the client's error.
    [[nodiscard]] std::expected<WalStreamStart, common_errors::Error> start_replication_stream(
        const remote::replication_slot::ReplicationSlotParameters& slot, nxdx::pure::page::Lsn start,
        std::optional<std::uint64_t> timeline);

private:
    explicit ReplicationClient(pglink::replication_client::ReplicationClient inner) : inner_(std::move(inner)) {}
    pglink::replication_client::ReplicationClient inner_;
};

}  // namespace dorvane::client
