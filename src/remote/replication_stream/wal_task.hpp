// The WAL streaming task: the thread that receives WAL over its own replication
// connection while the base backup arrives, and keeps it in a segment store.
//
// The task runs until the WAL it has written reaches the stop position that the
// base-backup side sends on the stop channel; then it ends the copy, makes the WAL
// durable and sends the bytes it kept on the byte-count channel. It waits for the
// next WAL message and for the stop position at once (the message wait is bounded,
// so a stop that arrives while the server is idle is seen within a moment), never
// polling in a loop.
//
// Ending together with the base-backup side:
// - the owner of a `WalTask` cancels it by destroying it (or `cancel`), which stops
//   the thread, closes its connection and joins it, on every exit path;
// - when the task fails it calls the abort action it was given, which breaks off the
//   base backup at once.
// A WAL stream that ends before the stop position, and a stop channel whose sender
// goes without a stop position, end the task with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "nxdx/pure/page.hpp"
#include "remote/backup/error.hpp"
#include "remote/replication_stream/wal_segments.hpp"
#include "remote/replication_stream/watch.hpp"

namespace dorvane::remote::replication_stream {

// What the task reads: the copy of one START_REPLICATION.
class WalSource {
public:
    enum class Kind { Data, Idle, End };
    struct Item {
        Kind kind = Kind::Idle;
        std::uint64_t start = 0;           // Data: position of the first byte
        std::span<const std::byte> bytes;  // Data: valid until the next call
    };

    virtual ~WalSource() = default;
    // The next WAL data message, or Idle when none came within `timeout` (keep-alives
    // are answered inside), or End when the server ended the copy.
    [[nodiscard]] virtual std::expected<Item, Error> next(std::chrono::milliseconds timeout) = 0;
    // What was written and what is on disk, for the status updates sent to the server.
    [[nodiscard]] virtual std::expected<void, Error> report(std::uint64_t written, std::uint64_t flushed) = 0;
    // Ends the copy from our side (CopyDone) and waits for the server to end the
    // command, so the connection closes cleanly.
    [[nodiscard]] virtual std::expected<void, Error> done() = 0;
};

using StopSender = WatchSender<nxdx::pure::page::Lsn>;
using StopReceiver = WatchReceiver<nxdx::pure::page::Lsn>;
using BytesSender = WatchSender<std::uint64_t>;
using BytesReceiver = WatchReceiver<std::uint64_t>;

// The loop of the task, run on the calling thread: until the stop, a failure or a
// stop request. A stop request ends it with an error saying so.
[[nodiscard]] std::expected<void, Error> stream_wal(WalSource& source, WalSegments& segments, StopReceiver& stop,
                                                    BytesSender& bytes, std::stop_token cancel,
                                                    std::chrono::milliseconds wait = std::chrono::milliseconds(100));

// A running task: its thread and its outcome.
class WalTask {
public:
    // Starts the thread. `start` runs first on it (it may connect and open the
    // stream), then the loop. `abort_other` is called when the task fails.
    using Start = std::move_only_function<
        std::expected<std::pair<std::unique_ptr<WalSource>, std::unique_ptr<WalSegments>>, Error>()>;
    [[nodiscard]] static WalTask spawn(Start start, StopReceiver stop, BytesSender bytes,
                                       std::function<void()> abort_other);

    WalTask(WalTask&&) noexcept;
    WalTask& operator=(WalTask&&) noexcept;
    // Cancels and joins a task that was not joined.
    ~WalTask();

    // Waits for the task and returns its outcome.
    [[nodiscard]] std::expected<void, Error> join();
    // Asks the task to stop and waits for it; its outcome is dropped.
    void cancel();

private:
    struct State;
    explicit WalTask(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace dorvane::remote::replication_stream
