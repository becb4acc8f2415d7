/*
 * Passes the increment's path to the incremental module and returns its result unchanged.
 */
#include "subcommands/restore/apply_inc.hpp"

namespace dorvane::subcommands::restore::apply_inc {

std::expected<void, Error> ApplyIncOpt::apply_increment() const {
    return incremental::apply_incremental_file(increment_file_path);
}

}  // namespace dorvane::subcommands::restore::apply_inc
