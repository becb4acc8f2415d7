// The point-in-time recovery options of `restore`: where recovery stops
// (`PitrTarget`, at most one target) and how it stops (`PitrSettings`).
#pragma once

#include <optional>
#include <string>

namespace dorvane::subcommands::restore::pitr_utils {

enum class InclusiveSwitch { On, Off };

struct PitrTarget {
    bool immediate = false;                  // --immediate
    std::optional<std::string> target_name;  // --target-name
    std::optional<std::string> target_time;  // --target-time, kept as typed
    std::optional<std::string> target_xid;   // --target-xid, kept as typed
    std::optional<std::string> target_lsn;   // --target-lsn, an LSN or "latest", kept as typed
};

struct PitrSettings {
    std::optional<InclusiveSwitch> inclusive;  // --inclusive
    std::optional<std::string> timeline;       // --timeline, kept as typed
    std::optional<std::string> action;         // --action, kept as typed
};

}  // namespace dorvane::subcommands::restore::pitr_utils
