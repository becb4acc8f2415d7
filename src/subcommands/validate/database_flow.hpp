// The body of `validate -t database`: a stopped data directory checked page by page
// against a backup chain, and its damaged pages repaired in place.
#pragma once

#include <expected>

#include "catalog/catalog.hpp"
#include "subcommands/validate/validate.hpp"

namespace dorvane::subcommands::validate {

// Runs the database check of `opt` against the chain of `opt.identifier` in `catalog`.
// Fails when the check or the repair fails, and, after repairing what it could, when
// damaged pages remain or the backup holds damaged pages.
[[nodiscard]] std::expected<void, Error> run_database_check(const ValidateOpt& opt, const catalog::Catalog& catalog);

}  // namespace dorvane::subcommands::validate
