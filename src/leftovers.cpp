#include "leftovers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>

#include "sys/sys.hpp"

namespace dorvane::leftovers {

namespace fs = std::filesystem;

namespace {

// A frame: its kind, the number of fields (one byte), then each field as a 32-bit
// length in host order followed by its bytes. Both ends are one program on one host.
constexpr char k_target = 'T';
constexpr char k_remote_target = 'R';
constexpr char k_targets_settled = 'K';
constexpr char k_staging = 'S';
constexpr char k_staging_removed = 's';
constexpr char k_backup = 'B';
constexpr char k_backup_ended = 'b';

std::mutex channel_mutex;
int channel_fd = -1;

void append_field(std::string& frame, std::string_view field) {
    const auto length = static_cast<std::uint32_t>(field.size());
    frame.append(reinterpret_cast<const char*>(&length), sizeof length);
    frame.append(field);
}

void send(char kind, const std::vector<std::string>& fields) {
    std::lock_guard lock(channel_mutex);
    if (channel_fd < 0) {
        return;
    }
    std::string frame(1, kind);
    frame.push_back(static_cast<char>(fields.size()));
    for (const std::string& field : fields) {
        append_field(frame, field);
    }
    // A parent that is gone cannot take anything back; the run goes on regardless.
    (void)sys::write_all(channel_fd, std::as_bytes(std::span(frame.data(), frame.size())));
}

}  // namespace

void set_channel(int fd) {
    std::lock_guard lock(channel_mutex);
    channel_fd = fd;
}

bool supervised() {
    std::lock_guard lock(channel_mutex);
    return channel_fd >= 0;
}

void note_target(const fs::path& path, bool existed, const std::vector<fs::path>& missing_parents) {
    std::vector<std::string> fields{existed ? "1" : "0", path.string()};
    for (const fs::path& parent : missing_parents) {
        fields.push_back(parent.string());
    }
    send(k_target, fields);
}

void note_remote_target(const fs::path& path, bool existed) {
    send(k_remote_target, {existed ? "1" : "0", path.string()});
}

void targets_settled() { send(k_targets_settled, {}); }

void note_staging(const fs::path& path) { send(k_staging, {path.string()}); }

void staging_removed(const fs::path& path) { send(k_staging_removed, {path.string()}); }

void note_backup(const fs::path& catalog_dir, std::string_view identifier) {
    send(k_backup, {catalog_dir.string(), std::string(identifier)});
}

void backup_ended(std::string_view identifier) { send(k_backup_ended, {std::string(identifier)}); }

void Reader::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t at = 0;
    for (;;) {
        if (pending_.size() - at < 2) {
            break;
        }
        const char kind = pending_[at];
        const auto count = static_cast<unsigned char>(pending_[at + 1]);
        std::size_t cursor = at + 2;
        std::vector<std::string> fields;
        bool whole = true;
        for (unsigned i = 0; i < count; ++i) {
            std::uint32_t length = 0;
            if (pending_.size() - cursor < sizeof length) {
                whole = false;
                break;
            }
            std::memcpy(&length, pending_.data() + cursor, sizeof length);
            cursor += sizeof length;
            if (pending_.size() - cursor < length) {
                whole = false;
                break;
            }
            fields.emplace_back(pending_.substr(cursor, length));
            cursor += length;
        }
        if (!whole) {
            break;
        }
        apply(kind, fields);
        at = cursor;
    }
    pending_.erase(0, at);
}

void Reader::apply(char kind, const std::vector<std::string>& fields) {
    switch (kind) {
        case k_target:
        case k_remote_target: {
            if (fields.size() < 2) {
                return;
            }
            Target target{.path = fields[1], .existed = fields[0] == "1", .remote = kind == k_remote_target,
                          .missing_parents = {}};
            for (std::size_t i = 2; i < fields.size(); ++i) {
                target.missing_parents.emplace_back(fields[i]);
            }
            state_.targets.push_back(std::move(target));
            return;
        }
        case k_targets_settled: state_.targets.clear(); return;
        case k_staging:
            if (!fields.empty()) {
                state_.staging.emplace_back(fields[0]);
            }
            return;
        case k_staging_removed:
            if (!fields.empty()) {
                std::erase(state_.staging, fs::path(fields[0]));
            }
            return;
        case k_backup:
            if (fields.size() == 2) {
                state_.backup = Backup{.catalog_dir = fields[0], .identifier = fields[1]};
            }
            return;
        case k_backup_ended:
            if (!fields.empty() && state_.backup && state_.backup->identifier == fields[0]) {
                state_.backup.reset();
            }
            return;
        default: return;
    }
}

}  // namespace dorvane::leftovers
