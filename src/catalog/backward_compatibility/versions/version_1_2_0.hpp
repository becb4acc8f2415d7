// Catalog format 1.2.0: the text of 1.1.0, written by the first conversion step.
//
// The step from 1.1.0 keeps only finished backups. For every other record it warns,
// asks whether to delete the backup's directory, deletes it on yes, and drops the
// record either way. This module also holds the cluster version type that format
// 1.3.0 stores per backup.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "catalog/backward_compatibility/error.hpp"
#include "catalog/backward_compatibility/upgrade_context.hpp"
#include "catalog/backward_compatibility/versions/version_1_1_0.hpp"
#include "catalog/json_support.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_2_0 {

using Backup = version_1_1_0::Backup;

struct Catalog {
    std::filesystem::path backup_dir;
    std::map<backup::Identifier, Backup> backups;

    // {"backup_dir": "<path>", "backups": {...}}
    [[nodiscard]] json_support::Json to_json() const;
};

// The 1.1.0 reader: the layouts are the same.
[[nodiscard]] std::expected<Catalog, std::string> read_catalog(std::string_view text);

// The server's catalog version number as format 1.3.0 stores it, by release.
enum class ClusterVersion : std::uint32_t {
    Undefined = 0,
    V1_1_0 = 202011020,
    V1_2_0 = 202012011,
    V1_3_0 = 202101251,
};

// The value with this catalog version number; `Undefined` for any other number.
[[nodiscard]] ClusterVersion cluster_version_from_number(std::uint32_t number);
// "Undefined", "1.1.0", "1.2.0", "1.3.0"; read as a string or as {"1.2.0": null}.
[[nodiscard]] json_support::Json to_json(ClusterVersion version);
[[nodiscard]] ClusterVersion read_cluster_version(const json_support::Json& json);

// The step from 1.1.0: `backup_dir` becomes `context.backups_dir`, finished records are
// carried over under their keys, the others dropped (see the header comment). A failed
// deletion ends the step with `RemoveError`.
[[nodiscard]] std::expected<Catalog, backward_compatibility::Error> try_from(version_1_1_0::Catalog old,
                                                                             const UpgradeContext& context);

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_2_0
