// How the WAL needed by a streamed backup or replica is taken (`-X`).
#pragma once

namespace dorvane::remote {

enum class WalMethod {
    None,    // no WAL
    Fetch,   // inside the base backup
    Stream,  // over a second replication connection while the base backup arrives
};

}  // namespace dorvane::remote
