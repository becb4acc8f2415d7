// A log position with the timeline it belongs to, as a backup record stores the start
// and the stop of a backup. Either part may be unknown.
#pragma once

#include <cstdint>
#include <optional>

#include "catalog/json_support.hpp"
#include "nxdx/pure/page.hpp"

namespace dorvane::catalog {

struct TimelineLsn {
    std::optional<nxdx::pure::page::Lsn> lsn;
    std::optional<std::uint64_t> timeline;

    friend bool operator==(const TimelineLsn&, const TimelineLsn&) = default;
};

// {"lsn": {"file_id": n, "byte_offset": n} | null, "timeline": n | null}. Reading
// takes a missing member as empty, skips unknown ones, and also accepts the array
// [lsn, timeline].
[[nodiscard]] json_support::Json to_json(const TimelineLsn& value);
// A log position as {"file_id": n, "byte_offset": n}; anything else throws `ReadError`.
[[nodiscard]] nxdx::pure::page::Lsn read_lsn(const json_support::Json& json);
[[nodiscard]] TimelineLsn read_timeline_lsn(const json_support::Json& json);

}  // namespace dorvane::catalog
