// Language identifiers and the user's locale.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolmen::langid {

// Checks a BCP 47 language identifier: language, then optional script, region and
// variants, separated by "-" or "_". Returns the parser's error text when it is not one.
[[nodiscard]] std::expected<void, std::string> parse(std::string_view tag);

// The first language tag of the user's locale: HTTP_ACCEPT_LANGUAGE (its first language
// range), else LC_ALL, else LANG, a POSIX name such as ru_RU.UTF-8 read as ru-RU.
// The names C and POSIX, or no setting, give the empty tag.
[[nodiscard]] std::string user_locale_tag();

}  // namespace tolmen::langid
