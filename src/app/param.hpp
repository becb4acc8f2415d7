// The two flags shared by `backup`, `replica`, `restore`, `remove` and `validate`.
//
// The other subcommands have neither flag; for them both count as false.
#pragma once

namespace dorvane::app::opt {

struct Param {
    bool verbose = false;   // -v, --verbose: debug records too
    bool progress = false;  // -P, --progress: a progress bar that log records are printed through
};

}  // namespace dorvane::app::opt
