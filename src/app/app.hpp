// The application: the parsed command line, the catalog, the progress bar and the
// catalog lock, set up once and consumed by running exactly one subcommand.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "app/catalog_lock.hpp"
#include "app/common_options.hpp"
#include "app/error.hpp"
#include "app/opt.hpp"
#include "catalog/catalog.hpp"
#include "progressbar.hpp"

namespace dorvane::app {

class App {
public:
    // Sets up logging and the progress bar from the command line, then resolves,
    // locks and loads the subcommand's backups directory (`backup` creates a missing
    // one; the other commands refuse a directory without a catalog), or makes a stub
    // catalog for the subcommands that use none.
    [[nodiscard]] static std::expected<App, Error> new_(opt::Opt opt);

    // Runs the one subcommand; its failure comes back wrapped in the error that
    // names it. The lock is released when the App is.
    [[nodiscard]] std::expected<void, Error> execute() &&;

private:
    App(opt::Opt opt, catalog::Catalog catalog, progressbar::MaybeProgressBar progress_bar,
        std::optional<catalog_lock::CatalogLock> lock)
        : opt_(std::move(opt)),
          catalog_(std::move(catalog)),
          progress_bar_(std::move(progress_bar)),
          lock_(std::move(lock)) {}

    opt::Opt opt_;
    catalog::Catalog catalog_;
    progressbar::MaybeProgressBar progress_bar_;
    std::optional<catalog_lock::CatalogLock> lock_;  // none for subcommands without a catalog
};

// Canonicalises the backups directory. With `create` a missing one is made with its
// parents; without, it is the error that names it.
[[nodiscard]] std::expected<std::filesystem::path, Error> resolve_backups_dir(const std::filesystem::path& dir,
                                                                            bool create);

}  // namespace dorvane::app
