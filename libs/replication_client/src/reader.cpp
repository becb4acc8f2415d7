// Decoding and checking a BASE_BACKUP stream.
#include <algorithm>
#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "connection.hpp"
#include "replication_client/replication_client.hpp"

namespace pglink::replication_client {

namespace {

constexpr std::size_t k_tar_block = 512;
// How long a server waiting for its archiver may hold the end of the main archive in
// its send buffer: its notice about the wait, which flushes it, comes after about six
// one-second waits; the rest is room for a loaded machine.
constexpr std::chrono::milliseconds k_buffered_end_silence{15'000};

// Follows the entries of a tar stream so that its end can be checked to fall between
// entries: headers of 512 bytes, each followed by its data padded to 512 bytes.
class TarTracker {
public:
    [[nodiscard]] std::expected<void, Error> feed(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            if (data_left_ > 0) {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, bytes.size()));
                data_left_ -= take;
                bytes = bytes.subspan(take);
                continue;
            }
            const std::size_t take = std::min(k_tar_block - header_fill_, bytes.size());
            std::copy_n(bytes.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_fill_));
            header_fill_ += take;
            bytes = bytes.subspan(take);
            if (header_fill_ == k_tar_block) {
                header_fill_ = 0;
                auto size = entry_size();
                if (!size.has_value()) {
                    return std::unexpected(size.error());
                }
                data_left_ = (*size + k_tar_block - 1) / k_tar_block * k_tar_block;
                if (end_block_) {
                    ended_ = true;
                }
            }
        }
        return {};
    }

    // True between entries.
    [[nodiscard]] bool at_boundary() const { return header_fill_ == 0 && data_left_ == 0; }
    // An all-zero block, the archive's end marker, has been read.
    [[nodiscard]] bool ended() const { return ended_; }
    void reset() {
        header_fill_ = 0;
        data_left_ = 0;
        ended_ = false;
    }

private:
    // The size field of the header just read: octal text, or base-256 when its first
    // byte has the high bit set. An all-zero block (the archive's end) has no data.
    [[nodiscard]] std::expected<std::uint64_t, Error> entry_size() {
        end_block_ = std::all_of(header_.begin(), header_.end(), [](std::byte b) { return b == std::byte{0}; });
        if (end_block_) {
            return 0;
        }
        const auto field = std::span(header_).subspan(124, 12);
        if ((std::to_integer<unsigned>(field[0]) & 0x80U) != 0) {
            std::uint64_t value = 0;
            for (std::size_t i = 4; i < field.size(); ++i) {
                value = (value << 8) | std::to_integer<std::uint64_t>(field[i]);
            }
            return value;
        }
        std::uint64_t value = 0;
        bool digits = false;
        for (const std::byte b : field) {
            const char c = static_cast<char>(b);
            if (c >= '0' && c <= '7') {
                value = value * 8 + static_cast<std::uint64_t>(c - '0');
                digits = true;
            } else if (c == ' ' && !digits) {
                continue;
            } else if (c == '\0' || c == ' ') {
                break;
            } else {
                return std::unexpected(Error(ErrorKind::InvalidDataStream, "a tar header with an unreadable size"));
            }
        }
        return value;
    }

    std::array<std::byte, k_tar_block> header_{};
    std::size_t header_fill_ = 0;
    std::uint64_t data_left_ = 0;
    bool end_block_ = false;
    bool ended_ = false;
};

// "base.tar" is the main data directory; "<digits>.tar" the tablespace of that oid.
std::expected<std::optional<std::uint32_t>, Error> archive_target(std::string_view name) {
    if (name == "base.tar") {
        return std::optional<std::uint32_t>();
    }
    if (name.ends_with(".tar")) {
        const std::string_view digits = name.substr(0, name.size() - 4);
        std::uint32_t oid = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), oid);
        const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits.empty() && all_digits && ec == std::errc{} && end == digits.data() + digits.size()) {
            return std::optional<std::uint32_t>(oid);
        }
    }
    return std::unexpected(Error(ErrorKind::InvalidArchiveName, fmt::format("\"{}\"", name)));
}

}  // namespace

struct BaseBackupReader::State {
    BaseBackupReplicationStream stream;
    std::uint32_t server_version = 0;
    BaseBackupLimits limits;
    StartWaitRules start_wait;  // begun just after the command was sent
    bool start_seen = false;
    bool end_seen = false;
    bool in_archive = false;
    bool in_main_archive = false;
    // The main archive, always the last, is complete: the server ends the backup next.
    bool main_archive_done = false;
    bool manifest_seen = false;
    // Old protocol: the tablespaces in the order of their rows; archive k is the k-th.
    std::vector<TablespaceInfo> tablespaces;
    std::size_t archives_started = 0;
    TarTracker tar;

    explicit State(BaseBackupReplicationStream s) : stream(std::move(s)) {}

    [[nodiscard]] std::expected<void, Error> close_archive() {
        if (in_archive && !tar.at_boundary()) {
            return std::unexpected(Error(ErrorKind::TruncatedStream, "an archive ends inside a tar entry"));
        }
        if (in_archive && in_main_archive) {
            main_archive_done = true;
        }
        in_archive = false;
        in_main_archive = false;
        tar.reset();
        return {};
    }

    void open_archive(bool main) {
        in_archive = true;
        in_main_archive = main;
        ++archives_started;
    }

    // The longest silence allowed now. A server that waits for its archiver before it
    // ends the backup sends the last bytes of the main archive (up to its send buffer,
    // the end marker among them) only with its first notice about that wait, some six
    // seconds into it: until the end is seen, the main archive may be silent that long.
    [[nodiscard]] std::optional<std::chrono::milliseconds> silence() const {
        if (limits.silence && in_main_archive && limits.server_waits_for_archive) {
            return std::max(*limits.silence, k_buffered_end_silence);
        }
        return limits.silence;
    }

    // Until when the next wait for the server may last, by the phase the backup is in.
    [[nodiscard]] Clock::time_point wait_until() const {
        if (!start_seen) {
            return start_wait.wait_until();
        }
        if (main_archive_done && limits.server_waits_for_archive) {
            return Clock::time_point::max();
        }
        const auto limit = silence();
        return limit ? Clock::now() + *limit : Clock::time_point::max();
    }

    // The time-out of the wait that just ended, saying which wait it was.
    [[nodiscard]] Error timed_out() const {
        const auto seconds = [](std::chrono::milliseconds limit) {
            return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        };
        if (!start_seen) {
            return start_wait.timed_out();
        }
        return Error(ErrorKind::Timeout, fmt::format("no archive data arrived for {} s",
                                                     seconds(silence().value_or(std::chrono::milliseconds(0)))));
    }

    [[nodiscard]] bool new_protocol() const { return server_version >= k_new_base_backup_syntax; }

    // Bytes of the current archive, followed through its tar entries; `outside` says
    // what data arriving outside any archive is.
    [[nodiscard]] std::expected<BaseBackupEvent, Error> archive_data(CopyBuffer buffer, std::span<const std::byte> bytes,
                                                                     const char* outside) {
        if (!in_archive) {
            return std::unexpected(Error(ErrorKind::InvalidDataStream, outside));
        }
        auto fed = tar.feed(bytes);
        if (!fed.has_value()) {
            return std::unexpected(fed.error());
        }
        if (in_main_archive && tar.ended()) {
            main_archive_done = true;
        }
        return ArchiveData{std::move(buffer), bytes};
    }
};

BaseBackupReader::BaseBackupReader(BaseBackupReplicationStream stream, std::uint32_t server_version)
    : state_(std::make_unique<State>(std::move(stream))) {
    state_->server_version = server_version;
}
BaseBackupReader::BaseBackupReader(BaseBackupReader&&) noexcept = default;
BaseBackupReader& BaseBackupReader::operator=(BaseBackupReader&&) noexcept = default;
BaseBackupReader::~BaseBackupReader() = default;

AbortHandle BaseBackupReader::abort_handle() const { return state_->stream.abort_handle(); }

void BaseBackupReader::set_limits(const BaseBackupLimits& limits) {
    state_->limits = limits;
    state_->start_wait.set_limits(limits);
}

void BaseBackupReader::set_start_probe(StartProbe probe) { state_->start_wait.set_probe(std::move(probe)); }

StartWait BaseBackupReader::start_wait() const { return state_->start_wait.state(); }

std::expected<BaseBackupEvent, Error> BaseBackupReader::next() {
    State& s = *state_;
    for (;;) {
        auto response = s.stream.next(s.wait_until());
        if (!response.has_value()) {
            if (response.error().kind() != ErrorKind::Timeout) {
                return std::unexpected(std::move(response).error());
            }
            if (!s.start_seen && s.start_wait.goes_on()) {
                continue;  // the wait was cut short to ask how the backup stands
            }
            return std::unexpected(s.timed_out());
        }
        if (auto* position = std::get_if<BaseBackupInfo>(&*response)) {
            if (!s.start_seen) {
                s.start_seen = true;
                return StartPosition{std::move(*position)};
            }
            if (s.end_seen || s.in_archive) {
                return std::unexpected(Error(ErrorKind::UnexpectedServerResponse, "a position row out of place"));
            }
            s.end_seen = true;
            return EndPosition{std::move(*position)};
        }
        if (auto* tablespace = std::get_if<TablespaceInfo>(&*response)) {
            if (tablespace->tablespace_location_id.has_value() && tablespace->tablespace_location.has_value()) {
                s.tablespaces.push_back(*tablespace);
            }
            return Tablespace{std::move(*tablespace)};
        }
        if (std::holds_alternative<CommandComplete>(*response)) {
            continue;
        }
        if (std::holds_alternative<CopyOutStart>(*response)) {
            if (s.new_protocol()) {
                continue;
            }
            // Old protocol: one copy per archive, tablespaces first in row order.
            auto closed = s.close_archive();
            if (!closed.has_value()) {
                return std::unexpected(closed.error());
            }
            ArchiveStart start;
            if (s.archives_started < s.tablespaces.size()) {
                const auto& row = s.tablespaces[s.archives_started];
                start.tablespace_oid = static_cast<std::uint32_t>(*row.tablespace_location_id);
                start.name = fmt::format("{}.tar", *start.tablespace_oid);
                start.location = row.tablespace_location->string();
            } else {
                start.name = "base.tar";
            }
            s.open_archive(!start.tablespace_oid.has_value());
            return start;
        }
        if (std::holds_alternative<CopyDone>(*response)) {
            auto closed = s.close_archive();
            if (!closed.has_value()) {
                return std::unexpected(closed.error());
            }
            continue;
        }
        if (std::holds_alternative<StreamEnd>(*response)) {
            if (s.in_archive) {
                return std::unexpected(Error(ErrorKind::TruncatedStream, "the stream ends inside an archive"));
            }
            if (!s.end_seen) {
                return std::unexpected(Error(ErrorKind::TruncatedStream, "no end position"));
            }
            return BackupEnd{};
        }
        auto& buffer = std::get<CopyBuffer>(*response);
        const auto payload = buffer.bytes();
        if (!s.new_protocol()) {
            return s.archive_data(std::move(buffer), payload, "data outside an archive");
        }
        if (payload.empty()) {
            return std::unexpected(Error(ErrorKind::InvalidDataStream));
        }
        const auto body = payload.subspan(1);
        switch (static_cast<char>(payload[0])) {
            case 'n': {
                const auto* begin = reinterpret_cast<const char*>(body.data());
                const std::string_view text(begin, body.size());
                const auto name_end = text.find('\0');
                if (name_end == std::string_view::npos) {
                    return std::unexpected(Error(ErrorKind::InvalidDataStream, "Invalid spc location name decoding"));
                }
                const std::string_view name = text.substr(0, name_end);
                std::string_view location = text.substr(name_end + 1);
                location = location.substr(0, location.find('\0'));
                if (s.manifest_seen) {
                    return std::unexpected(Error(ErrorKind::InvalidDataStream, "an archive after the manifest"));
                }
                auto target = archive_target(name);
                if (!target.has_value()) {
                    return std::unexpected(target.error());
                }
                auto closed = s.close_archive();
                if (!closed.has_value()) {
                    return std::unexpected(closed.error());
                }
                s.open_archive(!target->has_value());
                return ArchiveStart{std::string(name), *target, std::string(location)};
            }
            case 'd': {
                if (s.manifest_seen) {
                    return std::unexpected(Error(ErrorKind::InvalidDataStream, "data after the manifest"));
                }
                return s.archive_data(std::move(buffer), body, "data before the first archive");
            }
            case 'p': {
                if (body.size() < 8) {
                    return std::unexpected(Error(ErrorKind::UnexpectedMessage));
                }
                std::uint64_t done = 0;
                for (std::size_t i = 0; i < 8; ++i) {
                    done = (done << 8) | std::to_integer<std::uint64_t>(body[i]);
                }
                return Progress{done};
            }
            case 'm': {
                auto closed = s.close_archive();
                if (!closed.has_value()) {
                    return std::unexpected(closed.error());
                }
                s.manifest_seen = true;
                continue;
            }
            default:
                return std::unexpected(Error(ErrorKind::UnknownStreamPrefix,
                                             fmt::format("\"{}\"", std::to_integer<unsigned>(payload[0]))));
        }
    }
}

}  // namespace pglink::replication_client
