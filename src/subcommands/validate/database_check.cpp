// The database check of `validate` ("database"): a stopped data directory compared
// page by page with a backup chain, its damaged pages repaired from the chain.
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/database_directory.hpp"
#include "directory/restore_directory.hpp"
#include "errors/try.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "logging/logging.hpp"
#include "nxdx/pure/control_file.hpp"
#include "prompt/prompt.hpp"
#include "subcommands/validate/chain_pages.hpp"
#include "subcommands/validate/database_repair.hpp"
#include "subcommands/validate/stopped_cluster.hpp"
#include "subcommands/validate/validate.hpp"
#include "subcommands/validate/validate_utils.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::validate {

namespace fs = std::filesystem;
using database_repair::CheckResult;
using ::errors::Message;
using ::errors::path_text;

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::validate";

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The chain of the backup, oldest first, when it can be used: the backup is `Done`,
// its chain starts with a `Done` full backup, and no increment is compressed.
std::expected<std::vector<const catalog::Backup*>, Error> usable_chain(const catalog::Catalog& catalog,
                                                                       const std::string& identifier) {
    TRY(done_backup(catalog, identifier));
    auto chain = catalog.backups_chain(catalog::Identifier(identifier));
    if (!chain || chain->empty() || !chain->front()->is_full() || !chain->front()->status().is_done()) {
        return std::unexpected(Error(ErrorKind::NoBackup,
                                     Message::text(fmt::format("Backup {} cannot be used for the database check: its "
                                                               "chain does not start with a finished full backup",
                                                               identifier))));
    }
    // A compressed full backup is read from its archive; a compressed increment is
    // no form this program writes, and is refused rather than passed over.
    for (std::size_t i = 1; i < chain->size(); ++i) {
        if ((*chain)[i]->is_archived()) {
            return std::unexpected(validate_utils_error(std::make_shared<::errors::TextError>(
                fmt::format("Backup {} is a compressed incremental backup, which the database check cannot read; "
                            "nothing was compared",
                            (*chain)[i]->identifier().text()))));
        }
    }
    return std::move(*chain);
}

std::expected<bool, Error> checksums_on(const fs::path& data_dir) {
    auto control = nxdx::pure::control_file::ControlFile::open_read_only(data_dir);
    if (!control) {
        return std::unexpected(
            common_error(common_errors::control_file_error(::errors::share(std::move(control).error()))));
    }
    return control->checksum_version() != 0;
}

// Pages listed one by one in the log, per kind of finding, before the rest are only
// counted: a relation that is encrypted whole would otherwise fill the log.
constexpr std::size_t k_listed_pages = 100;

void report_findings(const CheckResult& result, const fs::path& data_dir) {
    for (std::size_t i = 0; i < result.encrypted.size() && i < k_listed_pages; ++i) {
        const auto& page = result.encrypted[i];
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("possibly_encrypted_block", {{"block", std::to_string(page.index)},
                                                                          {"path", path_text(data_dir / page.relative)}}));
    }
    if (result.encrypted.size() > k_listed_pages) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("more_encrypted_pages",
                                             {{"count", std::to_string(result.encrypted.size() - k_listed_pages)}}));
    }
    for (const auto& zero : result.zero_pages) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("zero_page_backup_differs",
                                             {{"block", std::to_string(zero.block)},
                                              {"path", path_text(data_dir / zero.relative)},
                                              {"source", path_text(zero.source)}}));
    }
    for (const auto& damage : result.backup_damage) {
        logging::error(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("backup_page_damaged", {{"block", std::to_string(damage.block)},
                                                                      {"path", path_text(damage.path)}}));
    }
    for (const auto& page : result.unrepairable) {
        const std::string reason =
            tolmen::Tolmen::tolmen(database_repair::reason_key(page.reason),
                                   {{"page_lsn", page.page_lsn.to_string()}, {"copy_lsn", page.copy_lsn.to_string()}});
        logging::error(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("page_not_repairable", {{"block", std::to_string(page.block)},
                                                                      {"path", path_text(data_dir / page.relative)},
                                                                      {"reason", reason}}));
    }
}

// The identity check before a page is read: the data directory's control file must
// carry the system identifier of the chain's cluster.
std::expected<void, Error> check_cluster(const fs::path& data_dir, const catalog::Catalog& catalog,
                                         std::span<const catalog::Backup* const> chain) {
    namespace identity = incremental::cluster_of_backup;
    const auto control = nxdx::pure::control_file::ControlFile::open_read_only(data_dir);
    if (!control) {
        return std::unexpected(common_error(common_errors::control_file_error(::errors::share(control.error()))));
    }
    auto checked = identity::check_cluster_of_backup(control->system_identifier(), identity::chain_backups(catalog, chain));
    if (!checked) {
        if (checked.error().kind() == identity::ErrorKind::OtherCluster) {
            return std::unexpected(other_cluster(data_dir, checked.error()));
        }
        return std::unexpected(validate_utils_error(::errors::share(std::move(checked).error())));
    }
    return {};
}

}  // namespace

// Compares a stopped data directory page by page with the chain of the backup, lists
// what it found, and repairs the damaged pages it can once the answer is yes. Fails,
// after its summary, when any damaged page is left as it is (not repairable, the repair
// declined or not confirmable without a terminal, or the page changed meanwhile) or
// the backup holds damaged pages: success means nothing damaged remains.
std::expected<void, Error> ValidateOpt::database_validate(app::CommonOptions common) {
    const catalog::Catalog& catalog = common.catalog;
    const ValidateOpt& opt = *this;
    if (!opt.database_dir) {
        return std::unexpected(database_dir_missing());
    }
    const fs::path& data_dir = *opt.database_dir;
    TRY(stopped_cluster::check_stopped(data_dir));  // before anything is read

    const auto chain = TRY(usable_chain(catalog, opt.identifier));
    for (const catalog::Backup* member : chain) {
        TRY(open_backup_dir(catalog.backup_path(member->identifier())));
    }
    const auto members = chain_pages::chain_members(catalog, chain);
    // Another cluster's pages are never compared with the backup's, let alone replaced.
    TRY(check_cluster(data_dir, catalog, chain));
    TRY_MAP(directory::database_directory::DatabaseDir::new_(data_dir), directory_error);
    const bool checksums = TRY(checksums_on(data_dir));

    // The comparison: nothing is written.
    const auto data_files =
        TRY_MAP(validate_utils::relation_files(data_dir, validate_utils::Tree::DataDirectory), common_error);
    CheckResult result = TRY(database_repair::check_pages(data_files, members, checksums));
    report_findings(result, data_dir);

    // The repair, after the list is shown and the answer is yes.
    std::uint64_t repaired = 0;
    std::uint64_t changed = 0;
    if (result.repairs.empty()) {
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("no_files_to_restore"));
    } else {
        write_stderr(database_repair::repair_question(data_dir, result.repairs));
        // Without a terminal (a scheduled run) and without --yes the answer is no.
        const bool yes = prompt::confirm(
            tolmen::Tolmen::tolmen("repair_pages_confirm", {{"count", std::to_string(result.repairs.size())}}),
            opt.yes);
        if (!yes) {
            logging::warn(k_log_target, "{}",
                          tolmen::Tolmen::tolmen("repair_not_confirmed",
                                                 {{"count", std::to_string(result.repairs.size())}}));
        } else {
            TRY(stopped_cluster::check_stopped(data_dir));  // again, just before the first write
            repaired = TRY(database_repair::write_repairs(data_dir, result.repairs, changed));
        }
    }

    const std::uint64_t damaged = result.repairs.size() + result.unrepairable.size();
    const std::uint64_t left = damaged - repaired;
    logging::info(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("database_check_summary",
                                         {{"files", std::to_string(result.files)},
                                          {"pages", std::to_string(result.pages)},
                                          {"damaged", std::to_string(damaged)},
                                          {"repaired", std::to_string(repaired)},
                                          {"not_repairable", std::to_string(result.unrepairable.size() + changed)},
                                          {"left", std::to_string(left)},
                                          {"backup_damaged", std::to_string(result.backup_damage.size())}}));
    if (!result.encrypted.empty()) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("possibly_encrypted_summary",
                                             {{"count", std::to_string(result.encrypted.size())}}));
    }

    if (left > 0 || !result.backup_damage.empty()) {
        return std::unexpected(validate_utils_error(std::make_shared<::errors::TextError>(
            fmt::format("Damaged pages remain: {} of the {} damaged pages of the data directory were left as they "
                        "are ({} repaired from backup {}), {} pages of the backup are damaged",
                        left, damaged, repaired, opt.identifier, result.backup_damage.size()))));
    }
    return {};
}

}  // namespace dorvane::subcommands::validate
