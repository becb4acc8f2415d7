// A replication test peer: a small protocol-v3 proxy in front of a real test server,
// for what a stock PostgreSQL 15 cannot do.
//
//   auto server = TestServer::create();
//   ReplicationPeer peer(server, {.fault = PeerFault::WalGap});
//   options.port = std::to_string(peer.port());   // connect to 127.0.0.1:peer.port()
//   ... run the client ...
//   peer.commands();        // every query text the clients sent, in order
//   peer.status_updates();  // every standby status update the clients sent
//
// It listens on 127.0.0.1 at a free port, opens one connection to the server (TCP on
// 127.0.0.1) per client connection, passes start-up and authentication through and
// forwards ordinary connections unchanged. On replication connections it records the
// commands and status updates and does what its options ask:
//   - `server_version`: the "server_version" parameter the client sees is replaced by
//     this text, or dropped when it is empty;
//   - `incremental`: BASE_BACKUP may carry FROM_LSN and REL_OIDS (stripped before the
//     server sees the command); the archives are rewritten so that every relation data
//     file ("<digits>" or "<digits>.<segment>" below base/<db>/, global/ or a
//     tablespace's database directories) becomes "<name>_incremental" in the
//     program's increment format, holding the pages whose LSN is at or after FROM_LSN;
//     every other file is sent whole;
//   - `old_syntax`: BASE_BACKUP is accepted in the syntax of servers before version 15
//     (translated for the real server, NOWAIT as WAIT false), and the archives are sent as one copy-out per
//     archive with raw tar data, as those servers do (set `server_version` to "14.9"
//     or so as well, so the client chooses that syntax);
//   - `fault`: one fault injected into the first base backup or WAL stream that passes.
// The peer runs until it is destroyed; it closes every connection it holds then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

namespace dorvane::testing {

enum class PeerFault {
    None,
    EndMidEntry,         // the base-backup copy ends in the middle of a tar entry
    DropEndRow,          // the end-position row of a base backup is not sent
    UnknownArchiveName,  // the first archive is announced as "weird.tar"
    DataBeforeArchive,   // archive data before the first archive is announced
    DataAfterManifest,   // a manifest announcement followed by more data
    ErrorMidCopy,        // an ErrorResponse in the middle of the base-backup copy
    CloseMidCopy,        // the client's socket is closed in the middle of the copy
    KeepAliveReply,      // a keep-alive asking for a reply after the first WAL data
    WalGap,              // the second WAL data message starts 8 bytes past the end of the first
    WalGapStallsBase,    // WalGap, and from then on the base backup's data is held back
    // A network that stops forwarding (a broken firewall, a hung peer): after the first
    // WAL data message, or after the first piece of archive data, nothing more passes
    // that connection in either direction, not even its close; the sockets stay open.
    FreezeWal,
    FreezeBaseBackup,
    // The same before the base backup's start position: the server's answer to
    // BASE_BACKUP is held back from its first message on, as a stalled checkpoint would.
    FreezeBeforeStart,
    // FreezeBeforeStart for every connection through the peer: from the base backup's
    // first answer on, nothing more reaches any client (a host that stopped answering).
    FreezeAllBeforeStart,
    // The WAL connection is closed when the client ends its copy (CopyDone), before
    // the server's answer to it.
    CloseWalAtCopyDone,
};

struct PeerOptions {
    // Replaces the server's "server_version" for the client; "" drops it.
    std::optional<std::string> server_version = std::nullopt;
    bool incremental = false;
    bool old_syntax = false;
    PeerFault fault = PeerFault::None;
};

// One standby status update as the peer saw it, positions as 64-bit numbers.
struct RecordedStatusUpdate {
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;
    std::uint64_t applied = 0;
    bool reply_requested = false;
    // The end of the WAL the peer had passed to the client when the update arrived.
    std::uint64_t wal_sent_end = 0;
};

class ReplicationPeer {
public:
    ReplicationPeer(const TestServer& server, PeerOptions options = {});
    ~ReplicationPeer();
    ReplicationPeer(const ReplicationPeer&) = delete;
    ReplicationPeer& operator=(const ReplicationPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::vector<std::string> commands() const;
    [[nodiscard]] std::vector<RecordedStatusUpdate> status_updates() const;
    // Whether the fault was injected.
    [[nodiscard]] bool fault_injected() const { return fault_injected_.load(); }

    struct Session;

private:
    void accept_loop();

    std::uint16_t server_port_;
    PeerOptions options_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> fault_injected_{false};
    std::atomic<bool> fault_taken_{false};
    std::atomic<bool> all_frozen_{false};  // FreezeAllBeforeStart has struck
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::vector<RecordedStatusUpdate> status_updates_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::thread acceptor_;

    friend struct Session;
};

}  // namespace dorvane::testing
