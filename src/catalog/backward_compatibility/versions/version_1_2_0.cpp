/*
 * Converts a 1.1.0 catalog to 1.2.0 by filtering its records, since both layouts share one text.
 * Reading and writing therefore go through the 1.1.0 functions. The step walks the old records,
 * carries the finished ones over and offers to delete the directories of the others. The cluster
 * version conversions here are used by the 1.3.0 layout.
 */
#include "catalog/backward_compatibility/versions/version_1_2_0.hpp"

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "directory/remove_directory.hpp"
#include "progressbar.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_2_0 {

namespace {

namespace js = json_support;
using js::Json;

constexpr const char* k_log_target = "dorvane::catalog::backward_compatibility::versions::version_1_2_0";

// Deletes the directory of a dropped backup, when there is one, the way `remove`
// deletes a backup directory.
std::expected<void, ::errors::CausePtr> remove_backup_dir(const std::filesystem::path& path) {
    // A directory that is already gone counts as success, so a step repeated after a failed
    // deletion passes over what it deleted before.
    if (!sys::lstat(path)) {
        return {};
    }
    auto dir = directory::Directory::new_internal(path, false, 0750);
    if (!dir) {
        return std::unexpected(::errors::share(std::move(dir).error()));
    }
    // `remove_marked` needs a counter to add to; its value is not used here, and no progress bar
    // is shown.
    std::atomic<std::uint64_t> removed{0};
    if (auto deleted = directory::remove_directory::RemoveDir(std::move(*dir))
                           .remove_marked(progressbar::MaybeProgressBar::empty(), removed);
        !deleted) {
        return std::unexpected(::errors::share(std::move(deleted).error()));
    }
    return {};
}

}  // namespace

Json Catalog::to_json() const {
    Json json = Json::object();
    json["backup_dir"] = js::path_to_json(backup_dir);
    json["backups"] = js::map_to_json(backups, [](const Backup& record) { return version_1_1_0::to_json(record); });
    return json;
}

std::expected<Catalog, std::string> read_catalog(std::string_view text) {
    auto old = version_1_1_0::read_catalog(text);
    if (!old) {
        return std::unexpected(std::move(old).error());
    }
    // The two catalogs have the same members and record type, so they are moved across without
    // conversion.
    return Catalog{std::move(old->backup_dir), std::move(old->backups)};
}

ClusterVersion cluster_version_from_number(std::uint32_t number) {
    // The enum has a fixed underlying type, so casting any 32-bit number is well defined. A number
    // without a label, such as 5, matches no case and ends at `Undefined`.
    switch (static_cast<ClusterVersion>(number)) {
        case ClusterVersion::V1_1_0:
        case ClusterVersion::V1_2_0:
        case ClusterVersion::V1_3_0: return static_cast<ClusterVersion>(number);
        case ClusterVersion::Undefined: break;
    }
    return ClusterVersion::Undefined;
}

Json to_json(ClusterVersion version) {
    switch (version) {
        case ClusterVersion::V1_1_0: return Json("1.1.0");
        case ClusterVersion::V1_2_0: return Json("1.2.0");
        case ClusterVersion::V1_3_0: return Json("1.3.0");
        case ClusterVersion::Undefined: break;
    }
    return Json("Undefined");
}

ClusterVersion read_cluster_version(const Json& json) {
    const std::string name = js::read_unit_variant(json, "ClusterVersion");
    if (name == "Undefined") {
        return ClusterVersion::Undefined;
    }
    if (name == "1.1.0") {
        return ClusterVersion::V1_1_0;
    }
    if (name == "1.2.0") {
        return ClusterVersion::V1_2_0;
    }
    if (name == "1.3.0") {
        return ClusterVersion::V1_3_0;
    }
    // Unlike an unknown number, an unknown name is an error: it makes the catalog text unreadable
    // instead of becoming `Undefined`.
    throw js::ReadError(
        fmt::format("unknown variant `{}`, expected one of `Undefined`, `1.1.0`, `1.2.0`, `1.3.0`", name));
}

std::expected<Catalog, backward_compatibility::Error> try_from(version_1_1_0::Catalog old,
                                                               const UpgradeContext& context) {
    // The new catalog starts empty with the directory from the context; `old.backup_dir` is not
    // looked at.
    Catalog catalog{context.backups_dir, {}};
    for (auto& [key, record] : old.backups) {
        const auto type = record.status.type();
        if (type == backup::Status::Type::Done) {
            // The map key takes precedence over the identifier inside the record, so the two agree
            // in the result even if the file had them differ.
            record.identifier = key;
            catalog.backups.emplace(key, std::move(record));
            continue;
        }
        // Any status other than `Done` and `Error` gets the in-progress warning.
        const char* warning = type == backup::Status::Type::Error ? "upgrade_backup_with_error_status"
                                                                  : "upgrade_backup_with_in_progress_status";
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen(warning, {{"identifier", key.text()}}));
        // A key that is not a base-36 name names no backup directory: nothing is
        // asked and nothing is deleted through it.
        if (!key.is_valid()) {
            continue;
        }
        // An empty prompt counts as no. Whatever the answer, the record is not added to the new
        // catalog; only the directory depends on it.
        if (context.prompt && context.prompt(tolmen::Tolmen::tolmen("delete_backup"))) {
            if (auto removed = remove_backup_dir(context.backups_dir / key.text()); !removed) {
                // Ends the step without a catalog, while directories deleted earlier in the loop
                // stay deleted.
                return std::unexpected(remove_error(std::move(removed).error()));
            }
            logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("backup_deleted_msg", {{"identifier", key.text()}}));
        }
    }
    return catalog;
}

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_2_0
