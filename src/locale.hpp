// The program's message catalogs, compiled in, and their registration.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "tolmen/tolmen.hpp"

namespace dorvane::locale {

// Every locales/<lang>/<name>.ftl of the source tree, keyed by "<lang>/<name>".
[[nodiscard]] const std::map<std::string, std::string_view>& embedded_catalogs();

// Registers the program's English catalog under "en", then its Russian one under "ru";
// each is parsed at the first lookup in its language.
[[nodiscard]] std::expected<void, tolmen::TOLMENError> setup_tolmen();

}  // namespace dorvane::locale
