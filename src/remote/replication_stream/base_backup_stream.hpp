// One BASE_BACKUP: the command sent on a replication connection, and the handling
// of everything the server answers until the command is complete.
//
// `handle_stream` records the positions and tablespaces in the backup record, starts
// the WAL task when the start position arrives and hands it the end position, and
// passes the archives to the sink. It never returns while the WAL task runs: on
// success it waits for the task, and on every failure it cancels the task and joins
// it. A WAL task that fails shuts the base backup's connection down at once; its
// error is the one reported.
//
// Waits for the server are bounded by its settings. Before the start position the
// server runs the backup's checkpoint, which without a fast checkpoint first waits for
// a spread checkpoint already under way and is a spread one itself: the wait follows
// the server, asked over the SQL connection (each question bounded by the silence
// limit) how the backup stands, and goes on while the server says it still works
// toward the start position (its checkpoint, or the size estimate); it ends when the
// server does not answer, or when nothing comes for the silence limit after the
// server has passed that point. Where the server cannot be asked, the start position
// must come within two full spread checkpoints (twice checkpoint_timeout) plus the
// silence limit. The silence limit is twice wal_sender_timeout (60 s when that is 0).
// After the start position the server may be silent for the silence limit at most,
// except while it waits for WAL archiving at the end of a backup without its own WAL
// (`-X none`). A backup that carries its WAL (`stream`, `fetch`) asks the server not
// to wait for archiving at all.
//
// Files the server skips (links other than tablespaces, sockets, FIFOs) are logged at
// warn level as its notices arrive and listed in the outcome.
//
// Given a page report, the server's warnings about pages that failed their checksums
// go there (`ServerPageNotices`), and the server's failure of a complete backup for
// them (SQLSTATE XX001, after the end position) ends the stream as its end does: the
// backup is whole, and the report holds the damage.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/backup.hpp"
#include "client/client.hpp"
#include "client/replication_client.hpp"
#include "nxdx/pure/page.hpp"
#include "progressbar.hpp"
#include "remote/backup/error.hpp"
#include "remote/max_rate.hpp"
#include "remote/replication_stream/copy_data.hpp"
#include "remote/replication_stream/server_page_notices.hpp"
#include "remote/replication_stream/wal_stream_state.hpp"
#include "remote/wal_method.hpp"
#include "replication_client/replication_client.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::remote::replication_stream {

// What a finished base backup leaves to its caller besides the record.
struct BaseBackupOutcome {
    // The files the server skipped, as it named them ("extra.conf").
    std::vector<std::string> skipped_files;
};

// Whether a base backup of the server `sql` asks for its tablespace map: only when a
// tablespace lies further away than the link target a tar header holds (99 bytes),
// which fails the backup otherwise. With the map the server sends no link entries,
// and nothing of "pg_tblspc" but its tablespaces' own archives: an in-place tablespace
// (a directory there, which the server does not count as a tablespace) would be left
// out, so a server with both is refused (`InPlaceTablespaceWithoutMap`, naming them).
[[nodiscard]] std::expected<bool, backup::Error> tablespace_map_needed(client::DefaultClient& sql);

class BaseBackupStream {
public:
    // Sends BASE_BACKUP with the identifier as label; WAL inside the main archive only
    // with `fetch`; no wait for archiving with `fetch` and `stream`; FROM_LSN for an
    // incremental backup. Fails with CommonError(`ReplicationBackupStart`), or
    // `ReplicationSystemInformation` when the server's time limits cannot be read. A
    // server that refuses the command of an incremental backup as malformed takes no
    // FROM_LSN: `IncrementalUnsupported`. With `damage`, damaged pages are reported
    // there (see the file comment). With `tablespace_map` the server names the
    // tablespaces in its tablespace map rather than in link entries (see
    // `tablespace_map_needed`).
    [[nodiscard]] static std::expected<BaseBackupStream, backup::Error> start_basebackup_stream(
        client::ReplicationClient client, const catalog::Identifier& label, std::optional<nxdx::pure::page::Lsn> from,
        WalMethod method, std::uint32_t server_version, bool progress, bool fast_checkpoint,
        std::optional<MaxRate> max_rate, bool tablespace_map, std::shared_ptr<fs_utils::PageReport> damage = nullptr);

    // Consumes the responses (see the file comment). `sql` answers which databases use
    // each tablespace; `maps` relocate tablespaces (a replica; empty for a backup). A
    // start position that does not come in time is `StartPositionTimeout`.
    [[nodiscard]] std::expected<BaseBackupOutcome, backup::Error> handle_stream(
        catalog::Backup& record, std::uint32_t server_version, WalStreamState wal_state, CopyDataState sink,
        client::DefaultClient& sql, StopSender stop, std::vector<tablespaces::TablespaceMap> maps,
        const progressbar::MaybeProgressBar& progress) &&;

private:
    BaseBackupStream(pglink::replication_client::BaseBackupReader reader, WalMethod method, bool incremental,
                     bool fast_checkpoint, int sender_pid, client::ServerTimeouts timeouts,
                     std::shared_ptr<std::vector<std::string>> skipped, std::shared_ptr<ServerPageNotices> pages)
        : reader_(std::move(reader)),
          method_(method),
          incremental_(incremental),
          fast_checkpoint_(fast_checkpoint),
          sender_pid_(sender_pid),
          timeouts_(timeouts),
          skipped_(std::move(skipped)),
          pages_(std::move(pages)) {}

    // The error of a wait for the start position that ended in vain.
    [[nodiscard]] backup::Error start_position_timeout(pglink::replication_client::Error cause) const;

    pglink::replication_client::BaseBackupReader reader_;
    WalMethod method_;
    bool incremental_;  // FROM_LSN was asked for
    bool fast_checkpoint_;
    int sender_pid_;  // the server process that runs the base backup
    bool checkpoint_seen_ = false;  // the server said it worked on the backup's checkpoint
    client::ServerTimeouts timeouts_;
    // Filled by the connection's notice handler as the server's warnings arrive.
    std::shared_ptr<std::vector<std::string>> skipped_;
    // The server's reports of damaged pages, when asked for.
    std::shared_ptr<ServerPageNotices> pages_;
};

// What the server's phase of a base backup (pg_stat_progress_basebackup) says of the
// wait for its start position: the phases before it ("initializing", "waiting for
// checkpoint to finish", "estimating backup size") are work toward it, every other
// phase is past it.
[[nodiscard]] pglink::replication_client::StartWaitAnswer start_wait_answer(
    const client::DefaultClient::BaseBackupPhase& phase);

// The file a server notice says it skipped ("skipping special file "./extra.conf""
// gives "extra.conf"); none for any other notice.
[[nodiscard]] std::optional<std::string> skipped_file(std::string_view message);

// Logs `key` at warn level with the number of skipped files and their names, when
// there are any.
void warn_skipped_files(const char* key, const std::vector<std::string>& files);

}  // namespace dorvane::remote::replication_stream
