#include "leftovers/take_back.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <system_error>
#include <vector>

#include "app/catalog_lock.hpp"
#include "catalog/catalog.hpp"
#include "directory/partial_target.hpp"
#include "directory/remove_directory.hpp"
#include "errors/chain.hpp"
#include "progressbar.hpp"
#include "subcommands/restore/remote_connection.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::leftovers {

namespace fs = std::filesystem;

namespace {

// Calls the announcement once, before the first removal.
class Announcer {
public:
    Announcer(const std::function<void(const std::string&)>& announce, std::string line)
        : announce_(announce), line_(std::move(line)) {}
    void before_removal() {
        if (!done_ && announce_) {
            announce_(line_);
        }
        done_ = true;
    }

private:
    const std::function<void(const std::string&)>& announce_;
    std::string line_;
    bool done_ = false;
};

std::string quoted_list(const std::vector<fs::path>& paths) {
    std::string text;
    for (const fs::path& path : paths) {
        if (!text.empty()) {
            text += ", ";
        }
        text.push_back('"');
        text.append(::errors::path_text(path));
        text.push_back('"');
    }
    return text;
}

// The path a keyed message names.
std::string path_argument(const ::errors::Message& message) {
    for (const auto& [name, value] : message.args) {
        if (const auto* text = std::get_if<std::string>(&value); text != nullptr && name == "path") {
            return *text;
        }
    }
    return {};
}

bool same_directory(const fs::path& path, const Identity& made) {
    auto status = sys::lstat(path);
    return status && S_ISDIR(status->st_mode) && Identity{status->st_dev, status->st_ino} == made;
}

// Acts on the stopped backup as the catalog records it (see the file comment); none
// when the run recorded nothing.
std::optional<TakenBack> take_back_backup(const Backup& backup, const std::string& signal, Announcer& announcer) {
    const tolmen::Args args{{"signal", signal}, {"identifier", backup.identifier}};
    const auto left = [&](const fs::path& path) {
        auto with_path = args;
        with_path.emplace_back("path", ::errors::path_text(path));
        return TakenBack{tolmen::Tolmen::tolmen("backup_interrupted_left", with_path), false};
    };
    const catalog::Identifier identifier(backup.identifier);
    const fs::path directory = backup.catalog_dir / backup.identifier;
    // The child's lock went with it; another command may have taken it since.
    auto lock = app::catalog_lock::CatalogLock::try_acquire(app::catalog_lock::lock_name(backup.catalog_dir));
    if (!lock || !lock->has_value()) {
        return left(directory);
    }
    auto found = catalog::Catalog::load_or_create(backup.catalog_dir, false, true);
    if (!found) {
        return left(directory);
    }
    const catalog::Backup* record = found->backup(identifier);
    if (record == nullptr) {
        return std::nullopt;
    }
    switch (record->status().type()) {
        case catalog::backup::Status::Type::InProgress: break;
        case catalog::backup::Status::Type::Done:
            return TakenBack{tolmen::Tolmen::tolmen("backup_interrupted_complete", args), true};
        default: {
            auto with_status = args;
            with_status.emplace_back("status", record->status().to_string());
            return TakenBack{tolmen::Tolmen::tolmen("backup_interrupted_recorded", with_status), false};
        }
    }
    // Loading with the lock held records every backup still in progress as cancelled.
    if (!catalog::Catalog::load_or_create(backup.catalog_dir, true, true)) {
        return left(directory);
    }
    if (!backup.made) {
        // Stopped between making the directory and telling which one it made: only
        // an empty one can be this run's.
        (void)sys::rmdir(directory);
    } else if (same_directory(directory, *backup.made)) {
        // Removed as `remove` removes a backup: renamed to its removal mark first, so
        // that a removal cut short is finished by the next command that holds the lock.
        announcer.before_removal();
        std::atomic<std::uint64_t> freed{0};
        if (!directory::remove_directory::RemoveDir(directory::Directory::new_stub(directory))
                 .remove_marked(progressbar::MaybeProgressBar::empty(), freed)) {
            return left(directory);
        }
    }
    return TakenBack{tolmen::Tolmen::tolmen("backup_interrupted", args), false};
}

// Empties or removes the noted targets on the remote host, over a link of its own; the
// path of the first one left, if any.
std::optional<std::string> take_back_remote(const std::vector<Target>& targets,
                                             const std::optional<std::string>& connection, Announcer& announcer) {
    std::optional<std::string> first;
    for (const Target& target : targets) {
        if (target.remote && !first) {
            first = ::errors::path_text(target.path);
        }
    }
    if (!first) {
        return std::nullopt;
    }
    if (!connection) {
        return first;
    }
    auto link = subcommands::restore::remote_restore::RemoteConnection::new_(*connection);
    if (!link) {
        return first;
    }
    announcer.before_removal();
    const auto remote = directory::partial_target::PartialTarget::from_notes(targets, &(*link)->host());
    if (auto cleared = remote.remove(); !cleared) {
        return path_argument(cleared.error().message());
    }
    return std::nullopt;
}

}  // namespace

TakenBack take_back(const State& state, const std::string& command, const std::string& signal,
                    const std::optional<std::string>& connection,
                    const std::function<void(const std::string&)>& announce) {
    const tolmen::Args args{{"command", command}, {"signal", signal}};
    Announcer announcer(announce, tolmen::Tolmen::tolmen("run_taking_back", args));
    std::vector<fs::path> removed;
    std::optional<std::string> left;
    for (const Staging& staging : state.staging) {
        if (!staging.made) {
            // Its making was cut short: only an empty directory can be the run's.
            (void)sys::rmdir(staging.path);
            continue;
        }
        if (!same_directory(staging.path, *staging.made)) {
            continue;
        }
        announcer.before_removal();
        std::error_code ec;
        fs::remove_all(staging.path, ec);
        if (ec) {
            left = ::errors::path_text(staging.path);
        } else {
            removed.push_back(staging.path);
        }
    }
    const std::optional<std::string> remote_left = take_back_remote(state.targets, connection, announcer);
    // A claimed target whose path now names another directory is not the run's: it is
    // left alone, and not said to be removed.
    std::vector<fs::path> targets;
    for (const Target& target : state.targets) {
        if (target.remote) {
            if (!remote_left && (target.existed || target.made)) {
                targets.push_back(target.path);
            }
            continue;
        }
        // One noted and not yet claimed held nothing written.
        std::error_code ec;
        if (!target.claimed || !fs::exists(fs::symlink_status(target.path, ec)) ||
            directory_identity(target.path) != target.claimed) {
            continue;
        }
        announcer.before_removal();
        targets.push_back(target.path);
    }
    const auto local = directory::partial_target::PartialTarget::from_notes(state.targets);
    if (auto cleared = local.remove(); !cleared) {
        left = path_argument(cleared.error().message());
    } else {
        removed.insert(removed.begin(), targets.begin(), targets.end());
    }
    if (state.backup) {
        if (auto backup = take_back_backup(*state.backup, signal, announcer)) {
            return std::move(*backup);
        }
    }
    auto with = [&](const char* name, std::string value) {
        auto more = args;
        more.emplace_back(name, std::move(value));
        return more;
    };
    if (remote_left) {
        return {tolmen::Tolmen::tolmen("run_interrupted_remote_left", with("path", *remote_left)), false};
    }
    if (left) {
        return {tolmen::Tolmen::tolmen("run_interrupted_left", with("path", *left)), false};
    }
    if (!removed.empty()) {
        return {tolmen::Tolmen::tolmen("run_interrupted_removed", with("paths", quoted_list(removed))), false};
    }
    return {tolmen::Tolmen::tolmen("run_interrupted", args), false};
}

}  // namespace dorvane::leftovers
