// The CopyData sub-messages of the streaming-replication protocol.
//
// All integers are big-endian; positions are 64-bit log positions; times are
// microseconds since 2000-01-01 00:00:00 UTC.
//   WAL data "w" (server):       kind, start position, server's end of WAL, send time, WAL bytes (25 + n)
//   keep-alive "k" (server):     kind, server's end of WAL, send time, reply requested (18)
//   status update "r" (client):  kind, written, flushed, applied, client time, reply requested (34)
// The base-backup stream of servers from version 15 on carries its own sub-messages
// (new archive "n", data "d", progress "p", manifest "m"), decoded by `BaseBackupReader`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "nxdx/pure/page.hpp"
#include "replication_client/error.hpp"

namespace pglink::replication_client {

using nxdx::pure::page::Lsn;

// Microseconds since 2000-01-01 00:00:00 UTC, now.
[[nodiscard]] std::int64_t now_pg_micros();

// WAL data, "w". `wal_data` views the received message; valid while the item lives.
struct XLogData {
    Lsn start_wal_location;
    Lsn server_wal_end;
    std::int64_t server_time = 0;
    std::span<const std::byte> wal_data;

    // Position just past the data.
    [[nodiscard]] Lsn end() const { return Lsn::from_u64(start_wal_location.to_u64() + wal_data.size()); }

    // From a whole CopyData payload (kind byte included); shorter than 25 bytes or of
    // another kind: "unexpected message from server".
    [[nodiscard]] static std::expected<XLogData, Error> parse(std::span<const std::byte> payload);
};

// Primary keep-alive, "k". `time` is the local clock when it was decoded.
struct PrimaryKeepAliveBody {
    Lsn current_wal;
    std::int64_t time = 0;
    bool client_reply = false;  // the server asks for a status update now

    [[nodiscard]] static std::expected<PrimaryKeepAliveBody, Error> parse(std::span<const std::byte> payload);
};

// Standby status update, "r".
struct StandbyStatusUpdateBody {
    Lsn written;
    Lsn flushed;
    Lsn applied;
    std::int64_t client_time = 0;
    bool reply_requested = false;

    // The 34 payload bytes.
    [[nodiscard]] std::array<std::byte, 34> write_buf() const;
};

// The 5-byte CopyDone frontend message ("c", length 4).
inline constexpr std::array<std::byte, 5> k_copy_done_message = {std::byte{0x63}, std::byte{0}, std::byte{0},
                                                                  std::byte{0}, std::byte{4}};

}  // namespace pglink::replication_client
