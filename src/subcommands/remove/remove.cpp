#include "subcommands/remove/remove.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "directory/remove_directory.hpp"
#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "prompt/prompt.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::remove {

namespace fs = std::filesystem;

namespace {

using catalog::Backup;
using catalog::Catalog;
using catalog::Identifier;
using ::errors::Message;

constexpr const char* k_log_target = "dorvane::subcommands::remove";

Error wrapping(ErrorKind kind, const char* name, ::errors::CausePtr source) {
    return Error(kind, Message::text(name), std::move(source));
}

// The named backup after all its descendants, on every branch: each child's subtree
// (children in identifier order) comes before the child's parent. A record is taken
// once even when a damaged catalog makes the parent links loop.
std::vector<const Backup*> with_descendants(const Catalog& catalog, const Backup& root) {
    std::map<Identifier, std::vector<const Backup*>> children;
    for (const auto& [id, record] : catalog.backups) {
        if (record.parent) {
            children[*record.parent].push_back(&record);
        }
    }
    std::vector<const Backup*> out;
    std::set<Identifier> seen;
    std::function<void(const Backup&)> visit = [&](const Backup& backup) {
        if (!seen.insert(backup.identifier()).second) {
            return;
        }
        if (auto found = children.find(backup.identifier()); found != children.end()) {
            for (const Backup* child : found->second) {
                visit(*child);
            }
        }
        out.push_back(&backup);
    };
    visit(root);
    return out;
}

// "2024-03-01 12:00:00 +00:00": the start time in UTC, whatever the local zone.
std::string utc_text(catalog::DateTime time) {
    // Broken down with gmtime_r: fmt shows a system-clock time in the local zone.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:%F %T} +00:00", utc);
}

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Lists the selection on standard error (not through the logger) and asks.
prompt::Answer confirmed(const std::vector<Backup>& selection) {
    std::string listing = tolmen::Tolmen::tolmen("delete_backups_prompt") + "\n";
    for (const Backup& backup : selection) {
        listing += tolmen::Tolmen::tolmen(
                       "backup_info",
                       {{"identifier", backup.identifier().text()}, {"start_time", utc_text(backup.start_time())}}) +
                   "\n";
        if (backup.comment) {
            listing += tolmen::Tolmen::tolmen("backup_info_comment", {{"comment", *backup.comment}}) + "\n";
        }
    }
    write_stderr(listing);
    return prompt::ask(tolmen::Tolmen::tolmen("delete_cannot_be_undone"));
}

}  // namespace

Error dir_type_error(directory::Error source) {
    return wrapping(ErrorKind::DirTypeError, "DirTypeError", ::errors::share(std::move(source)));
}
Error no_backup_found_to_remove(const std::string& identifier, const fs::path& catalog_path) {
    return Error(ErrorKind::NoBackupFoundToRemove,
                 Message::keyed("no_backup_found_to_remove",
                                {{"identifier", identifier}, {"catalog_path", ::errors::path_text(catalog_path)}}));
}
Error cannot_ask() { return Error(ErrorKind::CannotAsk, Message::keyed("remove_needs_yes")); }
Error common_error(common_errors::Error source) {
    return wrapping(ErrorKind::CommonError, "CommonError", ::errors::share(std::move(source)));
}
Error catalog_error(catalog::Error source) {
    return wrapping(ErrorKind::CatalogError, "CatalogError", ::errors::share(std::move(source)));
}
Error from_remove_tree_error(fs_utils::RemoveTreeError source) {
    ErrorKind kind = ErrorKind::CommonError;
    switch (source.kind()) {
        case fs_utils::RemoveTreeErrorKind::RemoveDirError: kind = ErrorKind::RemoveDirError; break;
        case fs_utils::RemoveTreeErrorKind::CommonError: kind = ErrorKind::CommonError; break;
        case fs_utils::RemoveTreeErrorKind::WdError: kind = ErrorKind::WdError; break;
    }
    return Error(kind, source.message(), source.source());
}

std::expected<std::vector<Backup>, Error> select_backups(const RemoveOpt& opt, const Catalog& catalog) {
    std::vector<Backup> selection;
    if (opt.prune) {
        for (const auto& [id, record] : catalog.backups) {
            selection.push_back(record);
        }
        return selection;
    }
    std::set<Identifier> taken;
    for (const std::string& text : opt.identifier) {
        const Backup* named = catalog.backup(Identifier(text));
        if (named == nullptr) {
            return std::unexpected(no_backup_found_to_remove(text, catalog.catalog_dir.as_path()));
        }
        if (opt.single) {
            selection.push_back(*named);
            continue;
        }
        for (const Backup* record : with_descendants(catalog, *named)) {
            if (taken.insert(record->identifier()).second) {
                selection.push_back(*record);
            }
        }
    }
    return selection;
}

namespace {

std::expected<void, Error> delete_backup_dir(const progressbar::MaybeProgressBar& progress, fs::path path,
                                             const directory::remove_directory::RecordStep& record = {}) {
    auto dir = TRY_MAP(directory::Directory::new_internal(std::move(path), true, 0750), dir_type_error);
    std::atomic<std::uint64_t> removed{0};
    TRY_MAP(directory::remove_directory::RemoveDir(std::move(dir)).remove_marked(progress, removed, record),
            from_remove_tree_error);
    return {};
}

void log_deleted(const std::string& identifier) {
    logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("backup_deleted_msg", {{"identifier", identifier}}));
}

}  // namespace

std::expected<void, Error> remove_single_backup_dir(const progressbar::MaybeProgressBar& progress,
                                                    const std::string& identifier, fs::path path) {
    TRY(delete_backup_dir(progress, std::move(path)));
    log_deleted(identifier);
    return {};
}

// Deletes the selected backups, each one's record first, then its directory.
std::expected<void, Error> RemoveOpt::remove_backup(app::CommonOptions common) {
    Catalog& catalog = common.catalog;
    const progressbar::MaybeProgressBar& progress = common.progress_bar;

    const std::vector<Backup> selection = TRY(select_backups(*this, catalog));  // nothing changed yet
    if (selection.empty()) {
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("no_backups_to_remove"));
        return {};
    }
    if (!yes) {
        switch (confirmed(selection)) {
            case prompt::Answer::Yes: break;
            case prompt::Answer::No: return {};  // declined: nothing changed
            case prompt::Answer::CannotAsk: return std::unexpected(cannot_ask());
        }
    }

    std::uint64_t total = 0;
    for (const Backup& backup : selection) {
        total += backup.size().value;
    }
    progress.start_phase(tolmen::Tolmen::tolmen("progress_remove"), total);

    for (std::size_t i = 0; i < selection.size(); ++i) {
        const Backup& backup = selection[i];
        // The directory is renamed to its removal mark, then the catalog saved without
        // the record, and only then are the files deleted: a record never names a
        // directory that is gone, whenever the process dies (the next lock holder
        // finishes a marked deletion). On a full disk the save is tried again once
        // the files are gone. The record goes whether or not the deletion finished:
        // what is left is no backup any more. Descendants come before their parents
        // in the selection.
        const bool listed = catalog.backups.erase(backup.identifier()) > 0;
        std::optional<std::expected<void, catalog::Error>> saved;
        const directory::remove_directory::RecordStep record_gone = [&] {
            saved = listed ? catalog.save() : std::expected<void, catalog::Error>();
            return saved->has_value();
        };
        fs::path path = catalog.backup_path(backup.identifier());
        std::expected<void, Error> deleted;
        const bool present = sys::stat(path).has_value();
        if (present) {
            deleted = delete_backup_dir(progress, std::move(path), record_gone);
        }
        if (!saved) {
            record_gone();  // nothing was there to mark, or the mark failed
        }
        if (i + 1 == selection.size()) {
            progress.finish();  // the bar ends before the last lines
        }
        if (present && deleted) {
            log_deleted(backup.identifier().text());
        }
        if (!*saved) {
            Error failure = catalog_error(std::move(*saved).error());
            if (!deleted) {
                // Both are told, the deletion's failure first.
                const Error& first = deleted.error();
                return std::unexpected(
                    Error(first.kind(), first.message(), ::errors::joined_causes(first, ::errors::share(std::move(failure)))));
            }
            return std::unexpected(std::move(failure));
        }
        TRY(std::move(deleted));
    }

    if (selection.size() >= 2) {
        std::string identifiers;
        for (const Backup& backup : selection) {
            identifiers += identifiers.empty() ? "" : ", ";
            identifiers += backup.identifier().text();
        }
        logging::info(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("backup_chain_deleted_msg", {{"identifiers", identifiers}}));
    }
    return {};
}

}  // namespace dorvane::subcommands::remove
