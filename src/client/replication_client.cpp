/*
 * Opens a replication connection and adds wait limits, slot reuse and segment alignment to the
 * inner protocol client. `connect` picks the replication mode, and that one connection then serves
 * the settings queries, the slot creation and the WAL stream. Settings must be read before
 * streaming begins, since the connection takes no ordinary commands during the stream.
 */
#include "client/replication_client.hpp"

#include "client/client.hpp"

#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::client {

namespace rc = pglink::replication_client;
using nxdx::pure::page::Lsn;

std::expected<ReplicationClient, Error> ReplicationClient::connect(ConnectionOptions& options) {
    // Only the presence of a name counts: an empty one still selects the database mode.
    const auto replication = options.db_name.has_value() ? config::ReplicationParameter::Database
                                                         : config::ReplicationParameter::True;
    auto conn = TRY(open_connection(options, replication));
    auto inner = rc::ReplicationClient::new_(std::move(conn));
    if (!inner.has_value()) {
        return std::unexpected(invalid_version(::errors::share(std::move(inner).error())));
    }
    return ReplicationClient(std::move(*inner));
}

std::chrono::milliseconds ServerTimeouts::silence_limit() const {
    // A timeout of 10 s gives 20 s. Doubling 0 would give no time at all, hence the fixed value.
    return wal_sender_timeout.count() > 0 ? 2 * wal_sender_timeout : std::chrono::milliseconds(60'000);
}

std::chrono::milliseconds ServerTimeouts::checkpoint_limit() const {
    // With a checkpoint_timeout of 300 s and a wal_sender_timeout of 60 s this is 600 + 120 = 720
    // s.
    return 2 * checkpoint_timeout + silence_limit();
}

std::expected<std::chrono::milliseconds, rc::Error> ReplicationClient::silence_limit() {
    // `checkpoint_timeout` stays 0 here, which is harmless because this limit does not read it;
    // one query to the server is saved.
    return ServerTimeouts{.wal_sender_timeout = TRY(inner_.wal_sender_timeout())}.silence_limit();
}

std::expected<ServerTimeouts, rc::Error> ReplicationClient::server_timeouts() {
    ServerTimeouts timeouts;
    timeouts.checkpoint_timeout = TRY(inner_.checkpoint_timeout());
    timeouts.wal_sender_timeout = TRY(inner_.wal_sender_timeout());
    return timeouts;
}

std::expected<void, Error> ReplicationClient::create_replication_slot(
    const remote::replication_slot::ReplicationSlotParameters& slot) {
    auto created =
        inner_.create_replication_slot(slot.name(), slot.is_temporary(), rc::ReplicationSlotOptions::PhysicalReserveWal);
    if (created.has_value()) {
        return {};
    }
    // Both tests are needed: only a server error with this SQLSTATE means that the name is taken.
    // Any other server error, such as no free slot, goes on to the failure below.
    if (created.error().kind() == rc::ErrorKind::Db && created.error().sqlstate() == rc::k_duplicate_object) {
        if (logging::enabled(logging::Level::Info)) {
            logging::info("dorvane::client", "{}",
                          tolmen::Tolmen::tolmen("reuse_replication_slot", {{"slot", slot.name()}}));
        }
        return {};
    }
    return std::unexpected(client::create_replication_slot(::errors::share(std::move(created).error())));
}

std::expected<WalStreamStart, common_errors::Error> ReplicationClient::start_replication_stream(
    const remote::replication_slot::ReplicationSlotParameters& slot, Lsn start, std::optional<std::uint64_t> timeline) {
    const auto wrap = [](rc::Error error) { return common_errors::start_replication_wal_stream(::errors::share(std::move(error))); };
    // The server's own segment size: a start inside a segment must be moved back to
    // where that segment begins, and only the server knows how long segments are.
    const auto seg_size = TRY_MAP(inner_.wal_segment_size(), wrap);
    // The mask clears the offset within the segment, which works because segment sizes are powers
    // of two. With 16 MiB segments the mask covers 0xFFFFFF, so 0/3000028 becomes 0/3000000; a
    // start already on a boundary stays.
    const Lsn aligned = Lsn::from_u64(start.to_u64() & ~(seg_size.bytes() - 1));
    rc::StartReplicationOptions options;
    options.slot_name = slot.name();
    options.start_position = aligned.to_string();
    options.timeline = timeline;
    auto stream = TRY_MAP(inner_.start_replication(options), wrap);
    // The aligned start is returned because the stream may begin before the position asked for,
    // and the caller needs to know where its first byte belongs.
    return WalStreamStart{std::move(stream), seg_size, aligned};
}

}  // namespace dorvane::client
