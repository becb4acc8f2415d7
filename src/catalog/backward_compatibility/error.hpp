// The error of converting a catalog file of an older format.
//
// The driver and every conversion step return it. A variant that wraps another error
// shows its own name as its text; the wrapped error follows as the next cause.
#pragma once

#include <filesystem>
#include <string>

#include "catalog/backward_compatibility/versions/versions.hpp"
#include "catalog/catalog.hpp"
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

}  // namespace dorvane::catalog::backward_compatibility
