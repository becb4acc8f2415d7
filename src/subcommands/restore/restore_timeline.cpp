/*
 * Decides from the archived history files whether recovery of a backup can follow the timeline
 * asked for. `check_recovery_timeline` does the work: it reads a history with `read_history`,
 * splits it with `parse_history`, and asks `forks_off` whether the backup's timeline leads into
 * the chosen one. `offline_consistent_end` supplies an end position for a backup that recorded no
 * log position. `check_timeline_text` belongs before them, because the later check takes text it
 * cannot read as the default choice. No state is kept between calls, and nothing is written.
 */
#include "subcommands/restore/restore_timeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "nxdx/pure/control_file.hpp"
#include "files/wal_file/wal_archive.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::restore::restore_timeline {

namespace {

namespace fs = std::filesystem;
namespace wal_archive = files::wal_file::wal_archive;
using ::errors::Message;
using nxdx::pure::page::Lsn;

constexpr const char* k_log_target = "dorvane::subcommands::restore";

// The newline is left out because `parse_history` has already split at it; with '\r' counted as
// blank, lines that end in CR LF parse too.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Accepts plain digits that fill the whole text: "0" and "12" pass, while "", "07", "-1", "12x"
// and a number beyond 64 bits give none.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The words are views into `line`, so the text behind it must outlive them. A blank line gives an
// empty list.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && is_blank(line[pos])) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos])) {
            ++pos;
        }
        // Trailing blanks leave `start` at the end of the line; without this test they would add
        // an empty word, and `parse_history` reads the first character of the first word.
        if (pos > start) {
            out.push_back(line.substr(start, pos - start));
        }
    }
    return out;
}

Error timeline_error(const char* key, tolmen::Args args) {
    return Error(ErrorKind::TimelineWithoutBackup, Message::keyed(key, std::move(args)));
}

// A failed stat counts as no directory, and `check_recovery_timeline` then accepts the choice
// without looking at any history.
bool is_archive_directory(const fs::path& path) {
    const auto status = sys::stat(path);
    return status && S_ISDIR(status->st_mode);
}

std::string listed(const std::vector<std::uint64_t>& timelines) {
    std::string out;
    for (const std::uint64_t timeline : timelines) {
        out += out.empty() ? "" : ", ";
        out += std::to_string(timeline);
    }
    return out;
}

// The reason given depends on the fork: with a switch point, the timeline was left before the
// backup ended; without one, the history does not name it. `forks_off` sets a switch point only
// when it was given a backup end, so "?" is just a fallback.
Error not_child(const std::string& param, const catalog::Backup& backup, std::uint64_t backup_timeline,
                const Fork& fork, std::optional<Lsn> backup_end) {
    const std::string timeline = std::to_string(backup_timeline);
    const std::string why =
        fork.switchpoint
            ? tolmen::Tolmen::tolmen("timeline_forks_before",
                                     {{"backup_timeline", timeline},
                                      {"switch", fork.switchpoint->to_string()},
                                      {"stop", backup_end ? backup_end->to_string() : std::string("?")}})
            : tolmen::Tolmen::tolmen("timeline_never_passes", {{"backup_timeline", timeline}});
    return timeline_error("timeline_not_child", {{"param", param},
                                                 {"identifier", backup.identifier().text()},
                                                 {"backup_timeline", timeline},
                                                 {"why", why}});
}

}  // namespace

// Both words must match exactly, case included; the 0 stored with them is a filler.
std::optional<TimelineChoice> read_timeline(std::string_view text) {
    if (text == "current") {
        return TimelineChoice{TimelineChoice::Kind::Current, 0};
    }
    if (text == "latest") {
        return TimelineChoice{TimelineChoice::Kind::Latest, 0};
    }
    // The server keeps a timeline in 32 bits; 0 is none.
    const auto number = decimal(text);
    // 4294967295 is the largest number accepted. "0" and "4294967296" fail here, and "007" has
    // already failed in `decimal`.
    if (!number || *number == 0 || *number > 0xFFFFFFFFULL) {
        return std::nullopt;
    }
    return TimelineChoice{TimelineChoice::Kind::Numbered, *number};
}

// A line such as "3 0/5000000 reason" becomes timeline 3 with switch point 0/5000000, and further
// words are ignored. One malformed line voids the whole result, whereas empty text gives an empty
// list. The entries keep the order of the text.
std::optional<std::vector<HistoryEntry>> parse_history(std::string_view text) {
    std::vector<HistoryEntry> out;
    std::size_t start = 0;
    // The last line sets `start` to the size plus one, which ends the loop. Text that ends in a
    // newline gives one more, empty line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const auto parts = words(line);
        if (parts.empty() || parts.front().front() == '#') {
            continue;
        }
        if (parts.size() < 2) {
            return std::nullopt;
        }
        const auto timeline = decimal(parts[0]);
        const auto switchpoint = Lsn::parse(parts[1]);
        if (!timeline || !switchpoint) {
            return std::nullopt;
        }
        out.push_back(HistoryEntry{*timeline, *switchpoint});
    }
    return out;
}

// No value means the backup can follow this history. With the entry 1 at 0/3000000, a backup on
// timeline 1 ending at 0/2000000 or exactly 0/3000000 passes, and one ending at 0/4000000 returns
// that switch point. When the end is unknown, finding the timeline is enough.
std::optional<Fork> forks_off(const std::vector<HistoryEntry>& history, std::uint64_t backup_timeline,
                              std::optional<Lsn> backup_end) {
    for (const HistoryEntry& entry : history) {
        if (entry.timeline != backup_timeline) {
            continue;
        }
        // The switch point is the first position of the next timeline: the backup's
        // WAL must all lie before it.
        if (backup_end && entry.switchpoint < *backup_end) {
            return Fork{entry.switchpoint};
        }
        return std::nullopt;
    }
    // The backup's timeline is no ancestor here. An empty history ends up here as well, so a
    // history file that could not be parsed leads to a refusal.
    return Fork{std::nullopt};
}

// Timeline 26 gives "0000001A.history". The buffer holds eight digits and the closing null, so a
// larger number would be cut; callers stay within 32 bits.
std::string history_file_name(std::uint64_t timeline) {
    std::array<char, 9> digits{};
    std::snprintf(digits.data(), digits.size(), "%08llX", static_cast<unsigned long long>(timeline));
    return std::string(digits.data()) + ".history";
}

// A file that is not there is an empty value and not an error, since the search for the latest
// timeline ends on it. A failed open, lookup or read is an error that carries the path.
std::expected<std::optional<std::string>, Error> read_history(const fs::path& wal_dir, std::uint64_t timeline) {
    const std::string name = history_file_name(timeline);
    const auto failed = [&](::errors::IoError e) {
        return common_error(common_errors::read_file(wal_dir / name, std::move(e)));
    };
    // Found as `restore-wal` finds it for the server: a compressed copy wins.
    const sys::Fd dir = TRY_MAP(wal_archive::open_wal_dir(wal_dir), failed);
    const auto stored = TRY_MAP(wal_archive::find_stored(dir.get(), wal_dir, name), failed);
    if (!stored) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(
        TRY_MAP(wal_archive::read_stored(dir.get(), wal_dir, *stored, wal_archive::k_longest_history), failed));
}

std::expected<void, Error> check_timeline_text(const std::optional<std::string>& timeline) {
    if (timeline && !read_timeline(*timeline)) {
        return std::unexpected(Error(ErrorKind::IncorrectTargetValue,
                                     Message::keyed("timeline_not_understood", {{"param", *timeline}})));
    }
    return {};
}

std::expected<std::optional<Lsn>, Error> offline_consistent_end(const catalog::Catalog& catalog,
                                                               const catalog::Backup& backup) {
    namespace control = nxdx::pure::control_file;
    // Recorded positions take precedence in `check_recovery_timeline`, so the control file is not
    // read when there is one.
    if (backup.stop_lsn_value() || backup.start_lsn_value()) {
        return std::nullopt;
    }
    const catalog::Backup* const one[] = {&backup};
    const auto backups = incremental::cluster_of_backup::chain_backups(catalog, one);
    // The length asked for must cover both fields copied below.
    const auto bytes = TRY_MAP(
        incremental::cluster_of_backup::backup_control_bytes(backups.front(),
                                                             control::MIN_RECOVERY_POINT_TIMELINE_OFFSET + 4),
        [](incremental::cluster_of_backup::Error e) {
            return Error(ErrorKind::FileError, Message::text("FileError"), ::errors::share(std::move(e)));
        });
    if (!bytes) {
        return std::nullopt;
    }
    // The server's layout, host byte order, as `ControlFile` reads it.
    std::uint64_t checkpoint = 0;
    std::uint64_t min_recovery = 0;
    std::memcpy(&checkpoint, bytes->data() + control::CHECKPOINT_LOCATION_OFFSET, sizeof checkpoint);
    std::memcpy(&min_recovery, bytes->data() + control::MIN_RECOVERY_POINT_OFFSET, sizeof min_recovery);
    // The copy is consistent only once both positions are reached, hence the larger: a checkpoint
    // at 0/2000028 with a minimum recovery point of 0 gives 0/2000028.
    return Lsn::from_u64(std::max(checkpoint, min_recovery));
}

std::expected<void, Error> check_recovery_timeline(const std::optional<std::string>& chosen,
                                                   const catalog::Backup& backup, const fs::path& wal_dir,
                                                   std::optional<Lsn> offline_end) {
    const std::optional<std::uint64_t> backup_timeline =
        backup.stop_lsn_timeline() ? backup.stop_lsn_timeline() : backup.start_lsn().timeline;
    // The best known end comes first. A start position is merely a lower bound: it can still prove
    // a fork that lies before the backup began.
    const std::optional<Lsn> backup_end =
        backup.stop_lsn_value() ? backup.stop_lsn_value()
                                : (backup.start_lsn_value() ? backup.start_lsn_value() : offline_end);
    if (!backup_timeline) {
        return {};
    }
    // A choice that is absent and one that cannot be read both become the default
    // `TimelineChoice`.
    const TimelineChoice choice = chosen ? read_timeline(*chosen).value_or(TimelineChoice{}) : TimelineChoice{};
    if (choice.kind == TimelineChoice::Kind::Current) {
        return {};
    }
    if (choice.kind == TimelineChoice::Kind::Numbered) {
        const std::string param = std::to_string(choice.number);
        // A new timeline gets a higher number than its parent, so a lower one cannot descend from
        // the backup's. For a backup on 3, asking for 2 is refused without a look at the archive,
        // 3 is accepted, and 5 needs "00000005.history".
        if (choice.number < *backup_timeline) {
            return std::unexpected(timeline_error("timeline_before_backup",
                                                  {{"identifier", backup.identifier().text()},
                                                   {"backup_timeline", std::to_string(*backup_timeline)},
                                                   {"param", param}}));
        }
        if (choice.number == *backup_timeline || !is_archive_directory(wal_dir)) {
            return {};
        }
        const auto text = TRY(read_history(wal_dir, choice.number));
        // A timeline asked for by number must have its history in the archive, unlike in the
        // search below, where a missing file just ends the loop.
        if (!text) {
            return std::unexpected(timeline_error("timeline_history_missing",
                                                  {{"path", ::errors::path_text(wal_dir)},
                                                   {"param", param},
                                                   {"file", history_file_name(choice.number)}}));
        }
        const auto history = parse_history(*text).value_or(std::vector<HistoryEntry>{});
        if (const auto fork = forks_off(history, *backup_timeline, backup_end)) {
            return std::unexpected(not_child(param, backup, *backup_timeline, *fork, backup_end));
        }
        return {};
    }

    // The latest timeline, found as the server finds it: the history files of the
    // timelines after the backup's, in turn, up to the first one missing.
    if (!is_archive_directory(wal_dir)) {
        return {};
    }
    std::uint64_t newest = *backup_timeline;
    std::optional<std::string> newest_history;
    // For a backup on 1 with histories for 2, 3 and 5, this stops at 3, as 4 is missing. Keeping
    // the last text is enough because a history lists its timeline's ancestors. The bound keeps
    // `newest + 1` within 32 bits.
    while (newest < 0xFFFFFFFFULL) {
        auto text = TRY(read_history(wal_dir, newest + 1));
        if (!text) {
            break;
        }
        ++newest;
        newest_history = std::move(text);
    }
    // Nothing follows the backup's own timeline, so there is no fork to test.
    if (!newest_history) {
        return {};
    }
    const auto history = parse_history(*newest_history).value_or(std::vector<HistoryEntry>{});
    // The highest number need not descend from the backup's timeline: 2 and 3 may both branch off
    // 1, and a backup on 2 is then refused.
    if (const auto fork = forks_off(history, *backup_timeline, backup_end)) {
        return std::unexpected(not_child(std::to_string(newest) + " (latest)", backup, *backup_timeline, *fork,
                                         backup_end));
    }
    // Older ancestors are left out: a backup on 2 whose latest history lists 1 and 2 for timeline
    // 3 reports "2, 3". The newest is added by hand, as a history does not list its own timeline.
    std::vector<std::uint64_t> followed;
    for (const HistoryEntry& entry : history) {
        if (entry.timeline >= *backup_timeline) {
            followed.push_back(entry.timeline);
        }
    }
    followed.push_back(newest);
    // Following later timelines is allowed, so this warns and the check still succeeds.
    if (logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("latest_follows_timelines",
                                             {{"identifier", backup.identifier().text()},
                                              {"backup_timeline", std::to_string(*backup_timeline)},
                                              {"timelines", listed(followed)}}));
    }
    return {};
}

}  // namespace dorvane::subcommands::restore::restore_timeline
