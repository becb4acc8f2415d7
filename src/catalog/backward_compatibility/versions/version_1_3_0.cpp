/*
 * Converts a 1.2.0 catalog to 1.3.0 and reads and writes the newer layout. The step opens the
 * backups directory, then looks up the cluster version of each record with valid names before
 * copying its members. An unreadable control file costs only the version, while a directory error
 * ends the step. Reading and writing reuse the 1.1.0 member templates, with the cluster version
 * added as the last member.
 */
#include "catalog/backward_compatibility/versions/version_1_3_0.hpp"

#include "catalog/timeline_lsn.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "logging/logging.hpp"
#include "nxdx/pure/control_file.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_3_0 {

namespace {

namespace fs = std::filesystem;
namespace js = json_support;
using js::Json;
using nxdx::pure::page::Lsn;
using version_1_2_0::ClusterVersion;
namespace archive_functions = files::archive_file::archive_functions;

constexpr const char* k_log_target = "dorvane::catalog::backward_compatibility::versions::version_1_3_0";

// The archive module hands the errors it shares with the rest of the program on in a
// bare "CommonError" link; the warning names the error itself.
std::string archive_error_text(const archive_functions::Error& error) {
    if (error.kind() == archive_functions::ErrorKind::CommonError && error.cause() != nullptr) {
        return error.cause()->text();
    }
    return error.text();
}

// The cluster version of the backup in `dir`, from its control file. For a compressed
// backup the control file is first taken out of its main archive into `dir`.
std::expected<ClusterVersion, backward_compatibility::Error> cluster_version_of(const fs::path& dir,
                                                                                const backup::Identifier& identifier,
                                                                                bool archived) {
    // Creates the directory if needed, since a compressed backup may have just its archive and the
    // control file needs a place to go. The handle is dropped at once; only the directory's
    // existence matters. The extracted file is not removed here afterwards.
    if (archived) {
        if (auto opened = directory::Directory::new_internal(dir, true, 0750); !opened) {
            return std::unexpected(directory_error(std::move(opened).error()));
        }
        const fs::path archive = dir / (identifier.text() + ".tar.lz4");
        // A failed extraction is not final: the control file is still looked for in `dir`, and if
        // that fails too, a second warning follows and the version is `Undefined`.
        if (auto unpacked = archive_functions::unpack_specified_file(archive, "global/pg_control", dir); !unpacked) {
            logging::warn(k_log_target, "{}",
                          tolmen::Tolmen::tolmen("cluster_version_from_archive",
                                                 {{"error", archive_error_text(unpacked.error())}}));
        }
    }
    auto control = nxdx::pure::control_file::ControlFile::open_read_only(dir);
    if (!control) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("get_cluster_version_error", {{"error", control.error().text()}}));
        return ClusterVersion::Undefined;
    }
    // A readable control file with a catalog version number outside the known releases also gives
    // `Undefined`, without a warning.
    return version_1_2_0::cluster_version_from_number(control->catalog_version());
}

}  // namespace

Json to_json(const Backup& backup) {
    Json json = Json::object();
    version_1_1_0::write_members(json, backup);
    json["cluster_version"] = version_1_2_0::to_json(backup.cluster_version);
    return json;
}

Backup read_backup(const Json& json) {
    // The first ten names keep the 1.1.0 order because `read_members` uses positions 0 to 9;
    // "cluster_version" comes after them at position 10.
    const js::StructReader reader(json, "Backup",
                                  {"identifier", "status", "size", "compressed_size", "archived", "kind", "parent",
                                   "start_lsn", "start_time", "end_time", "cluster_version"});
    Backup backup;
    // The log position is the one shared member whose form changed, so its reader is passed in: an
    // object here, a plain number in 1.1.0.
    version_1_1_0::read_members(reader, backup, catalog::read_lsn);
    backup.cluster_version = version_1_2_0::read_cluster_version(reader.require(10));
    return backup;
}

Json Catalog::to_json() const {
    // The namespace is spelled out because inside this method a bare `to_json` would find the
    // member function, which takes no record.
    return catalog_to_json(*this, [](const Backup& record) { return version_1_3_0::to_json(record); });
}

std::expected<Catalog, std::string> read_catalog(std::string_view text) {
    return read_catalog_of<Catalog>(text, read_backup);
}

std::expected<Catalog, backward_compatibility::Error> try_from(version_1_2_0::Catalog old,
                                                               const UpgradeContext& context) {
    // Opened before any record is handled, so a bad backups directory ends the step before any
    // archive is touched.
    auto catalog_dir = directory::Directory::new_internal(context.backups_dir, true, 0750);
    if (!catalog_dir) {
        return std::unexpected(directory_error(std::move(catalog_dir).error()));
    }
    Catalog catalog{std::move(*catalog_dir), {}, BaseVersion::V1_3_0};
    for (auto& [key, record] : old.backups) {
        // Only a base-36 name is a backup directory inside the backups directory; any
        // other is looked at nowhere.
        ClusterVersion cluster_version = ClusterVersion::Undefined;
        // Both names are checked because they can differ in a file read as 1.2.0, and the path
        // below is built from the record's own identifier. A record that fails the check is still
        // converted, with `Undefined`.
        if (key.is_valid() && record.identifier.is_valid()) {
            const fs::path dir = catalog.catalog_dir.join(record.identifier.text());
            auto found = cluster_version_of(dir, record.identifier, record.archived);
            if (!found) {
                // One failing directory ends the whole step, and the records converted so far are
                // discarded.
                return std::unexpected(std::move(found).error());
            }
            cluster_version = *found;
        }
        Backup converted;
        // As in the step from 1.1.0, the key decides the identifier of the new record.
        converted.identifier = key;
        converted.status = std::move(record.status);
        converted.size = record.size;
        converted.compressed_size = record.compressed_size;
        converted.archived = record.archived;
        converted.kind = record.kind;
        converted.parent = std::move(record.parent);
        if (record.start_lsn) {
            // Splits the single number into its two halves: 4294967328, which is 2^32 + 32,
            // becomes file id 1 and byte offset 32. An absent position stays absent.
            converted.start_lsn = Lsn::from_u64(*record.start_lsn);
        }
        converted.start_time = record.start_time;
        converted.end_time = record.end_time;
        converted.cluster_version = cluster_version;
        catalog.backups.emplace(key, std::move(converted));
    }
    return catalog;
}

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_3_0
