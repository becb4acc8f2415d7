// The timeline a restored copy recovers on, judged before anything is made.
//
// The server follows the timeline of `recovery_target_timeline`: "current" (the one
// the backup lies on), "latest" (the newest one whose history file the archive holds,
// probing 2, 3, ... after the backup's), or a number. It starts only when that
// timeline's history passes through the backup's timeline and leaves it no earlier
// than the backup's end; otherwise it stops with "requested timeline is not a child of
// this server's history". A history file "0000000N.history" lies in the WAL archive
// plain or compressed, found as `restore-wal` finds it (`files::wal_file::wal_archive`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/backup.hpp"
#include "catalog/catalog.hpp"
#include "nxdx/pure/page.hpp"
#include "subcommands/restore/restore.hpp"

namespace dorvane::subcommands::restore::restore_timeline {

// A `--timeline` value as the server reads it: exactly "current", "latest", or a
// timeline number in decimal (no sign, no leading zero).
struct TimelineChoice {
    enum class Kind { Current, Latest, Numbered };
    Kind kind = Kind::Latest;
    std::uint64_t number = 0;
};

// None for any other text.
[[nodiscard]] std::optional<TimelineChoice> read_timeline(std::string_view text);

// One line of a history file: timeline `timeline` ended where `switchpoint` begins the
// next one.
struct HistoryEntry {
    std::uint64_t timeline = 0;
    nxdx::pure::page::Lsn switchpoint;
};

// The entries of a history file's text, oldest first; blank lines and comments are
// passed over, and the reason after the position is not read. None when a line is
// malformed.
[[nodiscard]] std::optional<std::vector<HistoryEntry>> parse_history(std::string_view text);

// Why a timeline with `history` does not hold a backup that lies on `backup_timeline`
// up to `backup_end`: it never passes through that timeline, or it leaves it at the
// returned switch point, before the backup's end. None when it holds the backup.
struct Fork {
    std::optional<nxdx::pure::page::Lsn> switchpoint;  // none: never passes through
};
[[nodiscard]] std::optional<Fork> forks_off(const std::vector<HistoryEntry>& history, std::uint64_t backup_timeline,
                                            std::optional<nxdx::pure::page::Lsn> backup_end);

// "00000002.history".
[[nodiscard]] std::string history_file_name(std::uint64_t timeline);

// The text of the history file of `timeline` in the archive directory `wal_dir` (the
// directory that holds the segments), plain or compressed; none when neither is there.
[[nodiscard]] std::expected<std::optional<std::string>, Error> read_history(const std::filesystem::path& wal_dir,
                                                                           std::uint64_t timeline);

// Refuses a `--timeline` text the server does not read ("timeline_not_understood").
[[nodiscard]] std::expected<void, Error> check_timeline_text(const std::optional<std::string>& timeline);

// Refuses, for a restore of `backup` that recovers on the timeline `chosen` (the
// `--timeline` text, or none when the server's default, latest, applies), a timeline
// the backup does not lie on; for the latest timeline, names the timelines recovery
// follows when the archive holds timelines newer than the backup's. `wal_dir` is the
// archive directory; when it cannot be seen from here (a remote restore's), nothing
// is judged. A backup whose record names no timeline is not judged either. A backup
// without positions (an offline copy) ends where its control file says it is
// consistent, `offline_end`; without one it is judged by its timeline alone.
[[nodiscard]] std::expected<void, Error> check_recovery_timeline(
    const std::optional<std::string>& chosen, const catalog::Backup& backup, const std::filesystem::path& wal_dir,
    std::optional<nxdx::pure::page::Lsn> offline_end = std::nullopt);

// Where an offline copy (`backup` with neither start nor stop position) is consistent:
// the later of its control file's latest checkpoint and minimum recovery point (a
// stopped standby's). None for a backup with positions, or one whose copy holds no
// control file.
[[nodiscard]] std::expected<std::optional<nxdx::pure::page::Lsn>, Error> offline_consistent_end(
    const catalog::Catalog& catalog, const catalog::Backup& backup);

}  // namespace dorvane::subcommands::restore::restore_timeline
