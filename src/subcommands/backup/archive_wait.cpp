#include "subcommands/backup/archive_wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup::archive_wait {

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::backup";
constexpr int k_timeout_seconds = 5;

using ArchiverState = client::DefaultClient::ArchiverState;
using Clock = std::chrono::steady_clock;

// Waits until `when`, or less when the watch is ended; true when it was.
bool ended_by(const std::stop_token& stop, Clock::time_point when) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return wake.wait_until(lock, stop, when, [] { return false; }) || stop.stop_requested();
}

// The archiver's state, on the watch's own connection (made again after a failure);
// none when it cannot be had in time.
std::optional<ArchiverState> ask(std::optional<client::DefaultClient>& second, client::ConnectionOptions& options) {
    if (!second) {
        auto connected = client::DefaultClient::connect(options);
        if (!connected) {
            return std::nullopt;
        }
        second.emplace(std::move(*connected));
    }
    auto state = second->archiver_state(Clock::now() + std::chrono::seconds(k_timeout_seconds));
    if (!state) {
        second.reset();
        return std::nullopt;
    }
    return std::move(*state);
}

// What the archiver did since the wait began. A command that cannot run at all is not
// counted by the server as a failed attempt, so "nothing archived" is said as such.
void report(const ArchiverState& state, const ArchiverState& before, const std::string& segment,
            std::chrono::seconds waited, std::chrono::seconds bound) {
    tolmen::Args args{{"segment", segment},
                      {"seconds", tolmen::num(static_cast<std::uint64_t>(waited.count()))},
                      {"archived_count", tolmen::num(state.archived_count - before.archived_count)},
                      {"bound", tolmen::num(static_cast<std::uint64_t>(bound.count()))}};
    if (state.failed_count > before.failed_count) {
        if (logging::enabled(logging::Level::Warn)) {
            args.emplace_back("failed_count", tolmen::num(state.failed_count - before.failed_count));
            args.emplace_back("failed_segment", state.last_failed_wal);
            args.emplace_back("time", state.last_failed_time);
            logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("archiver_failing_msg", std::move(args)));
        }
    } else if (state.archived_count > before.archived_count) {
        if (logging::enabled(logging::Level::Info)) {
            args.emplace_back("last_archived", state.last_archived_wal);
            logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("archiver_archiving_msg", std::move(args)));
        }
    } else if (logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("archiver_nothing_archived_msg", std::move(args)));
    }
}

}  // namespace

std::chrono::seconds no_progress_bound() {
    return leftovers::test_bound("archive_wait").value_or(k_no_progress_bound);
}

ArchiverWatch::ArchiverWatch(client::ConnectionOptions options, std::string segment,
                             std::optional<client::StatementCanceller> canceller)
    : segment_(std::move(segment)),
      bound_(no_progress_bound()),
      canceller_(std::move(canceller)),
      thread_([this, options = std::move(options)](std::stop_token stop) mutable {
          // Never a prompt from this thread: the password, when one was typed, is in
          // the options already.
          options.no_password = true;
          options.timeout_seconds = k_timeout_seconds;
          run(stop, options);
      }) {}

void ArchiverWatch::run(const std::stop_token& stop, client::ConnectionOptions& options) {
    const auto began = Clock::now();
    std::optional<client::DefaultClient> second;
    // The state when the wait began, against which the reports count.
    std::optional<ArchiverState> before = ask(second, options);
    // The archived count last seen to change, and since when: the archiver's progress.
    std::optional<std::uint64_t> archived;
    auto progress_since = began;
    if (before) {
        archived = before->archived_count;
    }
    const Clock::duration bound = bound_;
    const Clock::duration interval = std::max<Clock::duration>(bound / 10, std::chrono::milliseconds(100));
    auto next = began + std::max<Clock::duration>(bound / 60, std::chrono::milliseconds(100));
    for (;;) {
        if (ended_by(stop, next)) {
            return;
        }
        next += interval;
        const auto state = ask(second, options);
        if (!state || stop.stop_requested()) {
            continue;
        }
        const auto now = Clock::now();
        // Counters reset on the server meanwhile start the comparison again.
        if (!before || state->archived_count < before->archived_count || state->failed_count < before->failed_count) {
            before = state;
        }
        if (!archived || state->archived_count != *archived) {
            archived = state->archived_count;
            progress_since = now;
        }
        report(*state, *before, segment_, std::chrono::duration_cast<std::chrono::seconds>(now - began), bound_);
        if (now - progress_since >= bound && give_up()) {
            return;
        }
    }
}

bool ArchiverWatch::give_up() {
    if (!canceller_) {
        return false;
    }
    // Set before the call is cancelled: the failure that comes back is then known as this.
    gave_up_.store(true);
    if (auto sent = canceller_->cancel(); !sent) {
        // Sent again at the next report.
        if (logging::enabled(logging::Level::Warn)) {
            logging::warn(k_log_target, "{}",
                          tolmen::Tolmen::tolmen("archive_wait_cancel_failed", {{"reason", sent.error()}}));
        }
        return false;
    }
    return true;
}

}  // namespace dorvane::subcommands::backup::archive_wait
