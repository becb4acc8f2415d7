// Reading "catalog.json" whatever format it is in.
//
// The driver takes a file in the current format as it is. A file of an older format
// (1.1.0, 1.2.0, 1.3.0 or 1.4.0) is converted step by step into the current one, and
// the file is rewritten after every step, so a backups directory written by an
// earlier release keeps working without any action of the user. Each stage reads the
// text the previous one wrote, so a conversion interrupted by a failure starts again
// from the last form written.
//
// The conversion works only inside the directory that holds the catalog file: the
// backups directory an old file records is replaced by it, never followed, and only
// base-36 identifiers name backup directories.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>

#include "catalog/backward_compatibility/error.hpp"
#include "catalog/backward_compatibility/upgrade_context.hpp"
#include "catalog/catalog.hpp"
#include "catalog/json_support.hpp"

namespace dorvane::catalog::backward_compatibility {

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

// The question the conversion asks by default: the yes/no question of the prompt
// module on the controlling terminal. Without a terminal, or when it fails or closes
// before an answer, the answer is no: nothing is deleted without a person saying so.
[[nodiscard]] DeletePrompt terminal_prompt();

// Gives the catalog in `text`, the content of the catalog file `path`, in the current
// format, converting and rewriting a file of an older format on the way. A text that
// fits no known format ends with `CanNotParseCatalogWithinKnownVersions` and leaves the
// file untouched. Logs "catalog_version_upgraded" after a conversion. `prompt` is asked
// before an unfinished backup's directory is deleted.
[[nodiscard]] std::expected<Catalog, Error> parse_or_upgrade_catalog_json(
    std::string text, const std::filesystem::path& path, const DeletePrompt& prompt = terminal_prompt());

}  // namespace dorvane::catalog::backward_compatibility
