// Helpers of the replication-link tests: connecting, reading a whole base backup into
// memory, listing a tar archive, and receiving WAL into a buffer. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/replication_client.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/test_server.hpp"

namespace dorvane::testing::replication {

namespace rc = pglink::replication_client;

// TCP to 127.0.0.1 at `port` (the server's by default), user and database "nxd".
[[nodiscard]] client::ConnectionOptions tcp_options(const TestServer& server, std::uint16_t port = 0);
// Connects or throws with the error chain.
[[nodiscard]] client::ReplicationClient connect_replication(client::ConnectionOptions options);

using ::dorvane::testing::wait_until;

struct ReceivedArchive {
    rc::ArchiveStart start;
    std::string bytes;
};
struct ReceivedBackup {
    rc::BaseBackupInfo start;
    rc::BaseBackupInfo end;
    std::vector<rc::TablespaceInfo> tablespaces;
    std::vector<ReceivedArchive> archives;
    int progress_reports = 0;
};
// Sends BASE_BACKUP and reads it to its end through `BaseBackupReader`; throws on error.
[[nodiscard]] ReceivedBackup read_base_backup(client::ReplicationClient& client,
                                              const rc::BaseBackupOptionsExt& options);
// The same, returning the first error instead.
[[nodiscard]] std::expected<ReceivedBackup, rc::Error> try_read_base_backup(client::ReplicationClient& client,
                                                                             const rc::BaseBackupOptionsExt& options);

// The regular files of a tar archive by path, with their contents.
[[nodiscard]] std::map<std::string, std::string> tar_entries(const std::string& archive);

// Receives WAL from `start` until `bytes` bytes have arrived (at most 120 s), writing
// and reporting each piece as written; returns the bytes.
[[nodiscard]] std::string receive_wal(rc::WalReplicationStream& stream, nxdx::pure::page::Lsn start,
                                      std::uint64_t bytes);
// Reads a stream after our CopyDone until its end (at most 30 s).
[[nodiscard]] bool drain_to_end(rc::WalReplicationStream& stream);

}  // namespace dorvane::testing::replication
