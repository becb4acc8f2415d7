// The `apply-inc` subcommand: its options.
#pragma once

#include <expected>
#include <filesystem>

#include "errors/chain.hpp"

namespace dorvane::subcommands::restore::apply_inc {

// Stands for the increment module's error until the handler is built on it.
using Error = ::errors::TextError;

struct ApplyIncOpt {
    std::filesystem::path increment_file_path;  // -i

    [[nodiscard]] std::expected<void, Error> apply_increment() const;
};

}  // namespace dorvane::subcommands::restore::apply_inc
