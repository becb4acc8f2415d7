// The database check of `validate` ("database"): a stopped data directory compared
// page by page with a backup chain, its damaged pages repaired from the chain.
#include "subcommands/validate/validate.hpp"

namespace dorvane::subcommands::validate {

std::expected<void, Error> ValidateOpt::database_validate(app::CommonOptions) {
    // Not built yet: refused before anything is read.
    return std::unexpected(Error(ErrorKind::ValidateUtilsError,
                                 ::errors::Message::text("The database check (-t database) is not available in this build")));
}

}  // namespace dorvane::subcommands::validate
