// The wait at the end of a direct backup of a running server: the server's stop call
// returns only once the WAL the copy needs is archived by its archive_command, which
// may take long (a slow command, a backlog) or never happen (a command that fails).
//
// While the call waits, `ArchiverWatch` asks the server's archiver, on a connection of
// its own, how it fares, and says it: the first report comes after a sixtieth of the
// bound (ten seconds), the next ones each tenth of it (each minute). An archiver that
// archives files, however slowly, is waited for. One that archives nothing for the
// whole bound (ten minutes) will not archive the segment waited for either: the watch
// then gives the wait up and cancels the stop call, whose server side has already
// ended the backup by then (the server waits for archiving after it), so the server
// keeps nothing of it and the backup fails as any other. A watch that cannot ask the
// archiver never gives up: it knows nothing of its progress.
//
// The watch never holds the end of the backup: its connection is bounded, in
// connecting and in each question, and the watch stops at once when it is ended.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "client/client.hpp"
#include "client/connection_options.hpp"

namespace dorvane::subcommands::backup::archive_wait {

// How long the archiver may archive nothing while the stop call waits before the
// wait is given up: room for a slow command to archive one segment, and short enough
// that a command that never succeeds does not hold the backups directory for the night.
inline constexpr std::chrono::seconds k_no_progress_bound = std::chrono::minutes(10);

// The bound in force: `k_no_progress_bound`, or the tests' own shorter one
// (`leftovers::test_bound("archive_wait")`).
[[nodiscard]] std::chrono::seconds no_progress_bound();

class ArchiverWatch {
public:
    // Watches the wait for `segment`, the segment that holds the backup's stop
    // position; `canceller` cancels the stop call, and without one the wait is only
    // reported.
    ArchiverWatch(client::ConnectionOptions options, std::string segment,
                  std::optional<client::StatementCanceller> canceller);
    ArchiverWatch(const ArchiverWatch&) = delete;
    ArchiverWatch& operator=(const ArchiverWatch&) = delete;
    // Ends the watch at once and joins it.
    ~ArchiverWatch() = default;

    // Whether the watch gave the wait up and cancelled the stop call: the call's
    // failure is then this. Read once the call has returned.
    [[nodiscard]] bool gave_up() const { return gave_up_.load(); }
    [[nodiscard]] const std::string& segment() const { return segment_; }
    [[nodiscard]] std::chrono::seconds bound() const { return bound_; }

private:
    void run(const std::stop_token& stop, client::ConnectionOptions& options);
    // Cancels the stop call; true once the request was sent.
    [[nodiscard]] bool give_up();

    std::string segment_;
    std::chrono::seconds bound_;
    std::optional<client::StatementCanceller> canceller_;
    std::atomic<bool> gave_up_{false};
    // Last: it starts once everything above is made, and is joined before it goes.
    std::jthread thread_;
};

}  // namespace dorvane::subcommands::backup::archive_wait
