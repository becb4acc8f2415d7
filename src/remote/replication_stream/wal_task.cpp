/*
 * Runs the receiving loop on a thread of its own and keeps its outcome for the owner. `spawn`
 * starts the thread, which opens the source and the segments and hands both to `stream_wal`; each
 * round there checks for cancellation and for a stop position before it waits for a message.
 * Thread and owner share one heap-allocated `State`, whose result may be read only after the
 * thread is joined.
 */
#include "remote/replication_stream/wal_task.hpp"

#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::remote::replication_stream {

namespace {

// The error and its causes on one line.
std::string one_line(const ::errors::Base& error) {
    // An error "a" caused by "b", itself caused by "c", gives "a: b: c".
    std::string out = error.text();
    for (const ::errors::Base* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        out += ": " + cause->text();
    }
    return out;
}

void warn_wal_stream_end(const Error& error) {
    if (logging::enabled(logging::Level::Warn)) {
        logging::warn("dorvane::remote::replication_stream", "{}",
                      tolmen::Tolmen::tolmen("wal_stream_end_warning", {{"error", one_line(error)}}));
    }
}

}  // namespace

std::expected<void, Error> stream_wal(WalSource& source, WalSegments& segments, StopReceiver& stop,
                                      BytesSender& bytes, std::stop_token cancel, std::chrono::milliseconds wait) {
    std::uint64_t stop_at = stop.borrow_and_update().to_u64();
    for (;;) {
        if (cancel.stop_requested()) {
            return std::unexpected(backup::incomplete_stream("The WAL stream was stopped before the stop position"));
        }
        if (stop.has_changed()) {
            stop_at = stop.borrow_and_update().to_u64();
        }
        // Only an unknown stop (0) makes a missing sender fatal; once a position has been read,
        // the sender may go and the loop carries on towards it.
        if (stop_at == 0 && stop.sender_gone()) {
            return std::unexpected(
                backup::incomplete_stream("The base backup ended without a stop position for the WAL stream"));
        }
        // Tested before waiting, since the stop may arrive after the WAL written has already
        // passed it and no further message need come.
        if (TRY(segments.stop_test(stop_at)) == WalSegments::Progress::Finished) {
            break;
        }
        // The bounded wait brings the loop back to its checks even when the server is silent. The
        // item's bytes must be used before the next call.
        const WalSource::Item item = TRY(source.next(wait));
        if (item.kind == WalSource::Kind::End) {
            return std::unexpected(
                backup::incomplete_stream("The WAL stream ended before the stop position of the backup"));
        }
        if (item.kind == WalSource::Kind::Data) {
            (void)files::wal_file::set_wal_seg_size(item.bytes);
            const auto progress = TRY(segments.take(item.start, item.bytes, stop_at));
            TRY(source.report(segments.written_end(), segments.flushed_end()));
            if (progress == WalSegments::Progress::Finished) {
                break;
            }
        }
    }
    // The WAL kept is on disk before the server hears of it and the copy ends.
    const std::uint64_t kept = TRY(segments.finish());
    // From here the backup has all the WAL it needs, written and synced: a failure to
    // end the connection politely takes nothing from it and is only worth a warning.
    auto ended = source.report(segments.written_end(), segments.flushed_end());
    // The copy is ended only if the last report went through; either failure leads to the same
    // warning, and the count is still sent.
    if (ended) {
        ended = source.done();
    }
    if (!ended) {
        warn_wal_stream_end(ended.error());
    }
    (void)bytes.send(kept);  // nobody may be listening any more
    return {};
}

struct WalTask::State {
    // Empty until the thread ends. Declared before `thread`, so it is destroyed after it, when the
    // join has ruled out a late write.
    std::optional<std::expected<void, Error>> result;
    std::jthread thread;
};

WalTask::WalTask(std::unique_ptr<State> state) : state_(std::move(state)) {}
WalTask::WalTask(WalTask&&) noexcept = default;
// Replacing a running task destroys its `State`, whose `jthread` requests a stop and joins.
WalTask& WalTask::operator=(WalTask&&) noexcept = default;

WalTask::~WalTask() { cancel(); }

WalTask WalTask::spawn(Start start, StopReceiver stop, BytesSender bytes, std::function<void()> abort_other) {
    auto state = std::make_unique<State>();
    // The address stays valid when the `WalTask` is moved, as only the owning pointer changes
    // hands.
    State* raw = state.get();
    state->thread = std::jthread([raw, start = std::move(start), stop = std::move(stop), bytes = std::move(bytes),
                                  abort_other = std::move(abort_other)](std::stop_token cancel) mutable {
        auto run = [&]() -> std::expected<void, Error> {
            auto [source, segments] = TRY(start());
            // The source (and with it the connection) is released when the task ends.
            return stream_wal(*source, *segments, stop, bytes, cancel);
        };
        raw->result = run();
        // A task cancelled by its owner calls nothing back. The action runs on this very thread,
        // so it must not join or destroy the task.
        if (!*raw->result && !cancel.stop_requested() && abort_other) {
            abort_other();
        }
    });
    return WalTask(std::move(state));
}

// Can be repeated, as the outcome is copied out, but not called on a moved-from task.
std::expected<void, Error> WalTask::join() {
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
    return *state_->result;
}

// Does nothing on a joined or moved-from task. The request is noticed at the top of the loop, so a
// task still inside `start` finishes that first.
void WalTask::cancel() {
    if (state_ && state_->thread.joinable()) {
        state_->thread.request_stop();
        state_->thread.join();
    }
}

}  // namespace dorvane::remote::replication_stream
