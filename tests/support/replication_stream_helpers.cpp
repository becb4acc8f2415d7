/*
 * Turns the pieces that a replication connection delivers into whole values in memory, which a
 * test can compare. A base backup is read event by event into one struct, whose archive bytes can
 * then be unpacked into a map of paths to contents. WAL is gathered into one string, with its
 * positions checked for continuity and reported back as written. Most failures become a
 * `std::runtime_error` carrying the error chain where there is one, but the "try" form of the
 * backup reader hands the error back and the draining function answers false.
 */
#include "support/replication_stream_helpers.hpp"

#include <stdexcept>
#include <thread>

#include "errors/chain.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/tar.hpp"

namespace dorvane::testing::replication {

namespace tar = files::archive_file::tar;
namespace bs = files::archive_file::byte_stream;

client::ConnectionOptions tcp_options(const TestServer& server, std::uint16_t port) {
    client::ConnectionOptions options;
    options.host = "127.0.0.1";
    // Port 0 stands for the server's own port; a test that goes through a proxy passes the proxy's
    // port instead.
    options.port = std::to_string(port == 0 ? server.port() : port);
    options.user = "nxd";
    options.db_name = "nxd";
    options.no_password = true;
    return options;
}

client::ReplicationClient connect_replication(client::ConnectionOptions options) {
    auto client = client::ReplicationClient::connect(options);
    if (!client.has_value()) {
        throw std::runtime_error("replication connect failed: " + ::errors::chain_text(client.error()));
    }
    return std::move(*client);
}

std::expected<ReceivedBackup, rc::Error> try_read_base_backup(client::ReplicationClient& client,
                                                              const rc::BaseBackupOptionsExt& options) {
    auto stream = client.inner().base_backup_for_server_version(options, client.server_version());
    if (!stream.has_value()) {
        return std::unexpected(stream.error());
    }
    // The reader takes over the stream and gets the same server version as the command, so both go
    // by one protocol variant.
    rc::BaseBackupReader reader(std::move(*stream), client.server_version());
    ReceivedBackup backup;
    for (;;) {
        auto event = reader.next();
        if (!event.has_value()) {
            return std::unexpected(event.error());
        }
        if (auto* start = std::get_if<rc::StartPosition>(&*event)) {
            backup.start = start->info;
        } else if (auto* end = std::get_if<rc::EndPosition>(&*event)) {
            backup.end = end->info;
        } else if (auto* tablespace = std::get_if<rc::Tablespace>(&*event)) {
            backup.tablespaces.push_back(tablespace->info);
        } else if (auto* archive = std::get_if<rc::ArchiveStart>(&*event)) {
            backup.archives.push_back(ReceivedArchive{*archive, {}});
        } else if (auto* data = std::get_if<rc::ArchiveData>(&*event)) {
            // Data carries no archive name here, so it belongs to the archive announced last. This
            // needs an ArchiveStart before the first data event, as `back()` requires a non-empty
            // vector.
            backup.archives.back().bytes.append(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size());
        } else if (std::holds_alternative<rc::Progress>(*event)) {
            ++backup.progress_reports;
        } else {
            // Any event kind not tested above counts as the end, so a new kind needs its own
            // branch before this one.
            return backup;
        }
    }
}

ReceivedBackup read_base_backup(client::ReplicationClient& client, const rc::BaseBackupOptionsExt& options) {
    auto backup = try_read_base_backup(client, options);
    if (!backup.has_value()) {
        throw std::runtime_error("base backup failed: " + ::errors::chain_text(backup.error()));
    }
    return std::move(*backup);
}

std::map<std::string, std::string> tar_entries(const std::string& archive) {
    bs::SpanSource source(std::string_view{archive});
    tar::TarReader reader(source);
    std::map<std::string, std::string> out;
    for (;;) {
        auto entry = reader.next();
        if (!entry.has_value()) {
            throw std::runtime_error("unreadable tar archive");
        }
        // Two layers: the outer one holds a read error, the inner one is empty at the end of the
        // archive.
        if (!entry->has_value()) {
            return out;
        }
        if (!(*entry)->is_regular()) {
            continue;
        }
        std::string data((*entry)->size.value_or(0), '\0');
        std::size_t got = 0;
        // One read may return fewer bytes than asked for, so reading goes on until the entry's
        // size is reached; zero bytes before that means a truncated entry.
        while (got < data.size()) {
            auto n = reader.read_data(std::as_writable_bytes(std::span(data)).subspan(got));
            if (!n.has_value() || *n == 0) {
                throw std::runtime_error("short tar entry");
            }
            got += *n;
        }
        // If a path occurs twice, `emplace` keeps the first entry's contents.
        out.emplace((*entry)->path, std::move(data));
    }
}

std::string receive_wal(rc::WalReplicationStream& stream, nxdx::pure::page::Lsn start, std::uint64_t bytes) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (out.size() < bytes) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("WAL did not arrive in time");
        }
        auto item = stream.next(std::chrono::milliseconds(500));
        if (!item.has_value()) {
            throw std::runtime_error("WAL stream failed: " + ::errors::chain_text(item.error()));
        }
        if (auto* data = std::get_if<rc::WalData>(&*item)) {
            // The next message must start exactly where the collected bytes end. With start 1000
            // and 300 bytes held, 1300 gives offset 300 and passes, while 1308 gives 308 and
            // throws. A position before `start` wraps to a huge unsigned value and fails too.
            const std::uint64_t offset = data->start_wal_location.to_u64() - start.to_u64();
            if (offset != out.size()) {
                throw std::runtime_error("WAL data out of place");
            }
            // The last message may reach past the request: with 1000 wanted and 900 held, a
            // 300-byte message adds only 100. The report below still covers the whole message.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - out.size(), data->wal_data.size()));
            out.append(reinterpret_cast<const char*>(data->wal_data.data()), take);
            auto written = stream.report_written(data->end());
            if (!written.has_value()) {
                throw std::runtime_error(::errors::chain_text(written.error()));
            }
        } else if (std::holds_alternative<rc::StreamEnd>(*item)) {
            throw std::runtime_error("WAL stream ended early");
        }
    }
    return out;
}

// WAL that still arrives is discarded. False means either a stream error or a timeout, without
// telling which.
bool drain_to_end(rc::WalReplicationStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto item = stream.next(std::chrono::milliseconds(500));
        if (!item.has_value()) {
            return false;
        }
        if (std::holds_alternative<rc::StreamEnd>(*item)) {
            return true;
        }
    }
    return false;
}

}  // namespace dorvane::testing::replication
