// Typed directories.
//
// Every directory the program works on is held as a value that was checked when it
// was made. `Directory` is any directory; the kinds in the sibling headers wrap one for
// a role (data directory, backup directory, empty copy target, directory being
// removed). All of them satisfy `GenericDirectory` and get the shared operations of
// `GenericDirectoryOps`; generic code takes a `GenericDirectory auto&`, never a
// run-time polymorphic handle. Values own their path, hold no open handle and never
// change after they were made.
//
// The walks of a kind are thin layers over the file layer's walks (fs_utils/walks.hpp):
// the provided `try_parallel_walk_with` runs the action on the workers of the current
// arena, links not followed, the directory itself left out; a kind that walks
// differently declares its own member of the same name, which hides the provided one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "catalog/json_support.hpp"
#include "common_errors.hpp"
#include "errors/error.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/tree.hpp"
#include "fs_utils/walks.hpp"
#include "progressbar.hpp"
#include "subcommands/validate/checksum_utils.hpp"

namespace dorvane::directory {

enum class ErrorKind {
    IsNotADirectory,
    InvalidDatabaseDir,
    InvalidRemoveDir,
    InvalidRestoreDir,
    InvalidEmptyDir,
    CommonError,
    RemoteDirNotEmpty,
    RemoteError,
    // What a failed command wrote into a target it filled could not be removed.
    PartialCopyLeft,
    // Another run holds the target it fills.
    TargetInUse,
    // A claimed target no longer stands at its path (moved away, a link in its place).
    TargetSwapped,
    // A target and a backups directory hold one another.
    TargetInsideBackupsDir,
    BackupsDirInsideTarget,
    // A target and the WAL archive a restore reads hold one another.
    TargetInsideWalArchive,
    WalArchiveInsideTarget,
};
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error is_not_a_directory(const std::filesystem::path& path);
[[nodiscard]] Error invalid_database_dir(const std::filesystem::path& path);
[[nodiscard]] Error invalid_remove_dir(const std::filesystem::path& path);
[[nodiscard]] Error invalid_restore_dir(const std::filesystem::path& path);
[[nodiscard]] Error invalid_empty_dir(const std::filesystem::path& path);
[[nodiscard]] Error remote_dir_not_empty(const std::filesystem::path& path);
[[nodiscard]] Error target_in_use(const std::filesystem::path& path);
[[nodiscard]] Error target_swapped(const std::filesystem::path& path);
// Both name the paths as they were given.
[[nodiscard]] Error target_inside_backups_dir(const std::filesystem::path& target,
                                             const std::filesystem::path& catalog_dir);
[[nodiscard]] Error backups_dir_inside_target(const std::filesystem::path& target,
                                             const std::filesystem::path& catalog_dir);
[[nodiscard]] Error target_inside_wal_archive(const std::filesystem::path& target,
                                             const std::filesystem::path& wal_directory);
[[nodiscard]] Error wal_archive_inside_target(const std::filesystem::path& target,
                                             const std::filesystem::path& wal_directory);
// Wraps a shared error kind; shown as "CommonError", the shared error following as cause.
[[nodiscard]] Error common_error(common_errors::Error source);
// Wraps an error of the remote connection; shown as "RemoteError".
[[nodiscard]] Error remote_error(::errors::CausePtr source);
// "Error :: InvalidEmptyDir": the variant's fixed description.
[[nodiscard]] std::string description(const Error& error);

// Whether `path`, taken below `root` (the data or backup directory it lies in), is a
// path below "pg_tblspc": false when its last component is exactly "pg_tblspc",
// otherwise true when some component below `root` begins with "pg_tblspc". The names
// of `root` and above never count, so a data directory kept below a directory that
// happens to be called "pg_tblspc..." is not taken for a tablespace. A path outside
// `root` is false.
[[nodiscard]] bool path_is_tablespaces_dir(const std::filesystem::path& path, const std::filesystem::path& root);

// The operations every directory kind shares, built on its `as_path`.
template <class Derived>
class GenericDirectoryOps {
public:
    // The directory's path followed by `relative` (an absolute argument replaces it).
    [[nodiscard]] std::filesystem::path join(const std::filesystem::path& relative) const {
        return self().as_path() / relative;
    }
    // The status of the directory, links followed.
    [[nodiscard]] std::expected<struct ::stat, Error> metadata() const;
    // The path's text, invalid UTF-8 replaced by U+FFFD.
    [[nodiscard]] std::string to_string() const { return ::errors::path_text(self().as_path()); }
    // The tablespace tests of the directory's path below `root` (see the free functions).
    [[nodiscard]] bool is_tablespaces_dir(const std::filesystem::path& root) const {
        return path_is_tablespaces_dir(self().as_path(), root);
    }
    [[nodiscard]] bool belongs_to_tablespace(const std::filesystem::path& root) const {
        return fs_utils::belongs_to_tablespace_below(self().as_path(), root);
    }
    // Bytes below the directory, itself included, links not followed: regular files add
    // their length, links their own length. Never fails: what cannot be read adds
    // nothing. Runs on the workers of the current arena.
    [[nodiscard]] std::uint64_t size() const { return fs_utils::directory_size(self().as_path()); }
    // The backup checksum of the directory, hashed on the workers of the current arena;
    // the bar advances by each file's length.
    [[nodiscard]] std::expected<std::uint64_t, common_errors::Error> dir_checksum(
        const progressbar::MaybeProgressBar& progress) const {
        return subcommands::validate::checksum_utils::dir_checksum(self().as_path(), progress);
    }
    // Runs `action` (returning std::expected<void, E>) on every entry below the
    // directory and every listing error, links not followed, on the workers of the
    // current arena; the first error ends the walk and is returned.
    template <class Action>
    [[nodiscard]] auto try_parallel_walk_with(Action&& action) const {
        return fs_utils::try_parallel_walk_with(self().as_path(), fs_utils::Links::NotFollowed, walk::Mode::Parallel,
                                                std::forward<Action>(action));
    }

private:
    [[nodiscard]] const Derived& self() const { return static_cast<const Derived&>(*this); }
};

[[nodiscard]] std::expected<struct ::stat, Error> metadata_of(const std::filesystem::path& path);

template <class Derived>
std::expected<struct ::stat, Error> GenericDirectoryOps<Derived>::metadata() const {
    return metadata_of(self().as_path());
}

template <class D>
concept GenericDirectory = std::derived_from<D, GenericDirectoryOps<D>> && requires(const D& dir) {
    { dir.as_path() } -> std::same_as<const std::filesystem::path&>;
};

class Directory : public GenericDirectoryOps<Directory> {
public:
    // `new_internal` with create set and mode 0750.
    [[nodiscard]] static std::expected<Directory, Error> new_(std::filesystem::path path);
    // Checks that `path` names a directory (links followed). When its status cannot be
    // read and `create` is set, the directory and its missing parents are made with
    // `mode` first; an existing non-directory is never touched.
    [[nodiscard]] static std::expected<Directory, Error> new_internal(std::filesystem::path path, bool create,
                                                                      mode_t mode);
    // No check and no file-system access: remote paths and placeholders.
    [[nodiscard]] static Directory new_stub(std::filesystem::path path) { return Directory(std::move(path)); }

    // The path as the caller gave it, copied.
    [[nodiscard]] std::filesystem::path inner() const { return inner_; }
    // Moves the path out.
    [[nodiscard]] std::filesystem::path into_path() && { return std::move(inner_); }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_; }

    // A plain directory is walked in the calling thread, entry by entry in walker
    // order; otherwise as the provided walk.
    template <class Action>
    [[nodiscard]] auto try_parallel_walk_with(Action&& action) const {
        return fs_utils::try_parallel_walk_with(inner_, fs_utils::Links::NotFollowed, walk::Mode::Sequential,
                                                std::forward<Action>(action));
    }

    friend bool operator==(const Directory&, const Directory&) = default;

private:
    explicit Directory(std::filesystem::path path) : inner_(std::move(path)) {}

    std::filesystem::path inner_;
};

// The stored form inside "catalog.json": {"inner": "<path>"}. A path that is not valid
// UTF-8 cannot be written. Reading gives a stub: the catalog load checks the directory
// it was given instead.
[[nodiscard]] catalog::json_support::Json to_json(const Directory& dir);
[[nodiscard]] Directory read_directory(const catalog::json_support::Json& json);

}  // namespace dorvane::directory
