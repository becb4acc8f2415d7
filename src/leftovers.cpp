/*
 * Carries notes from a run to its supervising process and adds them up there. The note functions
 * turn their arguments into text fields, and one sender frames them and writes them to the channel
 * under a mutex. At the other end the reader cuts the byte stream into whole frames and applies
 * them to its state in order of arrival, pairing frames that announce a claim with the descriptors
 * queued beside the bytes. Later notes find earlier ones by path, so a target or staging directory
 * has to be noted before it is reported made. Apart from this, two environment variables let tests
 * hold a run at a point or replace a time bound.
 */
#include "leftovers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

namespace dorvane::leftovers {

namespace fs = std::filesystem;

namespace {

// A frame: its kind, the number of fields as a 32-bit count, then each field as a
// 32-bit length followed by its bytes, all in host order: both ends are one program on
// one host. A target's claim travels as a descriptor beside the frame's bytes.
constexpr char k_target = 'T';
constexpr char k_remote_target = 'R';
constexpr char k_targets_settled = 'K';
constexpr char k_target_claimed = 'C';
// Case matters in these letters: 'm' and 'M', like 's' and 'S', are different frames.
constexpr char k_remote_target_made = 'm';
constexpr char k_staging = 'S';
constexpr char k_staging_made = 'M';
constexpr char k_staging_removed = 's';
constexpr char k_backup = 'B';
constexpr char k_backup_dir_made = 'D';

// Guards the descriptor and stays locked for the whole write, so that frames sent by two threads
// cannot mix in the stream.
std::mutex channel_mutex;
int channel_fd = -1;

void append_u32(std::string& frame, std::uint32_t value) {
    frame.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void send(char kind, const std::vector<std::string>& fields, int descriptor = -1) {
    std::lock_guard lock(channel_mutex);
    if (channel_fd < 0) {
        return;
    }
    // One field "ab" makes a frame of 1 + 4 + 4 + 2 = 11 bytes; a note without fields is the kind
    // and a zero count, 5 bytes.
    std::string frame(1, kind);
    append_u32(frame, static_cast<std::uint32_t>(fields.size()));
    for (const std::string& field : fields) {
        append_u32(frame, static_cast<std::uint32_t>(field.size()));
        frame.append(field);
    }
    // A parent that is gone cannot take anything back; the run goes on regardless.
    (void)sys::send_with_descriptor(channel_fd, std::as_bytes(std::span(frame.data(), frame.size())), descriptor);
}

// Device and inode in decimal, such as "2049:131", the form parse_identity reads back.
std::string identity_text(const Identity& identity) {
    return std::to_string(identity.device) + ":" + std::to_string(identity.inode);
}

std::optional<Identity> parse_identity(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    const auto [device_end, device_ec] = std::from_chars(text.data(), text.data() + colon, device);
    const auto [inode_end, inode_ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
    // Both numbers must fill their side of the colon: "5:" fails for want of digits, "5:7x"
    // because parsing stops before the x.
    if (device_ec != std::errc{} || inode_ec != std::errc{} || device_end != text.data() + colon ||
        inode_end != text.data() + text.size()) {
        return std::nullopt;
    }
    return Identity{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

std::vector<std::string> target_fields(const fs::path& path, bool existed, std::string claimed,
                                       const std::vector<fs::path>& missing_parents) {
    // The first three places are fixed, and the parents follow from index 3 in the order given.
    // The claim's place is kept even when empty, because the reader goes by position.
    std::vector<std::string> fields{existed ? "1" : "0", path.string(), std::move(claimed)};
    for (const fs::path& parent : missing_parents) {
        fields.push_back(parent.string());
    }
    return fields;
}

}  // namespace

std::optional<Identity> directory_identity(const fs::path& path) {
    auto status = sys::stat(path);
    if (!status || !S_ISDIR(status->st_mode)) {
        return std::nullopt;
    }
    return Identity{status->st_dev, status->st_ino};
}

void set_channel(int fd) {
    std::lock_guard lock(channel_mutex);
    // Only stores the number: a descriptor set earlier is not closed here.
    channel_fd = fd;
}

bool supervised() {
    std::lock_guard lock(channel_mutex);
    return channel_fd >= 0;
}

// The identity comes from the descriptor, not from the path, so it names the directory actually
// held. The claim field is filled only when a descriptor goes with the frame; the reader relies on
// that to know whether to take one from its queue.
void note_target(const fs::path& path, bool existed, const std::vector<fs::path>& missing_parents, int claim) {
    std::string claimed;
    if (claim >= 0) {
        auto status = sys::fstat(claim, path);
        if (!status) {
            return;
        }
        claimed = identity_text(Identity{status->st_dev, status->st_ino});
    }
    send(k_target, target_fields(path, existed, std::move(claimed), missing_parents), claim);
}

void target_claimed(const fs::path& path, int claim) {
    auto status = sys::fstat(claim, path);
    if (!status) {
        return;
    }
    // The reader looks for a local, still unclaimed target with this path, so the path must equal
    // the one given to note_target.
    send(k_target_claimed, {path.string(), identity_text(Identity{status->st_dev, status->st_ino})}, claim);
}

void remote_target_made(const fs::path& path) { send(k_remote_target_made, {path.string()}); }

void note_remote_target(const fs::path& path, bool existed, const std::vector<fs::path>& missing_parents) {
    send(k_remote_target, target_fields(path, existed, {}, missing_parents));
}

void targets_settled() { send(k_targets_settled, {}); }

void note_staging(const fs::path& path) { send(k_staging, {path.string()}); }

void staging_made(const fs::path& path, const Identity& made) {
    send(k_staging_made, {path.string(), identity_text(made)});
}

void staging_removed(const fs::path& path) { send(k_staging_removed, {path.string()}); }

void note_backup(const fs::path& catalog_dir, std::string_view identifier) {
    send(k_backup, {catalog_dir.string(), std::string(identifier)});
}

void backup_dir_made(const Identity& made) { send(k_backup_dir_made, {identity_text(made)}); }

namespace {

// Whether `fifo` is the tests' own for `point`: a FIFO, not a link, named after it.
bool tests_own_fifo(const fs::path& fifo, std::string_view point) {
    // The status is that of the path itself, so a link to a FIFO does not pass. For point "copy"
    // the file name must be "dorvane-test-hold.copy".
    auto status = sys::lstat(fifo);
    return fifo.filename() == std::string(k_hold_name) + std::string(point) && status && S_ISFIFO(status->st_mode);
}

}  // namespace

std::optional<std::chrono::seconds> test_bound(std::string_view name) {
    const char* given = std::getenv("DORVANE_TEST_BOUND");
    if (given == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(given);
    const std::size_t equals = text.find('=');
    const std::size_t colon = text.find(':');
    // The first colon ends the number, so the FIFO's path may itself contain colons or equals
    // signs. In "wait=5:/tmp/dorvane-test-hold.wait" the signs stand at 4 and 6, which leaves "5"
    // between them.
    if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals ||
        text.substr(0, equals) != name) {
        return std::nullopt;
    }
    const std::string_view number = text.substr(equals + 1, colon - equals - 1);
    std::uint32_t seconds = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // A number too large for 32 bits, an empty one or one with trailing characters counts as no
    // bound at all.
    if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() ||
        !tests_own_fifo(fs::path(text.substr(colon + 1)), name)) {
        return std::nullopt;
    }
    return std::chrono::seconds(std::max<std::uint32_t>(seconds, 1));
}

void hold_point(std::string_view point) {
    const char* hold = std::getenv("DORVANE_TEST_HOLD");
    if (hold == nullptr) {
        return;
    }
    const std::string_view wanted(hold);
    const std::size_t colon = wanted.find(':');
    if (colon == std::string_view::npos || wanted.substr(0, colon) != point) {
        return;
    }
    const fs::path fifo(wanted.substr(colon + 1));
    if (!tests_own_fifo(fifo, point)) {
        return;
    }
    static std::atomic<bool> held{false};
    // The exchange lets one thread through, once per process. The flag is set before the FIFO is
    // opened, so a failed open uses up the hold as well.
    if (held.exchange(true)) {
        return;
    }
    // Opened without waiting for a writer; the end of the last writer is a hang-up.
    auto opened = sys::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!opened) {
        return;
    }
    // Fixed once, so that neither signals nor bytes from the writer extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(k_hold_limit_seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from reaching poll, which would wait without limit. Less
        // than a millisecond rounds down to 0 and ends the hold.
        if (left.count() <= 0) {
            return;
        }
        pollfd waiting{.fd = opened->get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        // An interrupted poll is no reason to leave: both tests below need a positive result, so
        // the loop goes round with the time that is left.
        if (ready < 0 && errno != EINTR) {
            return;
        }
        // Bytes written to the FIFO mean nothing but must be drained, or poll would return at once
        // on every round.
        if (ready > 0 && (waiting.revents & POLLIN) != 0) {
            std::array<std::byte, 64> ignored{};
            (void)sys::read(opened->get(), ignored);
        }
        if (ready > 0 && (waiting.revents & (POLLHUP | POLLERR)) != 0) {
            return;
        }
    }
}

// Descriptors are queued before any frame is parsed, because apply takes them from the queue as it
// meets the frames they belong to.
void Reader::feed(std::string_view bytes, std::vector<sys::Fd> descriptors) {
    for (sys::Fd& fd : descriptors) {
        descriptors_.push_back(std::move(fd));
    }
    pending_.append(bytes);
    // Start of the first frame not yet applied. It moves only past a whole frame, so a cut one is
    // parsed again from its kind on the next call: of an 11-byte frame arriving as 8 and 3 bytes,
    // the first call applies nothing and the second all of it.
    std::size_t at = 0;
    for (;;) {
        std::uint32_t count = 0;
        if (pending_.size() - at < 1 + sizeof count) {
            break;
        }
        const char kind = pending_[at];
        std::memcpy(&count, pending_.data() + at + 1, sizeof count);
        std::size_t cursor = at + 1 + sizeof count;
        std::vector<std::string> fields;
        bool whole = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t length = 0;
            if (pending_.size() - cursor < sizeof length) {
                whole = false;
                break;
            }
            std::memcpy(&length, pending_.data() + cursor, sizeof length);
            cursor += sizeof length;
            // Compares with what remains instead of adding to the cursor; the cursor never passes
            // the end, so the subtraction cannot wrap.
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
    // Drops the applied frames in one go and keeps the tail for the next call.
    pending_.erase(0, at);
}

// Frames with too few fields and unknown kinds change nothing in the state.
void Reader::apply(char kind, const std::vector<std::string>& fields) {
    switch (kind) {
        case k_target:
        case k_remote_target: {
            if (fields.size() < 3) {
                return;
            }
            Target target{.path = fields[1], .existed = fields[0] == "1", .remote = kind == k_remote_target,
                          .missing_parents = {}, .made = false, .claimed = std::nullopt, .claim = nullptr};
            if (!fields[2].empty()) {
                // The descriptor came with the frame's first bytes, so it is here by now.
                target.claimed = parse_identity(fields[2]);
                if (!descriptors_.empty()) {
                    target.claim = std::make_shared<sys::Fd>(std::move(descriptors_.front()));
                    descriptors_.pop_front();
                }
                // Checked after the descriptor is taken: a frame with an unreadable identity is
                // dropped together with its descriptor, which would otherwise be paired with the
                // next claim.
                if (!target.claimed) {
                    return;
                }
            }
            for (std::size_t i = 3; i < fields.size(); ++i) {
                target.missing_parents.emplace_back(fields[i]);
            }
            state_.targets.push_back(std::move(target));
            return;
        }
        case k_target_claimed: {
            // The descriptor came with the frame's first bytes, so it is here by now.
            std::shared_ptr<sys::Fd> claim;
            // Taken before a target is looked for, so that a frame matching none still uses up its
            // own descriptor.
            if (!descriptors_.empty()) {
                claim = std::make_shared<sys::Fd>(std::move(descriptors_.front()));
                descriptors_.pop_front();
            }
            const std::optional<Identity> claimed = fields.size() == 2 ? parse_identity(fields[1]) : std::nullopt;
            for (Target& target : state_.targets) {
                // The test of the identity comes first because it also shows that there are two
                // fields, so the path can be read. The first match takes the claim and ends the
                // search, as there is one descriptor to give.
                if (claimed && !target.remote && !target.claimed && target.path == fs::path(fields[0])) {
                    target.made = true;
                    target.claimed = claimed;
                    target.claim = std::move(claim);
                    return;
                }
            }
            return;
        }
        case k_remote_target_made:
            for (Target& target : state_.targets) {
                if (!fields.empty() && target.remote && target.path == fs::path(fields[0])) {
                    target.made = true;
                }
            }
            return;
        // Staging and backup notes stay. The targets' shared claims go with them, unless a copy of
        // the state still holds them.
        case k_targets_settled: state_.targets.clear(); return;
        case k_staging:
            if (!fields.empty()) {
                state_.staging.push_back(Staging{.path = fields[0], .made = std::nullopt});
            }
            return;
        case k_staging_made:
            if (fields.size() == 2) {
                for (Staging& staging : state_.staging) {
                    if (staging.path == fs::path(fields[0])) {
                        // An unreadable identity leaves the entry as if its making had not been
                        // reported.
                        staging.made = parse_identity(fields[1]);
                    }
                }
            }
            return;
        case k_staging_removed:
            if (!fields.empty()) {
                std::erase_if(state_.staging, [&](const Staging& staging) { return staging.path == fs::path(fields[0]); });
            }
            return;
        case k_backup:
            if (fields.size() == 2) {
                // A second backup note replaces the first and forgets the directory reported for
                // it.
                state_.backup = Backup{.catalog_dir = fields[0], .identifier = fields[1], .made = std::nullopt};
            }
            return;
        case k_backup_dir_made:
            // Without a backup noted before it, there is nothing to attach the identity to, and
            // the frame is dropped.
            if (fields.size() == 1 && state_.backup) {
                state_.backup->made = parse_identity(fields[0]);
            }
            return;
        default: return;
    }
}

}  // namespace dorvane::leftovers
