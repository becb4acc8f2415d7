// The page-checksum module's own message catalogs (English and Russian).
#pragma once

#include <expected>
#include <string_view>

#include "tolmen/tolmen.hpp"

namespace nxd_checksums::locale {

// Adds the English catalog under "en", then the Russian one under "ru"; the first
// failure is returned. Meant to be called once at start-up.
[[nodiscard]] std::expected<void, tolmen::TOLMENError> setup_tolmen();

[[nodiscard]] std::string_view catalog_en();
[[nodiscard]] std::string_view catalog_ru();

}  // namespace nxd_checksums::locale
