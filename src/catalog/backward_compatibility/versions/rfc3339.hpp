// The date-time text of the older catalog formats.
//
// They stored times as RFC 3339 text, in UTC as written, but accepted any offset when
// reading. The current format has a text form of its own (`datetime_with_utc`).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "catalog/backup.hpp"
#include "catalog/json_support.hpp"

namespace dorvane::catalog::backward_compatibility::versions::rfc3339 {

// "2024-01-02T03:04:05Z", with a fraction of 3, 6 or 9 digits when the nanoseconds are
// not zero (the fewest that hold them exactly): "2024-01-02T03:04:05.500Z".
[[nodiscard]] std::string serialize(backup::DateTime time);
// Date, "T" (or "t" or one blank), time with an optional fraction, then "Z" (or "z")
// or a numeric offset "+HH:MM" / "-HH:MM"; the instant is converted to UTC. A text of
// another form is refused with the reason.
[[nodiscard]] std::expected<backup::DateTime, std::string> deserialize(std::string_view text);

[[nodiscard]] json_support::Json to_json(backup::DateTime time);
// Reads a JSON string with `deserialize`; throws `ReadError`.
[[nodiscard]] backup::DateTime read_time(const json_support::Json& json);

}  // namespace dorvane::catalog::backward_compatibility::versions::rfc3339
