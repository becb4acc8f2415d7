// What the frame hands to a subcommand handler besides the subcommand's own options.
//
// Both members are moved into the handler; the catalog lock stays with the frame.
#pragma once

#include "catalog/catalog.hpp"
#include "progressbar.hpp"

namespace dorvane::app {

struct CommonOptions {
    catalog::Catalog catalog;                     // loaded, or a stub for commands that use none
    progressbar::MaybeProgressBar progress_bar;  // empty unless --progress was given
};

}  // namespace dorvane::app
