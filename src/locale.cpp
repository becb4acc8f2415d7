/*
 * Hands the compiled-in English and Russian texts to Tolmen, stopping at the first registration
 * error.
 */
#include "locale.hpp"

namespace dorvane::locale {

std::expected<void, tolmen::TOLMENError> setup_tolmen() {
    const auto& catalogs = embedded_catalogs();
    for (const char* lang : {"en", "ru"}) {
        const auto it = catalogs.find(std::string(lang) + "/dorvane");
        // A language without an embedded catalog is skipped, and the function can still succeed.
        if (it == catalogs.end()) {
            continue;
        }
        auto added = tolmen::Tolmen::add_resource_lazily(lang, it->second);
        if (!added) {
            return added;
        }
    }
    return {};
}

}  // namespace dorvane::locale
