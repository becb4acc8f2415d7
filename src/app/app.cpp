/*
 * Sets up and runs one command. App::new_ installs the logger, refuses badly placed directories,
 * resolves the backups directory, takes its lock and loads its catalog; the checks on place, owner
 * and existing catalog come before the lock. execute then moves the catalog and the progress bar
 * into the handler picked by the type held in the command variant, and wraps a failure in the
 * application error for that command. The lock stays in the App while the handler runs, so the App
 * has to outlive the call.
 */
#include "app/app.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/log_builder.hpp"
#include "errors/try.hpp"
#include "fs_utils/entry_owner.hpp"
#include "fs_utils/target_tree.hpp"
#include "sys/sys.hpp"

namespace dorvane::app {

namespace {

namespace backup = subcommands::backup;
namespace restore = subcommands::restore;

using ::errors::IoError;
using ::errors::share;

// With a null buffer realpath allocates the result with malloc, so this function owns it and
// releases it with free once the path has copied it. A missing component gives ENOENT, which
// resolve_backups_dir tells apart from other failures.
std::expected<std::filesystem::path, IoError> real_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::unexpected(IoError::from_errno(path));
    }
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

// Installs the logger: Info, or Debug with -v; through the bar with -P.
progressbar::MaybeProgressBar install_logger(const opt::Param& param) {
    log_builder::LogBuilder builder(param.verbose ? logging::Level::Debug : logging::Level::Info);
    if (param.progress) {
        auto bar = progressbar::MaybeProgressBar::default_();
        bar.attach(std::move(builder)).finish();
        return bar;
    }
    std::move(builder).without_progress_bar().finish();
    return progressbar::MaybeProgressBar::empty();
}


// A backups directory and the data directory a command reads or fills must not hold
// one another; a restore's recovery target is checked here too, before the lock.
std::expected<void, Error> check_places(const opt::Opt& opt) {
    // get_if gives null for any other alternative, so a command without a branch here passes
    // unchecked to the final return. A failed check is wrapped by the same function that execute
    // uses for that command, so the outer message does not depend on where the refusal came from.
    if (const auto* o = std::get_if<backup::BackupOpt>(&opt.command)) {
        if (auto placed = o->check_backups_dir_place(); !placed) {
            return std::unexpected(backup_error(share(std::move(placed).error())));
        }
    } else if (const auto* o = std::get_if<restore::RestoreOpt>(&opt.command)) {
        if (auto placed = o->check_before_start(); !placed) {
            return std::unexpected(restore_error(o->identifier, share(std::move(placed).error())));
        }
    } else if (const auto* o = std::get_if<backup::replica::ReplicaBackupOpt>(&opt.command)) {
        if (auto placed = o->check_target_place(); !placed) {
            return std::unexpected(replica_error(share(std::move(placed).error())));
        }
    }
    return {};
}

}  // namespace

// The path is tried as it stands first, so a directory is made only after ENOENT and only with
// `create`. Another failure, such as EACCES on a parent, is reported without making anything.
std::expected<std::filesystem::path, Error> resolve_backups_dir(const std::filesystem::path& dir, bool create) {
    auto resolved = real_path(dir);
    if (resolved) {
        return *resolved;
    }
    if (resolved.error().code() != ENOENT) {
        return std::unexpected(canonicalize_path_error(dir, resolved.error()));
    }
    if (!create) {
        return std::unexpected(backups_dir_not_found(dir));
    }
    if (auto made = fs_utils::TargetTree::open_made(dir, fs_utils::k_backup_dir_mode); !made) {
        return std::unexpected(create_catalog_path_error(dir, std::move(made).error()));
    }
    // The first attempt gave no path, so the new directory is resolved again. Returning `dir`
    // itself would let two spellings of one directory reach lock_name and produce two different
    // locks.
    resolved = real_path(dir);
    if (!resolved) {
        return std::unexpected(canonicalize_path_error(dir, resolved.error()));
    }
    return *resolved;
}

std::expected<App, Error> App::new_(opt::Opt opt) {
    auto progress_bar = install_logger(opt.param());

    // Before the backups directory, its catalog or a target is made or locked: a
    // command refused for where its directories lie leaves nothing.
    TRY(check_places(opt));

    const opt::CatalogPath location = opt.catalog_path();
    // Commands without a catalog leave here: no directory is resolved or created, and the App
    // holds no lock.
    if (!location.uses_catalog) {
        auto stub = catalog::Catalog::new_stub(location.path);
        return App(std::move(opt), std::move(stub), std::move(progress_bar), std::nullopt);
    }
    // From here on `dir` is the canonical path used for the stat calls, the lock name and the
    // load, while the owner, missing-catalog and lock errors quote the unresolved location.path.
    const std::filesystem::path dir = TRY(resolve_backups_dir(location.path, location.creates));
    if (location.writes) {
        // What a command writes into a backups directory must stay its owner's: a run
        // by another user that cannot hand it over (any user but root) is refused
        // before anything is written.
        if (const auto status = sys::stat(dir)) {
            if (const auto owner = fs_utils::foreign_owner(*status)) {
                return std::unexpected(backups_dir_of_other_user(location.path, *owner, location.command));
            }
        }
    }
    // Commands that create are left out because a directory just made by resolve_backups_dir has
    // no catalog file yet. Only ENOENT counts as a missing catalog; another stat failure goes on
    // to the lock and the load.
    if (!location.creates) {
        // Checked before the lock and the load, so that a directory that is not a
        // backups directory is named as such and nothing is written into it.
        if (auto status = sys::stat(dir / catalog::k_catalog_file); !status && status.error().code() == ENOENT) {
            return std::unexpected(no_catalog(location.path));
        }
    }

    auto acquired = catalog_lock::CatalogLock::try_acquire(catalog_lock::lock_name(dir));
    if (!acquired) {
        return std::unexpected(lock_catalog_error(location.path, std::move(acquired).error()));
    }
    std::optional<catalog_lock::CatalogLock> lock = std::move(*acquired);
    const bool holds_lock = lock.has_value();
    // An empty lock means another holder, and it stops only the commands that require the lock.
    // The others go on, with holds_lock telling the load that this process does not own the
    // directory's lock.
    if (location.requires_lock && !holds_lock) {
        return std::unexpected(catalog_locked(location.path));
    }

    // Only `backup` starts a catalog; the other commands need one that is already there.
    auto loaded = catalog::Catalog::load_or_create(dir, holds_lock, !location.creates);
    if (!loaded) {
        return std::unexpected(load_catalog_error(dir, share(std::move(loaded).error())));
    }
    return App(std::move(opt), std::move(*loaded), std::move(progress_bar), std::move(lock));
}

// Running empties the App: the catalog and the bar are moved out and most handlers consume their
// options, so a second call would work on moved-from values. lock_ is left in place on purpose, to
// be released only after the handler has returned.
std::expected<void, Error> App::execute() && {
    CommonOptions common{std::move(catalog_), std::move(progress_bar_)};
    // The variant is passed as an lvalue, so `o` refers into opt_ and each branch decides whether
    // to move from it.
    return std::visit(
        [&](auto& o) -> std::expected<void, Error> {
            using T = std::decay_t<decltype(o)>;
            // Drops a handler's success value and calls `make` only on failure, with the error
            // already shared as the cause.
            auto wrap = [](auto result, auto make) -> std::expected<void, Error> {
                if (!result) {
                    return std::unexpected(make(share(std::move(result).error())));
                }
                return {};
            };
            // This must be `if constexpr`: the visitor is instantiated for every alternative, and
            // each branch calls a method that the other option types need not have.
            if constexpr (std::is_same_v<T, backup::BackupOpt>) {
                return wrap(std::move(o).backup(std::move(common)), backup_error);
            } else if constexpr (std::is_same_v<T, backup::replica::ReplicaBackupOpt>) {
                return wrap(std::move(o).make_replica(std::move(common)), replica_error);
            } else if constexpr (std::is_same_v<T, restore::RestoreOpt>) {
                const std::string identifier = o.identifier;  // the handler consumes its options
                return wrap(std::move(o).restore_db(std::move(common)),
                            [&](auto cause) { return restore_error(identifier, std::move(cause)); });
            } else if constexpr (std::is_same_v<T, subcommands::remove::RemoveOpt>) {
                return wrap(std::move(o).remove_backup(std::move(common)), remove_error);
            } else if constexpr (std::is_same_v<T, backup::backups_list::BackupsListOpt>) {
                return wrap(std::move(o).backups_list(std::move(common)), backup_list_error);
            } else if constexpr (std::is_same_v<T, subcommands::validate::ValidateOpt>) {
                return wrap(std::move(o).validate(std::move(common)), validate_error);
            } else if constexpr (std::is_same_v<T, backup::backup_wal::BackupWalOpt>) {
                return wrap(std::move(o).backup_wal(), backup_error);
            } else if constexpr (std::is_same_v<T, restore::restore_wal::RestoreWalOpt>) {
                // Copied for the same reason as the identifier above: `o` is moved from before
                // either error quotes the path.
                const std::filesystem::path source = o.source_wal_file_path;
                auto restored = std::move(o).restore_wal();
                // Taken out before wrap so that an ordinary lookup miss gets its own kind and no
                // cause, while other failures become restore_wal_error.
                if (!restored && restored.error().kind() == restore::restore_wal::ErrorKind::NotInArchive) {
                    return std::unexpected(wal_not_in_archive(source));
                }
                return wrap(std::move(restored),
                            [&](auto cause) { return restore_wal_error(source, std::move(cause)); });
            } else {
                // A new command type without a branch above stops the build here instead of being
                // treated as an increment.
                static_assert(std::is_same_v<T, restore::apply_inc::ApplyIncOpt>);
                const std::filesystem::path increment = o.increment_file_path;
                return wrap(o.apply_increment(),
                            [&](auto cause) { return increment_apply_error(increment, std::move(cause)); });
            }
        },
        opt_.command);
}

}  // namespace dorvane::app
