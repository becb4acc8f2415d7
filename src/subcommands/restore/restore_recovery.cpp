#include "subcommands/restore/restore_recovery.hpp"

#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "directory/database_directory.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/config/auto_conf_include.hpp"
#include "files/config/copy_settings.hpp"
#include "files/config/source_files.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "subcommands/restore/remote_commands.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::restore::restore_wal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_program_name = "dorvane";

bool valid_utf8(std::string_view text) {
    return ::errors::path_text(fs::path(std::string(text))) == text;
}

}  // namespace

std::string shell_word(std::string_view text) {
    std::string doubled;
    for (const char c : text) {
        doubled += c;
        if (c == '%') {
            doubled += '%';
        }
    }
    return remote_restore::shell_quote(doubled);
}

std::string restore_command_text(std::string_view program, std::string_view wal_path) {
    const std::string program_word = program == k_program_name ? std::string(program) : shell_word(program);
    return program_word + " restore-wal -f " + shell_word(wal_path) + "/%f -p %p";
}

std::optional<std::string> running_executable() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !valid_utf8(exe.native())) {
        return std::nullopt;
    }
    return exe.native();
}

std::string restore_command_parameter(fs::path wal_directory, bool remote,
                                      const std::optional<std::string>& remote_program) {
    if (!remote) {
        std::error_code ec;
        if (auto absolute = fs::absolute(wal_directory, ec); !ec) {
            wal_directory = std::move(absolute);
        }
    }
    const std::string wal_path = ::errors::path_text(wal_directory / "wal");
    const std::string program = remote ? remote_program.value_or(std::string(k_program_name))
                                       : running_executable().value_or(std::string(k_program_name));
    return restore_command_text(program, wal_path);
}

}  // namespace dorvane::subcommands::restore::restore_wal

namespace dorvane::subcommands::restore {

namespace fs = std::filesystem;
using files::config::ConfigOptions;
using files::config::VConfig;

namespace {

// The shell command run when recovery ends: it leaves the settings file holding an
// empty line, so a later start of the server does not recover again.
std::string recovery_end_command() {
    return "echo > \"" + std::string(files::config::DORVANE_CONF_FILE) + "\"";
}

// The copy's own configuration, wherever the server reads it, must neither override
// the restore's settings nor leave them unread; a copy that is given none keeps none
// of its source's either.
std::expected<void, Error> settle_configuration(directory::restore_target::RestoreTarget& target,
                                                files::config::CopyCommand command) {
    const auto settled = TRY_MAP(files::config::settle_copy_configuration(*target.settings(), target.root(), command),
                                 config_error);
    files::config::report_copy_configuration(settled, target.root());
    return {};
}

}  // namespace

bool needs_recovery(const catalog::backup::Backup& backup) { return backup.remote() || backup.start_lsn_value().has_value(); }

bool default_target_applies(const ConfigOptions& from_options, const pitr_utils::PitrTarget& target) {
    const bool latest = target.target_lsn && pitr_utils::is_latest(*target.target_lsn);
    return from_options.options().empty() && !latest;
}

bool writes_recovery_settings(const ConfigOptions& from_options, const pitr_utils::PitrTarget& target,
                              const catalog::backup::Backup& backup) {
    return !default_target_applies(from_options, target) || needs_recovery(backup);
}

std::expected<bool, Error> taken_of_standby(const catalog::Catalog& catalog, const catalog::backup::Backup& backup) {
    const catalog::backup::Backup* const one[] = {&backup};
    const auto backups = incremental::cluster_of_backup::chain_backups(catalog, one);
    return TRY_MAP(incremental::cluster_of_backup::backup_from_standby(backups.front()),
                   [](incremental::cluster_of_backup::Error e) {
                       return Error(ErrorKind::FileError, ::errors::Message::text("FileError"),
                                    ::errors::share(std::move(e)));
                   });
}

void add_default_target(ConfigOptions& settings, const catalog::backup::Backup& backup, bool of_standby) {
    // Recovery ends as soon as the copy is consistent: nothing after the backup is
    // needed. The server stops there only on reading a record after that point, as
    // it did for a target at the stop position; a primary's backup ends with the
    // record that closes it, which others follow. A standby's backup is consistent at
    // the end of the last record the standby replayed, and when its primary is gone
    // none may follow: a target would never be reached (the server then refuses to
    // start), so such a copy recovers to the end of the WAL it finds on its timeline.
    if (!of_standby) {
        settings.append("recovery_target", "immediate");
    }
    if (const auto timeline = backup.stop_lsn_timeline()) {
        settings.append("recovery_target_timeline", std::to_string(*timeline));
    }
    settings.append("recovery_target_action", "promote");
    settings.append("recovery_end_command", recovery_end_command());
}

std::expected<void, Error> write_recovery_files(directory::restore_target::RestoreTarget& target,
                                                ConfigOptions settings) {
    const auto settings_files = target.settings();
    // A copy of a standby is no standby: its signal goes, the restore's own comes.
    TRY_MAP(files::config::forget_source_signals(*settings_files, files::config::CopyCommand::Restore), config_error);
    TRY(create_restore_file(*settings_files));
    TRY_MAP(VConfig::write_include(settings_files, false), config_error);
    auto config = TRY_MAP(VConfig::create(settings_files, files::config::DORVANE_CONF_FILE, false), config_error);
    TRY_MAP(config.write_options(std::move(settings)), config_error);
    TRY_MAP(config.save(), config_error);
    return settle_configuration(target, files::config::CopyCommand::Restore);
}

std::expected<void, Error> write_included_settings(directory::restore_target::RestoreTarget& target) {
    const auto settings_files = target.settings();
    // A copy that needs no recovery starts as a primary of its own: nothing of the
    // source's recovery, its signals or its standby settings, stays.
    TRY_MAP(files::config::forget_source_signals(*settings_files, files::config::CopyCommand::Restore), config_error);
    TRY_MAP(files::config::forget_source_auto_settings(*settings_files), config_error);
    TRY_MAP(files::config::reset_included_settings(settings_files), config_error);
    return settle_configuration(target, files::config::CopyCommand::RestoreWithoutSettings);
}

}  // namespace dorvane::subcommands::restore
