/*
 * Converts between the binary messages of the streaming replication protocol and plain structs.
 * Incoming payloads are checked for their kind byte and minimum length before fixed offsets are
 * read, and status updates are written into a fixed-size array. Integers travel with the most
 * significant byte first, whatever the host's byte order.
 */
#include "replication_client/messages.hpp"

#include <chrono>

namespace pglink::replication_client {

namespace {

// Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC.
constexpr std::int64_t k_pg_epoch_offset_seconds = 946684800;

// The caller must have made sure that offset + 8 bytes exist. Bytes 01 00 as the last two of eight
// give 256.
std::uint64_t read_u64(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = (value << 8) | std::to_integer<std::uint64_t>(bytes[offset + i]);
    }
    return value;
}

void write_u64(std::span<std::byte> out, std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        // The shift runs from 56 for the first byte down to 0 for the last, the mirror image of
        // read_u64.
        out[offset + i] = static_cast<std::byte>(value >> (56 - 8 * i));
    }
}

std::expected<void, Error> check_kind(std::span<const std::byte> payload, char kind, std::size_t size) {
    // The length is tested first so that payload[0] is not read from an empty message. Longer
    // payloads pass, which WAL data needs.
    if (payload.size() < size || payload[0] != static_cast<std::byte>(kind)) {
        return std::unexpected(Error(ErrorKind::UnexpectedMessage));
    }
    return {};
}

}  // namespace

std::int64_t now_pg_micros() {
    const auto since_unix =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    // One second after midnight on 2000-01-01 UTC gives 1000000; earlier times are negative.
    return since_unix.count() - k_pg_epoch_offset_seconds * 1000000;
}

std::expected<XLogData, Error> XLogData::parse(std::span<const std::byte> payload) {
    // The header is the kind byte and three 8-byte fields, 1 + 3 * 8 = 25 bytes. A message of
    // exactly that size is valid and carries no WAL.
    if (auto ok = check_kind(payload, 'w', 25); !ok) {
        return std::unexpected(ok.error());
    }
    XLogData data;
    data.start_wal_location = Lsn::from_u64(read_u64(payload, 1));
    data.server_wal_end = Lsn::from_u64(read_u64(payload, 9));
    data.server_time = static_cast<std::int64_t>(read_u64(payload, 17));
    // This is a view into the payload, not a copy, so the message buffer must outlive the returned
    // XLogData.
    data.wal_data = payload.subspan(25);
    return data;
}

std::expected<PrimaryKeepAliveBody, Error> PrimaryKeepAliveBody::parse(std::span<const std::byte> payload) {
    if (auto ok = check_kind(payload, 'k', 18); !ok) {
        return std::unexpected(ok.error());
    }
    PrimaryKeepAliveBody body;
    body.current_wal = Lsn::from_u64(read_u64(payload, 1));
    body.time = now_pg_micros();
    body.client_reply = payload[17] == std::byte{1};
    return body;
}

std::array<std::byte, 34> StandbyStatusUpdateBody::write_buf() const {
    // One kind byte, four 8-byte fields and one flag byte make 1 + 4 * 8 + 1 = 34, with the flag
    // at index 33.
    std::array<std::byte, 34> out{};
    out[0] = static_cast<std::byte>('r');
    write_u64(out, 1, written.to_u64());
    write_u64(out, 9, flushed.to_u64());
    write_u64(out, 17, applied.to_u64());
    write_u64(out, 25, static_cast<std::uint64_t>(client_time));
    out[33] = std::byte{reply_requested ? std::uint8_t{1} : std::uint8_t{0}};
    return out;
}

}  // namespace pglink::replication_client
