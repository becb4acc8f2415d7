/*
 * Runs the backup command inside the test process under the lock of the backups directory, and
 * reports which record it added. The command does not hand back an identifier here, so the
 * catalog's identifiers are collected before the run and compared with those loaded from disk
 * after it. Failures come back as text.
 */
#include "support/incremental_backup.hpp"

#include <set>
#include <string>
#include <utility>

#include "app/catalog_lock.hpp"
#include "app/common_options.hpp"
#include "errors/chain.hpp"
#include "locale.hpp"

namespace dorvane::testing {

namespace fs = std::filesystem;

namespace {

// Holds copies of the texts, so the set outlives the catalog it was taken from.
std::set<std::string> identifiers(const catalog::Catalog& catalog) {
    std::set<std::string> out;
    for (const auto& [id, record] : catalog.backups) {
        out.insert(id.text());
    }
    return out;
}

}  // namespace

client::ConnectionOptions connection_to(const TestServer& server) {
    client::ConnectionOptions options;
    options.host = server.socket_dir().string();
    options.port = std::to_string(server.port());
    options.user = "nxd";
    options.no_password = true;
    return options;
}

subcommands::backup::BackupOpt incremental_backup_opt(const fs::path& backups_dir, const fs::path& data_dir,
                                                      const client::ConnectionOptions& connection,
                                                      const catalog::Identifier& parent) {
    subcommands::backup::BackupOpt opt;
    opt.database_dir = data_dir;
    opt.catalog_dir = backups_dir;
    opt.direct = true;
    opt.incremental = true;
    opt.from = parent.text();
    opt.fast_checkpoint = true;
    opt.jobs = 1;
    opt.connection_options = connection;
    return opt;
}

std::expected<catalog::Identifier, std::string> run_backup_in_process(subcommands::backup::BackupOpt opt) {
    // Readable texts in logs and errors; another test of this process may have
    // registered the catalogs already.
    static const bool registered = [] {
        (void)locale::setup_tolmen();
        // The outcome of the registration is ignored; the static makes it run once for the
        // process.
        return true;
    }();
    (void)registered;

    std::error_code ec;
    fs::create_directories(opt.catalog_dir, ec);
    // Canonical needs an existing directory, and it overwrites ec, so a failed creation shows up
    // here. The resolved path names the lock, so two spellings of one directory lead to the same
    // name.
    const fs::path dir = fs::canonical(opt.catalog_dir, ec);
    if (ec) {
        return std::unexpected("backups directory " + opt.catalog_dir.string() + ": " + ec.message());
    }
    // Held until the function returns, so it covers the first load, the backup and the second
    // load. An error and a lock held elsewhere give the same message.
    auto lock = app::catalog_lock::CatalogLock::try_acquire(app::catalog_lock::lock_name(dir));
    if (!lock || !lock->has_value()) {
        return std::unexpected("the backups directory " + dir.string() + " is locked by another process");
    }
    auto loaded = catalog::Catalog::load_or_create(dir, true, false);
    if (!loaded) {
        return std::unexpected(::errors::chain_text(loaded.error()));
    }
    // Must come before the backup, which takes the catalog by move.
    const auto before = identifiers(*loaded);

    auto made = std::move(opt).backup(app::CommonOptions{std::move(*loaded), progressbar::MaybeProgressBar::empty()});
    if (!made) {
        return std::unexpected(::errors::chain_text(made.error()));
    }

    auto after = catalog::Catalog::load_or_create(dir, false, true);
    if (!after) {
        return std::unexpected(::errors::chain_text(after.error()));
    }
    // With A and B before and A, B and C after, C is returned. Records that the run removed do not
    // matter, since only additions are looked for.
    for (const std::string& id : identifiers(*after)) {
        if (!before.contains(id)) {
            return catalog::Identifier(id);
        }
    }
    return std::unexpected(std::string("the backup succeeded but added no record to the catalog"));
}

std::expected<catalog::Identifier, std::string> make_incremental_backup(const fs::path& backups_dir,
                                                                        const fs::path& data_dir,
                                                                        const client::ConnectionOptions& connection,
                                                                        const catalog::Identifier& parent) {
    return run_backup_in_process(incremental_backup_opt(backups_dir, data_dir, connection, parent));
}

}  // namespace dorvane::testing
