// What every conversion step of an older catalog is given besides the catalog itself.
//
// The steps work only inside `backups_dir`, the directory in which the catalog file
// was found. A backups directory recorded in an old file is never followed: it is
// replaced by this one, so an old or hand-edited file cannot make the conversion
// create, read or delete anything elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace dorvane::catalog::backward_compatibility {

// Asks the user a yes/no question; true for yes.
using DeletePrompt = std::function<bool(const std::string& question)>;

struct UpgradeContext {
    std::filesystem::path backups_dir;
    // Asked before the directory of a dropped unfinished backup is deleted.
    DeletePrompt prompt;
};

}  // namespace dorvane::catalog::backward_compatibility
