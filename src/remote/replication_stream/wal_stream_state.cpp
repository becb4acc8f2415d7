/*
 * Turns the position rows of a base backup first into a running WAL stream and later into its stop
 * signal. The first row sets the start in the record and leads into `handle_stream`, which
 * prepares connection, slot and directory on the caller's thread and packs the remaining steps
 * into a closure for the task's thread. That closure yields the two halves the task loop works
 * with: a source wrapping the replication stream, and the segments over a plain or archived store.
 * A failure before the spawn goes back to the caller; a later one becomes the task's outcome.
 */
#include "remote/replication_stream/wal_stream_state.hpp"

#include <system_error>

#include "client/replication_client.hpp"
#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::remote::replication_stream {

namespace fs = std::filesystem;
namespace rc = pglink::replication_client;
using ::errors::share;
using nxdx::pure::page::Lsn;

namespace {

constexpr const char* k_log_target = "dorvane::remote::backup";

void log_info(const char* key, tolmen::Args args) {
    if (logging::enabled(logging::Level::Info)) {
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen(key, std::move(args)));
    }
}

// The WAL stream of START_REPLICATION as the task reads it.
class ReplicationWalSource final : public WalSource {
public:
    ReplicationWalSource(client::ReplicationClient client, rc::WalReplicationStream stream)
        : client_(std::move(client)), stream_(std::move(stream)) {}

    // Whatever is neither data nor the end of the stream counts as Idle, so the task loop simply
    // comes round again and looks at its stop conditions.
    std::expected<Item, Error> next(std::chrono::milliseconds timeout) override {
        auto item = TRY_MAP(stream_.next(timeout),
                            [](rc::Error e) { return backup::replication_wal_stream_resolve(share(std::move(e))); });
        if (auto* data = std::get_if<rc::WalData>(&item)) {
            // The message moves into the member before its bytes are viewed, because the item
            // holds only a span; the next data message replaces the buffer.
            last_ = std::move(*data);
            return Item{Kind::Data, last_->start_wal_location.to_u64(), last_->wal_data};
        }
        if (std::holds_alternative<rc::StreamEnd>(item)) {
            return Item{Kind::End, 0, {}};
        }
        return Item{Kind::Idle, 0, {}};
    }

    // Passes on forward moves only: a position at or below the one the stream already holds is
    // skipped, so a `written` of 0, while there is no WAL yet, sends nothing.
    std::expected<void, Error> report(std::uint64_t written, std::uint64_t flushed) override {
        const auto failed = [](rc::Error e) { return backup::replication_wal_stream_resolve(share(std::move(e))); };
        if (written > stream_.written().to_u64()) {
            TRY_MAP(stream_.report_written(Lsn::from_u64(written)), failed);
        }
        if (flushed > stream_.flushed().to_u64()) {
            TRY_MAP(stream_.report_flushed(Lsn::from_u64(flushed)), failed);
        }
        return {};
    }

    std::expected<void, Error> done() override {
        TRY_MAP(stream_.finish(), [](rc::Error e) {
            return backup::common_error(common_errors::done_wal_stream(share(std::move(e))));
        });
        return {};
    }

private:
    client::ReplicationClient client_;
    rc::WalReplicationStream stream_;
    std::optional<rc::WalData> last_;  // the buffer the last item views
};

}  // namespace

WalStreamState WalStreamState::plain(client::ConnectionOptions options, ReplicationSlotParameters slot,
                                     std::shared_ptr<fs_utils::TargetTree> target, StopReceiver stop) {
    return WalStreamState(Kind::Plain, std::move(options), std::move(slot), std::move(target), std::move(stop));
}

// The constructor leaves `workers_` at 1, so the count is set afterwards; `handle_stream` hands it
// to the archive store.
WalStreamState WalStreamState::compressed(client::ConnectionOptions options, ReplicationSlotParameters slot,
                                          std::shared_ptr<fs_utils::TargetTree> target, StopReceiver stop,
                                          std::size_t workers) {
    WalStreamState state(Kind::Compressed, std::move(options), std::move(slot), std::move(target), std::move(stop));
    state.workers_ = workers;
    return state;
}

// The full path, used in messages. `handle_stream` takes its last component for the tree, whose
// paths are relative to the root.
fs::path WalStreamState::wal_dir() const { return target_->root() / (kind_ == Kind::Plain ? "pg_wal" : "wal"); }

// Can run once per object, hence the `&&`: `stop_` moves into the task. No thread exists until the
// last line, so an early return leaves nothing to join and does not call `abort_other`.
std::expected<WalTask, backup::Error> WalStreamState::handle_stream(Lsn start, BytesSender bytes,
                                                                    std::function<void()> abort_other) && {
    auto client = TRY_MAP(client::ReplicationClient::connect(options_), [](client::Error e) {
        return backup::common_error(common_errors::client_connection(share(std::move(e))));
    });
    // Every wait on this connection is bounded: a server or network that stops ends
    // the task instead of holding the backup.
    const auto silence = TRY_MAP(client.silence_limit(), [](rc::Error e) {
        return backup::replication_system_information(share(std::move(e)));
    });
    // Set before the slot is created, so that command and the later ones on this connection
    // already run under the limit.
    client.inner().set_idle_timeout(silence);
    TRY_MAP(client.create_replication_slot(slot_),
            [](client::Error e) { return backup::create_replication_slot(share(std::move(e))); });
    if (!slot_.is_temporary() && logging::enabled(logging::Level::Warn)) {
        // It holds WAL back on the server for as long as it exists.
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("permanent_replication_slot", {{"slot", slot_.name()}}));
    }
    auto system = TRY_MAP(client.inner().identify_system(),
                          [](rc::Error e) { return backup::replication_system_information(share(std::move(e))); });
    const fs::path wal_dir = this->wal_dir();
    const fs::path wal_name = wal_dir.filename();
    if (auto made = target_->directory(wal_name, 0777); !made) {
        return std::unexpected(backup::common_error(common_errors::make_dir_error(wal_dir, std::move(made).error())));
    }

    // Everything is captured by value because the closure runs on the task's thread, when this
    // object may be gone. It is `mutable` so that the client can be moved on into the source.
    WalTask::Start begin = [client = std::move(client), slot = slot_, start, timeline = system.timeline,
                            tree = target_, wal_name, kind = kind_, workers = workers_]() mutable
        -> std::expected<std::pair<std::unique_ptr<WalSource>, std::unique_ptr<WalSegments>>, Error> {
        std::optional<rc::TimelineHistory> history;
        // Timeline 1 has no history file. For a higher one the file is fetched before the
        // replication starts, since the connection is then in copy mode and takes no ordinary
        // command.
        if (timeline != 1) {
            history = TRY_MAP(client.inner().timeline_history(timeline),
                              [](rc::Error e) { return backup::get_timeline_history_file(share(std::move(e))); });
        }
        // The reply also carries the segment size, so the store and the segments can only be built
        // after this step.
        auto started = TRY_MAP(client.start_replication_stream(slot, start, timeline), backup::common_error);
        std::unique_ptr<SegmentStore> store;
        if (kind == Kind::Plain) {
            store = std::make_unique<PlainSegments>(tree, wal_name, started.wal_seg_size);
        } else {
            store = TRY(ArchivedSegments::create(tree, wal_name, started.wal_seg_size, workers));
        }
        if (history) {
            // Comes before any segment begins, so in an archive the history is the first entry.
            // For timeline 2 the name is "00000002.history".
            TRY(store->write_history(history_file_name(history->id), std::as_bytes(std::span(history->content))));
        }
        auto segments = std::make_unique<WalSegments>(std::move(store), timeline, started.wal_seg_size);
        // The client moves in together with the stream, so the connection lives exactly as long as
        // the source that reads from it.
        std::unique_ptr<WalSource> source =
            std::make_unique<ReplicationWalSource>(std::move(client), std::move(started.stream));
        return std::pair{std::move(source), std::move(segments)};
    };
    return WalTask::spawn(std::move(begin), std::move(stop_), std::move(bytes), std::move(abort_other));
}

std::expected<void, backup::Error> handle_backup_info(std::optional<WalTask>& task, WalMethod method,
                                                      catalog::Backup& record, StopSender& stop,
                                                      const std::string& position, std::uint64_t timeline,
                                                      WalStreamState state, std::optional<BytesReceiver>& bytes,
                                                      std::function<void()> abort_other) {
    // Parsed before the record is touched: a malformed position changes nothing. "0/2000028", for
    // example, is byte 0x2000028 of the WAL.
    const Lsn lsn = TRY_MAP(Lsn::parse(position), [](auto e) {
        return backup::common_error(common_errors::lsn_str_parse(share(std::move(e))));
    });
    // The record itself tells the rows apart: a start already present makes this the stop row, and
    // `state`, `bytes` and `abort_other` stay unused.
    if (record.start_lsn().lsn) {
        record.set_stop_lsn_value(lsn);
        record.set_stop_lsn_timeline(timeline);
        // The record already has its stop when the send fails, so a caller that gets this error
        // must not take a filled record as success.
        if (!stop.send(lsn)) {
            return std::unexpected(backup::common_error(common_errors::send_end_wal(
                share(::errors::TextError("no WAL stream waits for the position " + lsn.to_string())))));
        }
        log_info("stop_lsn_info", {{"stop_lsn", lsn.to_string()}});
        return {};
    }
    record.set_start_lsn_value(lsn);
    record.set_start_lsn_timeline(timeline);
    // Without streaming both outputs are emptied; resetting a task that is still running cancels
    // and joins it.
    if (method != WalMethod::Stream) {
        task.reset();
        bytes.reset();
    } else {
        // The count starts at 0 and is sent once, when the task has kept all its WAL.
        auto [bytes_tx, bytes_rx] = watch_channel<std::uint64_t>(0);
        // On failure `task` and `bytes` keep their former contents, although the record already
        // has its start position.
        auto started = TRY(std::move(state).handle_stream(lsn, std::move(bytes_tx), std::move(abort_other)));
        task.emplace(std::move(started));
        bytes.emplace(std::move(bytes_rx));
    }
    log_info("start_lsn_info", {{"start_lsn", lsn.to_string()}});
    return {};
}

}  // namespace dorvane::remote::replication_stream
