// What a copy brings of its source that is not the copy's to take up.
//
// A backup of a standby holds the files that made it one: "standby.signal" (or
// "recovery.signal" of a cluster caught in recovery) and, in "nxd.auto.conf", the
// settings this program wrote there for it (`primary_conninfo`, `primary_slot_name`,
// or an earlier restore's). A copy that keeps them is a standby of the source's
// primary: it waits for a server that may be gone, never promotes, or follows the
// wrong one. So a restore removes both signal files (and makes its own
// "recovery.signal" when the copy recovers), a replica removes "recovery.signal" (and
// makes its own "standby.signal"), and both take the recovery settings out of
// "nxd.auto.conf" before they write theirs; every other line of it stays.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "files/config/config.hpp"
#include "files/config/copy_settings.hpp"

namespace dorvane::files::config {

inline constexpr std::string_view STANDBY_SIGNAL_FILE = "standby.signal";
inline constexpr std::string_view RECOVERY_SIGNAL_FILE = "recovery.signal";

// `text` without its lines that set a recovery setting (`is_recovery_setting`); every
// other line kept byte for byte.
[[nodiscard]] std::string without_recovery_settings(std::string_view text);

// Removes from `files` the signal files of the source that `command` does not make
// itself: both for a restore, "recovery.signal" for a replica.
[[nodiscard]] std::expected<void, Error> forget_source_signals(SettingsFiles& files, CopyCommand command);

// Rewrites "nxd.auto.conf" of `files` without its recovery settings, when it holds
// any; a missing file stays missing.
[[nodiscard]] std::expected<void, Error> forget_source_auto_settings(SettingsFiles& files);

}  // namespace dorvane::files::config
