#include "catalog/backward_compatibility/backward_compatibility.hpp"

#include <optional>

#include "catalog/backward_compatibility/versions/version_1_1_0.hpp"
#include "catalog/backward_compatibility/versions/version_1_2_0.hpp"
#include "catalog/backward_compatibility/versions/version_1_3_0.hpp"
#include "catalog/backward_compatibility/versions/version_1_4_0.hpp"
#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "prompt/prompt.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::catalog::backward_compatibility {

namespace {

namespace fs = std::filesystem;
namespace versions = backward_compatibility::versions;

// One stage of the conversion: when `text` is in the stage's format it is converted
// with `step`, the result written into the catalog file, and `text` replaced by what
// was written; otherwise nothing happens.
template <class Read, class Step>
std::expected<void, Error> stage(std::string& text, const fs::path& path, const UpgradeContext& context, Read read,
                                 Step step) {
    auto old = read(text);
    if (!old) {
        return {};
    }
    auto next = TRY(step(std::move(*old), context));
    text = TRY(save(next, path));
    return {};
}

}  // namespace

std::expected<std::string, Error> save_json(const json_support::Json& json, const fs::path& path) {
    std::string text;
    try {
        text = json_support::pretty(json);
    } catch (const std::exception& e) {
        return std::unexpected(
            catalog_error(catalog::catalog_serialization_error(::errors::share(::errors::TextError(e.what())))));
    }
    if (auto written = write_catalog_file(path, text); !written) {
        return std::unexpected(catalog_error(std::move(written).error()));
    }
    return text;
}

DeletePrompt terminal_prompt() {
    return [](const std::string& question) { return prompt::confirm(question); };
}

std::expected<Catalog, Error> parse_or_upgrade_catalog_json(std::string text, const fs::path& path,
                                                            const DeletePrompt& prompt) {
    // A current catalog is taken as it is: nothing written, nothing logged.
    auto current = read_current_catalog(text);
    if (current) {
        return std::move(*current);
    }
    // The conversion works where the file was found, whatever directory it records.
    const fs::path backups_dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const UpgradeContext context{backups_dir, prompt};

    // 1.1.0 and 1.2.0 share one layout, so a file of either passes both steps.
    TRY(stage(text, path, context, versions::version_1_1_0::read_catalog, versions::version_1_2_0::try_from));
    TRY(stage(text, path, context, versions::version_1_2_0::read_catalog, versions::version_1_3_0::try_from));
    TRY(stage(text, path, context, versions::version_1_3_0::read_catalog, versions::version_1_4_0::try_from));

    auto last = versions::version_1_4_0::read_catalog(text);
    if (!last) {
        return std::unexpected(can_not_parse_catalog_within_known_versions(std::move(current).error()));
    }
    Catalog catalog = TRY(versions::version_1_4_0::into_current(std::move(*last), context));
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
