// The `apply-inc` subcommand: applies one increment file to its base file beside it
// and deletes the increment. A remote restore runs it on the remote host for each
// increment it has sent.
#pragma once

#include <expected>
#include <filesystem>

#include "incremental/incremental.hpp"

namespace dorvane::subcommands::restore::apply_inc {

using Error = incremental::Error;

struct ApplyIncOpt {
    std::filesystem::path increment_file_path;  // -i

    [[nodiscard]] std::expected<void, Error> apply_increment() const;
};

}  // namespace dorvane::subcommands::restore::apply_inc
