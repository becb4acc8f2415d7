#include "subcommands/restore/restore_recovery.hpp"

#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "directory/database_directory.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/config/auto_conf_include.hpp"
#include "files/config/copy_settings.hpp"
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

void add_default_target(ConfigOptions& settings, const catalog::backup::Backup& backup) {
    if (const auto stop = backup.stop_lsn_value()) {
        settings.append("recovery_target_lsn", stop->to_string());
        settings.append("recovery_target_inclusive", "false");
        if (const auto timeline = backup.stop_lsn_timeline()) {
            settings.append("recovery_target_timeline", std::to_string(*timeline));
        }
    }
    settings.append("recovery_target_action", "promote");
    settings.append("recovery_end_command", recovery_end_command());
}

std::expected<void, Error> write_recovery_files(const fs::path& target, ConfigOptions settings) {
    auto data_dir = TRY_MAP(directory::database_directory::DatabaseDir::new_(target), dir_error);
    TRY(create_restore_file(data_dir));
    TRY_MAP(VConfig::write_include(data_dir.as_path(), false), config_error);
    auto config = TRY_MAP(VConfig::create(data_dir.as_path(), files::config::DORVANE_CONF_FILE, false), config_error);
    TRY_MAP(config.write_options(std::move(settings)), config_error);
    TRY_MAP(config.save(), config_error);
    // The copy's own configuration must neither override these settings nor leave
    // them unread.
    const auto settled = TRY_MAP(files::config::settle_copy_configuration(data_dir.as_path(), data_dir.as_path(),
                                                                          files::config::CopyCommand::Restore),
                                 config_error);
    files::config::report_copy_configuration(settled, data_dir.as_path());
    return {};
}

namespace {

namespace archive_functions = files::archive_file::archive_functions;

// A private local directory in which the files for the remote host are made.
std::expected<archive_functions::TemporaryHelper, Error> local_staging() {
    return TRY_MAP(archive_functions::TemporaryHelper::new_(true),
                   [](archive_functions::Error e) { return compression_error(::errors::share(std::move(e))); });
}

Error as_remote(remote_restore::Error e) { return remote_error(::errors::share(std::move(e))); }

}  // namespace

std::expected<void, Error> write_included_settings(const fs::path& target) {
    TRY_MAP(files::config::reset_included_settings(target), config_error);
    return {};
}

std::expected<void, Error> write_remote_included_settings(remote_restore::RemoteConnection& link,
                                                          const fs::path& target) {
    const auto temporary = TRY(local_staging());
    const fs::path auto_conf = temporary.path() / files::config::AUTO_CONF_FILE;
    if (!TRY_MAP(link.recv(target / files::config::AUTO_CONF_FILE, auto_conf), as_remote) ||
        !files::config::includes_settings_file(auto_conf, target)) {
        return {};
    }
    const auto config = TRY_MAP(VConfig::create(temporary.path(), files::config::DORVANE_CONF_FILE, false), config_error);
    TRY_MAP(link.send(config.path(), target / files::config::DORVANE_CONF_FILE, 0644, false), as_remote);
    return {};
}

std::expected<void, Error> write_remote_recovery_files(remote_restore::RemoteConnection& link, const fs::path& target,
                                                       ConfigOptions settings) {
    const auto temporary = TRY(local_staging());
    const auto local = directory::database_directory::DatabaseDir::new_stub(temporary.path());
    TRY(create_restore_file(local));

    const fs::path auto_conf = target / files::config::AUTO_CONF_FILE;
    // Only a regular file is taken over: a link (or a FIFO) at the name is replaced by
    // the file sent, its target never read.
    TRY_MAP(link.recv(auto_conf, local.join(files::config::AUTO_CONF_FILE)), as_remote);
    TRY_MAP(VConfig::write_include(local.as_path(), false), config_error);
    TRY_MAP(link.send(local.join("recovery.signal"), target / "recovery.signal", 0600, false), as_remote);
    TRY_MAP(link.send(local.join(files::config::AUTO_CONF_FILE), auto_conf, 0600, false), as_remote);

    auto config = TRY_MAP(VConfig::create(local.as_path(), files::config::DORVANE_CONF_FILE, false), config_error);
    TRY_MAP(config.write_options(std::move(settings)), config_error);
    TRY_MAP(config.save(), config_error);
    TRY_MAP(link.send(local.join(files::config::DORVANE_CONF_FILE), target / files::config::DORVANE_CONF_FILE, 0644,
                      false),
            as_remote);

    // The copy's own configuration must neither override these settings nor leave
    // them unread: its files are fetched, settled here, and each one changed sent back.
    const fs::path server_auto_conf = target / files::config::SERVER_AUTO_CONF_FILE;
    const fs::path conf = target / files::config::MAIN_CONF_FILE;
    TRY_MAP(link.recv(server_auto_conf, local.join(files::config::SERVER_AUTO_CONF_FILE)), as_remote);
    TRY_MAP(link.recv(conf, local.join(files::config::MAIN_CONF_FILE)), as_remote);
    const auto settled = TRY_MAP(
        files::config::settle_copy_configuration(local.as_path(), target, files::config::CopyCommand::Restore),
        config_error);
    if (!settled.commented_out.empty()) {
        TRY_MAP(link.send(local.join(files::config::SERVER_AUTO_CONF_FILE), server_auto_conf, 0600, false), as_remote);
    }
    if (settled.auto_conf == files::config::AutoConfRead::Added) {
        TRY_MAP(link.send(local.join(files::config::MAIN_CONF_FILE), conf, 0600, false), as_remote);
    }
    files::config::report_copy_configuration(settled, target);
    return {};
}

}  // namespace dorvane::subcommands::restore
