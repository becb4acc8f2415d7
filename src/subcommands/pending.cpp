// Handlers of the subcommands that this build does not carry yet.
//
// Each fails with a text naming its subcommand, so the frame reports it and the
// program exits with status 1. An entry is deleted from this file when its
// subcommand's real handler is added.
#include <string_view>

#include <fmt/format.h>

#include "subcommands/validate/validate.hpp"

namespace dorvane::subcommands {

namespace {

std::string unavailable(std::string_view subcommand) {
    return fmt::format("The subcommand \"{}\" is not available in this build", subcommand);
}

template <class Kind>
std::unexpected<::errors::Error<Kind>> not_built(Kind kind, std::string_view subcommand) {
    return std::unexpected(::errors::Error<Kind>(kind, ::errors::Message::text(unavailable(subcommand))));
}

}  // namespace

std::expected<void, validate::Error> validate::ValidateOpt::validate(app::CommonOptions) {
    return not_built(validate::ErrorKind::CommonError, "validate");
}

}  // namespace dorvane::subcommands
