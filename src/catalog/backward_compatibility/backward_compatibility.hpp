// Reading "catalog.json" whatever format it is in.
//
// The driver takes a file in the current format as it is. A file of an older format
// is converted step by step into the current one, and the file is rewritten after
// every step, so a backups directory written by an earlier release keeps working
// without any action of the user. Each stage reads the text the previous one wrote,
// so a conversion interrupted by a failure starts again from the last form written.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>

#include "catalog/catalog.hpp"
#include "catalog/json_support.hpp"
#include "directory/directory.hpp"
#include "errors/error.hpp"

namespace dorvane::catalog::backward_compatibility {

enum class ErrorKind {
    SeekCatalogError,
    CanNotParseCatalogWithinKnownVersions,
    CatalogError,
    RemoveError,
    DirectoryError,
    VersionsError,
};
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error seek_catalog_error(const std::filesystem::path& path, ::errors::IoError source);
// `reason` (why the text is not a current catalog) follows as the cause, so a damaged
// file is reported with its line and column.
[[nodiscard]] Error can_not_parse_catalog_within_known_versions(std::string reason);
[[nodiscard]] Error catalog_error(catalog::Error source);
[[nodiscard]] Error remove_error(::errors::CausePtr source);
[[nodiscard]] Error directory_error(directory::Error source);
[[nodiscard]] Error versions_error(versions::Error source);

// An intermediate catalog of an older format that a conversion step produced.
template <class C>
concept UpgradableCatalog = requires(const C& catalog) {
    { catalog.to_json() } -> std::same_as<json_support::Json>;
};

// Writes an intermediate catalog whole into the catalog file, with the save rules of
// the current catalog; returns the text written, which the next stage reads.
template <UpgradableCatalog C>
[[nodiscard]] std::expected<std::string, Error> save(const C& catalog, const std::filesystem::path& path);
[[nodiscard]] std::expected<std::string, Error> save_json(const json_support::Json& json,
                                                          const std::filesystem::path& path);

template <UpgradableCatalog C>
std::expected<std::string, Error> save(const C& catalog, const std::filesystem::path& path) {
    return save_json(catalog.to_json(), path);
}

// Gives the catalog in `text`, the content of the catalog file `path`, in the current
// format, converting and rewriting a file of an older format on the way. A text that
// fits no known format ends with `CanNotParseCatalogWithinKnownVersions` and leaves the
// file untouched. Logs "catalog_version_upgraded" after a conversion.
[[nodiscard]] std::expected<Catalog, Error> parse_or_upgrade_catalog_json(std::string text,
                                                                          const std::filesystem::path& path);

}  // namespace dorvane::catalog::backward_compatibility
