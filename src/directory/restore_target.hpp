// The one door of `restore` and `replica` into what they fill: the data directory and
// the places `-T` gives its tablespaces, on this host or on the host of a remote
// restore.
//
// A step of either command makes one call here and never asks where the target lies;
// the choice is made once, where the target is made (`LocalTarget::claim`, or
// `RemoteTarget::claim` over the SSH link of a remote restore). Both sides hold the
// same rules, and those that are not about the transport are written once:
//
// - Every target is claimed before anything is written there (see
//   `partial_target`): made exclusively when missing, required empty, and taken back
//   whole (what the run made) or emptied (what it found empty) when the run fails.
// - Everything is made beneath the claimed directory, and below a tablespace's link
//   "pg_tblspc/<oid>" beneath that place's own claim. On this host that is the
//   claimed, locked descriptor itself: nothing is reached by the target's path again,
//   so a target swapped for a link after its claim receives nothing more, and
//   `check_claims` fails the run naming it. On a remote host, where SFTP knows no
//   descriptors, the paths below the directory the run claimed there, and a claimed
//   directory that is no longer one (a link put in its place) fails the run as well.
// - Directories are made for their owner alone until their files are in; the copy
//   sets their modes last, deepest first (`set_mode`). Files are made new: whatever
//   stood at the name is removed, never written through.
// - Directories made read-only are opened up for their owner before what is in them
//   is removed, when a run is taken back (`remove_tree`).
//
// Paths given to the writing operations are relative to the data directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common_errors.hpp"
#include "directory/directory.hpp"
#include "files/archive_file/entry_sink.hpp"
#include "sys/sys.hpp"

namespace dorvane::incremental {
enum class ErrorKind;
}
namespace dorvane::files::config {
class SettingsFiles;
}
namespace dorvane::files::archive_file {
class ArchivedBackupFile;
}

namespace dorvane::directory::restore_target {

template <class T>
using Result = std::expected<T, common_errors::Error>;
using IncrementError = ::errors::Error<incremental::ErrorKind>;
using ArchiveError = files::archive_file::archive_functions::Error;

// A regular file of a backup, opened for reading beneath its backup directory, with
// the status read when it was opened.
struct SourceFile {
    sys::Fd fd;
    struct ::stat status {};
    // The file's path in the backup, for messages (and, for a remote restore, the
    // staging of nothing: the data is read from `fd`).
    std::filesystem::path path;
};

// Whether two names of a place are the same name (a trailing separator or a "." do
// not count).
[[nodiscard]] inline bool same_place(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto plain = [](const std::filesystem::path& path) {
        std::filesystem::path normal = path.lexically_normal();
        return normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
    };
    return plain(a) == plain(b);
}

class RestoreTarget {
public:
    virtual ~RestoreTarget() = default;

    // The data directory as the command names it.
    [[nodiscard]] virtual const std::filesystem::path& root() const = 0;
    // Whether several files may be written at once: the one link of a remote restore
    // serves one request at a time.
    [[nodiscard]] virtual bool parallel() const = 0;

    // Claims a tablespace's new place as the data directory was claimed: noted for
    // taking back, made exclusively when missing, locked, required empty.
    [[nodiscard]] virtual std::expected<void, Error> claim_place(const std::filesystem::path& place) = 0;
    // Every claimed directory still stands at its path: `TargetSwapped` naming the
    // first that does not (moved away, or a link put in its place).
    [[nodiscard]] virtual std::expected<void, Error> check_claims() = 0;
    // Removes what the run wrote into every claimed target (see `partial_target`).
    [[nodiscard]] virtual std::expected<void, Error> take_back() = 0;
    // The run filled its targets: nothing of them is taken back any more.
    virtual void finished() = 0;

    // `failure` unchanged when the taking back worked; otherwise `failure` with the
    // taking back's error as its last cause, so the chain also says what is left.
    template <class E>
    [[nodiscard]] E after_failure(E failure) {
        auto removed = take_back();
        if (removed) {
            return failure;
        }
        return E(failure.kind(), failure.message(),
                 ::errors::joined_causes(failure, ::errors::share(std::move(removed).error())));
    }

    // The directory `relative` with its missing parents, made with `mode` (an
    // existing one keeps its own).
    [[nodiscard]] virtual Result<void> make_directory(const std::filesystem::path& relative, mode_t mode) = 0;
    // Gives the directory `relative` the permission bits `mode`.
    [[nodiscard]] virtual Result<void> set_mode(const std::filesystem::path& relative, mode_t mode) = 0;
    // Whether the directory `relative` holds no entry.
    [[nodiscard]] virtual Result<bool> is_empty(const std::filesystem::path& relative) = 0;
    // Whether a regular file stands at `relative` (a link is not followed).
    [[nodiscard]] virtual Result<bool> holds_file(const std::filesystem::path& relative) = 0;
    // Copies a backup's file into the new file `relative` with the file's permission
    // bits (its directory made where missing); returns the bytes copied. Each file
    // starts going to disk as it is written: `sync` waits for them all.
    [[nodiscard]] virtual Result<std::uint64_t> copy_file(SourceFile source,
                                                          const std::filesystem::path& relative) = 0;
    // Removes the file (or link) `relative`; nothing there is no error.
    [[nodiscard]] virtual Result<void> remove_file(const std::filesystem::path& relative) = 0;
    // Makes the link `relative` ("pg_tblspc/<oid>") to the tablespace place `place`,
    // replacing what stands at its name; what is made below the link goes into that
    // place's claim. A place not claimed yet is claimed first (`claim_place`).
    [[nodiscard]] virtual std::expected<void, Error> link_place(const std::filesystem::path& relative,
                                                                const std::filesystem::path& place) = 0;

    // Applies the increment `source` (a backup's "X_incremental", at `relative`) to
    // the target's X beside that name.
    [[nodiscard]] virtual std::expected<void, IncrementError> restore_increment(
        SourceFile source, const std::filesystem::path& relative) = 0;
    // Applies the increment unpacked at `relative` ("X_incremental") to X beside it
    // and removes it; any other name is left alone.
    [[nodiscard]] virtual std::expected<void, IncrementError> apply_increment(
        const std::filesystem::path& relative) = 0;

    // Before anything is unpacked: whatever an unpacking of `archives` needs besides
    // the target (the staging room of a remote restore) is there.
    [[nodiscard]] virtual std::expected<void, ArchiveError> check_unpacking(
        const std::vector<const files::archive_file::ArchivedBackupFile*>& archives) = 0;
    // Where the entries of `archive` go, rooted at `relative` (the data directory,
    // "pg_tblspc/<oid>", "pg_wal"); with `workers` above one the files may be written
    // by that many threads.
    [[nodiscard]] virtual std::expected<std::unique_ptr<files::archive_file::EntrySink>, ArchiveError> unpacker(
        const std::filesystem::path& relative, const std::filesystem::path& archive, std::size_t workers) = 0;

    // The settings files of the data directory ("nxd.auto.conf", "dorvane.conf", the
    // signal files), each read and replaced whole through this target.
    [[nodiscard]] virtual std::shared_ptr<files::config::SettingsFiles> settings() = 0;

    // Decides, before anything is written, whom the copy is for, and returns that
    // user (none where this side cannot tell: a remote host's copy is its login's).
    // Run by root, the copy goes to the owner of the data directory it was given (the
    // server's user, as a rule), or, for a data directory the run made, to the owner
    // of `backups_dir`; root keeps it where that owner is root. Only what the run
    // makes is handed over, each entry as it is made, through the descriptor it was
    // made with (see `TargetTree::hand_to`), and the claimed directories the run made.
    [[nodiscard]] virtual Result<std::optional<uid_t>> hand_over(const std::filesystem::path& backups_dir) = 0;

    // Once the copy's own files are in: the data directory is given the mode the
    // server wants of it whatever the file-creation mask, 0700, or 0750 where the
    // copied cluster gives its group access (its "global/pg_control" readable by the
    // group); the settings files written from then on are 0600, or 0640 alike.
    [[nodiscard]] virtual Result<void> settle_modes() = 0;

    // Makes what was written durable, on the host that holds it: the data directory
    // and every claimed place.
    [[nodiscard]] virtual Result<void> sync() = 0;
};

}  // namespace dorvane::directory::restore_target
