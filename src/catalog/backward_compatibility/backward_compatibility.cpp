#include "catalog/backward_compatibility/backward_compatibility.hpp"

#include <array>
#include <optional>

#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::catalog::backward_compatibility {

namespace {

namespace fs = std::filesystem;
using ::errors::Message;

// One stage of the conversion: when it recognises the text as its format it converts
// it, writes the next form into the catalog file and returns that text; otherwise it
// returns nothing and the file is untouched.
using Stage = std::expected<std::optional<std::string>, Error> (*)(const std::string& text, const fs::path& path);

// The older formats, oldest first (1.1.0 and 1.2.0 share one layout, then 1.3.0);
// each writes the form the next one reads. The last older format, 1.4.0, converts
// into the current catalog in `read_last_format`.
constexpr std::array<Stage, 0> k_stages{};

// The 1.4.0 stage: the current catalog made from a 1.4.0 text, or nothing when the
// text is not in that format.
std::expected<std::optional<Catalog>, Error> read_last_format(const std::string&, const fs::path&) {
    return std::optional<Catalog>{};
}

}  // namespace

Error seek_catalog_error(const fs::path& path, ::errors::IoError source) {
    return Error(ErrorKind::SeekCatalogError, Message::keyed("seek_catalog_error", {{"path", ::errors::path_text(path)}}),
                 ::errors::share(std::move(source)));
}
Error can_not_parse_catalog_within_known_versions(std::string reason) {
    return Error(ErrorKind::CanNotParseCatalogWithinKnownVersions,
                 Message::keyed("can_not_parse_catalog_within_known_versions"),
                 ::errors::share(::errors::TextError(std::move(reason))));
}
Error catalog_error(catalog::Error source) {
    return Error(ErrorKind::CatalogError, Message::text("CatalogError"), ::errors::share(std::move(source)));
}
Error remove_error(::errors::CausePtr source) {
    return Error(ErrorKind::RemoveError, Message::text("RemoveError"), std::move(source));
}
Error directory_error(directory::Error source) {
    return Error(ErrorKind::DirectoryError, Message::text("DirectoryError"), ::errors::share(std::move(source)));
}
Error versions_error(versions::Error source) {
    return Error(ErrorKind::VersionsError, Message::text("VersionsError"), ::errors::share(std::move(source)));
}

std::expected<std::string, Error> save_json(const json_support::Json& json, const fs::path& path) {
    std::string text;
    try {
        text = json_support::pretty(json);
    } catch (const std::exception& e) {
        return std::unexpected(catalog_error(catalog::catalog_serialization_error(::errors::share(::errors::TextError(e.what())))));
    }
    if (auto written = write_catalog_file(path, text); !written) {
        return std::unexpected(catalog_error(std::move(written).error()));
    }
    return text;
}

std::expected<Catalog, Error> parse_or_upgrade_catalog_json(std::string text, const fs::path& path) {
    // A current catalog is taken as it is: nothing written, nothing logged.
    auto current = read_current_catalog(text);
    if (current) {
        return std::move(*current);
    }
    for (const Stage stage : k_stages) {
        auto next = stage(text, path);
        if (!next) {
            return std::unexpected(std::move(next).error());
        }
        if (*next) {
            text = std::move(**next);
        }
    }
    auto last = read_last_format(text, path);
    if (!last) {
        return std::unexpected(std::move(last).error());
    }
    if (!*last) {
        return std::unexpected(can_not_parse_catalog_within_known_versions(std::move(current).error()));
    }
    // The converted catalog goes into the file being loaded, whatever directory the
    // old file recorded.
    Catalog catalog = std::move(**last);
    auto new_text = catalog.to_text();
    if (!new_text) {
        return std::unexpected(catalog_error(std::move(new_text).error()));
    }
    if (auto saved = write_catalog_file(path, *new_text); !saved) {
        return std::unexpected(catalog_error(std::move(saved).error()));
    }
    logging::info("dorvane::catalog::backward_compatibility", "{}", tolmen::Tolmen::tolmen("catalog_version_upgraded"));
    return catalog;
}

}  // namespace dorvane::catalog::backward_compatibility
