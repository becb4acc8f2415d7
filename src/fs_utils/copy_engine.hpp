// The copy engine: copies a data directory into a new backup directory (a plain copy,
// one compressed archive, or an incremental copy of increment files), and a plain
// backup directory back into an empty data directory.
//
// A plain or incremental run lists the whole source first, then makes every directory
// of the target, then copies the files on the workers of a pool of its own, the
// largest first so that no worker is left with a long tail, and last gives each target
// directory the mode of its source directory. A compressed run appends the entries to
// the archive one after another in walk order, each directory before its contents.
// Skip rules are applied to the paths below the source root. The source is only read.
// The plan keeps a file's relative path and length only, so a run's memory stays small
// whatever the number of files. A plain backup given `WrittenFiles` makes each copy one
// pipeline on its worker (read, hash, write, start the file's write-back); an archive
// copy given one records the archive's digest, kept as it was written. Nothing is
// made durable here: the caller syncs the finished tree's file system once. The first
// error ends the run; nothing done is undone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "files/archive_file/archive_functions.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/page_verifier.hpp"
#include "fs_utils/target_tree.hpp"
#include "incremental/bitmap.hpp"
#include "incremental/incremental.hpp"
#include "progressbar.hpp"

namespace dorvane::directory::restore_target {
class RestoreTarget;
}

namespace dorvane::fs_utils {

// The worker count of a copy run and whether "pg_wal" is copied.
struct CopyParameters {
    std::optional<std::uint64_t> jobs;  // absent or 0: one worker per logical processor
    bool include_wal = false;
    // Each copied file's write-back is started by its worker right after its copy, so
    // that writing to disk overlaps the copies of other files.
    bool sync_files = false;
    // The names of the tablespace links in "pg_tblspc" that a backup copies: those it
    // listed when it started. Any other entry there (a tablespace created while the
    // copy runs) is passed over; WAL replay makes it. Absent: every entry is copied.
    std::optional<std::vector<std::string>> tablespaces;
    // A full copy of a cluster with data checksums checks the pages of its relation
    // files as it copies them (plain and compressed); none: nothing is checked.
    std::optional<PageChecks> page_checks;

    [[nodiscard]] static CopyParameters new_(std::optional<std::uint64_t> jobs, bool include_wal) {
        return CopyParameters{jobs, include_wal, false, std::nullopt, std::nullopt};
    }
};

// What a copy run copies: from the source root into the target root. With
// `incremental_info` (the chain an incremental backup is based on) every file goes
// through the incremental copy; `archive_info` is the page-signature index of the
// chain's full backup when that one is compressed.
struct CopyableObject {
    std::filesystem::path source;
    std::filesystem::path target;
    std::optional<incremental::IncrementalBackupsInfo> incremental_info;
    std::optional<files::archive_file::archive_functions::ArchiveInfo> archive_info;
    // The new backup's own tree, rooted at `target`, through which a copy into a
    // backup makes everything; without it the target is opened as such a tree.
    TargetTree* tree = nullptr;

    [[nodiscard]] static CopyableObject new_(
        std::filesystem::path source, std::filesystem::path target,
        std::optional<incremental::IncrementalBackupsInfo> incremental_info = std::nullopt,
        std::optional<files::archive_file::archive_functions::ArchiveInfo> archive_info = std::nullopt) {
        return CopyableObject{std::move(source), std::move(target), std::move(incremental_info),
                              std::move(archive_info), nullptr};
    }
};

// A compressed copy: the data directory and the writer of the archive made for it.
struct ArchiveCopy {
    std::filesystem::path source;
    files::archive_file::archive_functions::ArchiveObject archive;
};

// The copy engine of one backup run: a plain or incremental copy, or the compressed
// archive.
struct BackupType {
    std::variant<CopyableObject, ArchiveCopy> kind;

    [[nodiscard]] static BackupType copy(CopyableObject copyable) { return BackupType{std::move(copyable)}; }
    [[nodiscard]] static BackupType archive(std::filesystem::path source,
                                            files::archive_file::archive_functions::ArchiveObject archive) {
        return BackupType{ArchiveCopy{std::move(source), std::move(archive)}};
    }
};

// The files a plain backup copy wrote, each with the XXH64 digest of its
// bytes (the value the backup checksum takes for it), by the path relative to the
// target root with "/" between names. Safe to fill from several workers.
class WrittenFiles {
public:
    void add(std::string relative, std::uint64_t digest) {
        const std::lock_guard lock(mutex_);
        digests_.insert_or_assign(std::move(relative), digest);
    }
    void forget(const std::string& relative) {
        const std::lock_guard lock(mutex_);
        digests_.erase(relative);
    }
    [[nodiscard]] std::optional<std::uint64_t> digest(const std::string& relative) const {
        const std::lock_guard lock(mutex_);
        const auto it = digests_.find(relative);
        return it == digests_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> digests_;
};

// Copies the data directory into the backup directory (links followed, so tablespaces
// land below pg_tblspc/<oid> as real directories). With `parallel` the files are
// copied by `parameters.jobs` workers, otherwise by one; an archive is always written
// by one. `page_maps`, the server's change-data-capture maps, only serve an
// incremental copy. An archive is finished (with its index) when the walk succeeded.
// With `written`, a plain (not incremental) copy hashes each file it writes and
// records it there with its digest. Returns the bytes copied whole (an archive and increments
// count 0).
[[nodiscard]] std::expected<std::uint64_t, Error> copy_files_to_backup(
    BackupType engine, const CopyParameters& parameters, const progressbar::MaybeProgressBar& progress,
    bool parallel, const incremental::bitmap::PageMaps* page_maps = nullptr, WrittenFiles* written = nullptr);

// Copies the plain backup directory `source` into the restore target (links in the
// backup are not followed and not copied; each file is opened beneath `source`).
// `include_wal` decides whether files below "pg_wal" are copied; `parallel` as above
// (a restore from a directory whose walks are not parallel, or into a target that
// takes one file at a time, runs on one worker). Directories are made owner-only and
// get their modes once their files are in. Returns the bytes copied.
[[nodiscard]] std::expected<std::uint64_t, Error> copy_files_from_backup(
    const std::filesystem::path& source, directory::restore_target::RestoreTarget& target,
    const CopyParameters& parameters, const progressbar::MaybeProgressBar& progress, bool include_wal, bool parallel);

}  // namespace dorvane::fs_utils
