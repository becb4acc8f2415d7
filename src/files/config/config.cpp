#include "files/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "errors/try.hpp"
#include "files/config/copy_settings.hpp"
#include "files/config/source_files.hpp"
#include "fs_utils/target_tree.hpp"
#include "sys/at.hpp"
#include "logging/logging.hpp"
#include "subcommands/restore/pitr_utils.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::files::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "dorvane::files::config";

// Settings the server takes from a replica's connection text that the program does
// not let the primary's own defaults decide.
constexpr std::string_view CONNINFO_TAIL =
    " sslmode=disable sslcompression=0 gssencmode=disable krbsrvname=postgres target_session_attrs=any";

using ::errors::IoError;
using ::errors::Message;

Error config_error(ErrorKind kind, const char* key, const fs::path& path, IoError cause) {
    return Error(kind, Message::keyed(key, {{"path", ::errors::path_text(path)}}), ::errors::share(std::move(cause)));
}

auto wrap(ErrorKind kind, const char* key, const fs::path& path) {
    return [=](IoError cause) { return config_error(kind, key, path, std::move(cause)); };
}

auto load_error(const fs::path& path) { return wrap(ErrorKind::ConfigLoadError, "config_load_error", path); }
auto read_error(const fs::path& path) { return wrap(ErrorKind::ConfigReadError, "config_read_error", path); }
auto write_error(const fs::path& path) { return wrap(ErrorKind::ConfigWriteError, "config_write_error", path); }
auto create_error(const fs::path& path) {
    return wrap(ErrorKind::PgConfigCreateError, "pg_config_create_error", path);
}

Error value_error(const fs::path& path, const std::string& name) {
    return Error(ErrorKind::ConfigValueError,
                 Message::keyed("config_value_error", {{"path", ::errors::path_text(path)}, {"name", name}}));
}

void log_creating(const fs::path& path, bool quiet) {
    if (!quiet && logging::enabled(logging::Level::Info)) {
        logging::info(LOG_TARGET, "{}",
                      tolmen::Tolmen::tolmen("create_file_msg", {{"path", ::errors::path_text(path)}}));
    }
}

// Settings files through a tree: the target's own, or one opened on a directory named
// by its path at each `open`.
class TreeFiles final : public SettingsFiles {
public:
    TreeFiles(fs::path dir, std::shared_ptr<fs_utils::TargetTree> tree, std::optional<mode_t> widest = std::nullopt)
        : dir_(std::move(dir)), tree_(std::move(tree)), widest_(widest) {}

    const fs::path& dir() const override { return dir_; }

    sys::Result<void> open() override {
        if (by_path_) {
            tree_ = TRY(fs_utils::TargetTree::open(dir_.empty() ? fs::path(".") : dir_));
        }
        return {};
    }

    sys::Result<std::optional<std::string>> read(std::string_view name) override {
        // The tree would make a missing directory on the way, or put one in the place of
        // a link: a file below a directory that is not there as one is not there.
        if (const fs::path parent = fs::path(name).parent_path(); !parent.empty() && !TRY(existing_directory(parent))) {
            return std::nullopt;
        }
        return tree_->read_file(name);
    }

    sys::Result<bool> exists(std::string_view name) override {
        const int root = TRY(tree_->directory({})).get();
        // Only looked at: a link on the way is followed as the server would follow it.
        auto status = sys::lstatat(root, name, dir_ / name);
        if (!status) {
            if (status.error().code() == ENOTDIR) {
                return false;
            }
            return std::unexpected(std::move(status).error());
        }
        return status->has_value();
    }

    sys::Result<std::optional<std::vector<std::string>>> list(std::string_view name) override {
        const auto dir = TRY(existing_directory(name));
        if (!dir) {
            return std::nullopt;
        }
        std::vector<std::string> files;
        for (std::string& entry : TRY(sys::entry_names(dir->get(), dir_ / name))) {
            const auto status = TRY(sys::lstatat(dir->get(), entry, dir_ / name / entry));
            if (status && !S_ISDIR(status->st_mode)) {
                files.push_back(std::move(entry));
            }
        }
        return files;
    }

    sys::Result<void> replace(std::string_view name, std::string_view content, mode_t mode, bool keep_mode) override {
        return tree_->write_file(name, std::as_bytes(std::span(content.data(), content.size())), mode, keep_mode,
                                 widest_);
    }

    sys::Result<void> remove(std::string_view name) override { return tree_->remove_file(name); }

    static std::shared_ptr<TreeFiles> by_path(fs::path dir) {
        auto files = std::make_shared<TreeFiles>(std::move(dir), nullptr);
        files->by_path_ = true;
        return files;
    }

private:
    // The directory `relative` of the root (the root itself when empty), reached
    // through directories alone; none when anything else stands on the way.
    sys::Result<std::optional<sys::Fd>> existing_directory(const fs::path& relative) {
        const auto root = TRY(tree_->directory({}));
        if (relative.empty()) {
            return TRY(sys::duplicate(root.get(), dir_));
        }
        auto fd = sys::open_beneath(root.get(), relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC, dir_ / relative);
        if (!fd) {
            const int code = fd.error().code();
            if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == EXDEV) {
                return std::nullopt;
            }
            return std::unexpected(std::move(fd).error());
        }
        return std::move(*fd);
    }

    fs::path dir_;
    std::shared_ptr<fs_utils::TargetTree> tree_;
    std::optional<mode_t> widest_;  // the widest mode of a file written, whatever the mask
    bool by_path_ = false;
};

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length, bits of the lead byte and the smallest code point that
        // needs that length (anything below is an overlong form).
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((lead & 0xE0) == 0xC0) {
            len = 2;
            cp = lead & 0x1F;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            cp = lead & 0x0F;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            cp = lead & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// A value of the connection-string syntax: bare when it can be, else single-quoted
// with quotes and backslashes escaped by a backslash.
void append_conninfo_value(std::string& out, std::string_view value, bool always_quote = false) {
    const bool bare = !always_quote && !value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
    if (bare) {
        out += value;
        return;
    }
    out += '\'';
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '\'';
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

ConfigOptions::ConfigOptions(std::string name, std::string value) { append(std::move(name), std::move(value)); }

ConfigOptions ConfigOptions::from_pitr(const subcommands::restore::pitr_utils::PitrTarget& target,
                                       const subcommands::restore::pitr_utils::PitrSettings& settings) {
    ConfigOptions options;
    if (auto companions = settings.setting_options(target)) {
        for (auto& [name, value] : *companions) {
            options.append(name, std::move(value));
        }
    }
    if (auto parameter = target.recovery_parameter()) {
        options.append(std::move(parameter->first), std::move(parameter->second));
    }
    return options;
}

void ConfigOptions::append(std::string name, std::string value) { options_.insert_or_assign(std::move(name), std::move(value)); }

std::string escape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            out += c;
        }
        out += c;
    }
    return out;
}

std::string password_file_entry(const std::optional<std::string>& user, std::string_view password) {
    const auto escaped = [](std::string_view field) {
        std::string out;
        for (const char c : field) {
            if (c == ':' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out;
    };
    return "*:*:*:" + (user ? escaped(*user) : std::string("*")) + ":" + escaped(password) + "\n";
}

std::expected<fs::path, Error> write_password_file(const fs::path& dir, const std::optional<std::string>& user,
                                                   std::string_view password) {
    return write_password_file(*directory_files(dir), user, password);
}

std::expected<fs::path, Error> write_password_file(SettingsFiles& files, const std::optional<std::string>& user,
                                                   std::string_view password) {
    // The connection text names the file by this path, which the server reads from
    // wherever it runs.
    std::error_code ec;
    const fs::path path = fs::absolute(files.dir(), ec) / REPLICA_PASSWORD_FILE;
    if (ec) {
        return std::unexpected(write_error(path)(IoError(ec.value(), path)));
    }
    const auto one_line = [](std::string_view field) {
        return field.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
    };
    if (!one_line(password) || (user && !one_line(*user))) {
        return std::unexpected(value_error(path, "password"));
    }
    // Made with its final mode: no moment in which another user may open it, and
    // whatever stood at the name (a link to write through) replaced.
    TRY_MAP(files.open(), write_error(path));
    TRY_MAP(files.replace(REPLICA_PASSWORD_FILE, password_file_entry(user, password), 0600, false), write_error(path));
    return path;
}

std::optional<fs::path> password_file_path(const std::optional<std::string>& pgpassfile,
                                           const std::optional<std::string>& home) {
    if (pgpassfile) {
        return fs::path(*pgpassfile);
    }
    if (home) {
        return fs::path(*home) / ".pgpass";
    }
    return std::nullopt;
}

std::string primary_conninfo(const PrimaryConnection& connection, const std::optional<fs::path>& password_file) {
    std::string text;
    if (connection.user) {
        text += "user=";
        append_conninfo_value(text, *connection.user);
    }
    if (password_file) {
        text += " passfile=";
        append_conninfo_value(text, password_file->native(), true);
    }
    if (connection.host) {
        text += " host=";
        append_conninfo_value(text, *connection.host);
    }
    if (connection.port) {
        text += " port=";
        append_conninfo_value(text, *connection.port);
    }
    if (connection.dbname) {
        text += " dbname=";
        append_conninfo_value(text, *connection.dbname);
    }
    text += CONNINFO_TAIL;
    return text;
}

ConfigOptions primary_conninfo_options(const PrimaryConnection& connection) {
    const auto password_file = password_file_path(environment("PGPASSFILE"), environment("HOME"));
    return ConfigOptions("primary_conninfo", primary_conninfo(connection, password_file));
}

std::shared_ptr<SettingsFiles> directory_files(const fs::path& dir) { return TreeFiles::by_path(dir); }

std::shared_ptr<SettingsFiles> tree_files(std::shared_ptr<fs_utils::TargetTree> tree, std::optional<mode_t> widest) {
    fs::path dir = tree->root();
    return std::make_shared<TreeFiles>(std::move(dir), std::move(tree), widest);
}

VConfig::VConfig(std::shared_ptr<SettingsFiles> files, std::string_view name, std::string content)
    : files_(std::move(files)), name_(name), path_(files_->dir() / name), content_(std::move(content)) {}

std::expected<VConfig, Error> VConfig::load_or_create(const fs::path& dir, std::string_view file_name, bool quiet) {
    return load_or_create(directory_files(dir), file_name, quiet);
}

std::expected<VConfig, Error> VConfig::load_or_create(std::shared_ptr<SettingsFiles> files, std::string_view file_name,
                                                      bool quiet) {
    const fs::path path = files->dir() / file_name;
    // None when the file is missing, or when what stands there is no file of the
    // directory's own (a link, a hard link, a FIFO), which is then replaced.
    TRY_MAP(files->open(), load_error(path));
    auto read = TRY_MAP(files->read(file_name), read_error(path));
    if (!read) {
        log_creating(path, quiet);
        TRY_MAP(files->replace(file_name, {}, 0666, false), load_error(path));
        return VConfig(std::move(files), file_name, {});
    }
    std::string text = std::move(*read);
    if (!valid_utf8(text)) {
        return std::unexpected(read_error(path)(IoError::other("stream did not contain valid UTF-8", path)));
    }
    return VConfig(std::move(files), file_name, std::move(text));
}

std::expected<VConfig, Error> VConfig::create(const fs::path& dir, std::string_view file_name, bool quiet) {
    return create(directory_files(dir), file_name, quiet);
}

std::expected<VConfig, Error> VConfig::create(std::shared_ptr<SettingsFiles> files, std::string_view file_name,
                                              bool quiet) {
    const fs::path path = files->dir() / file_name;
    TRY_MAP(files->open(), create_error(path));
    if (!TRY_MAP(files->exists(file_name), create_error(path))) {
        log_creating(path, quiet);
    }
    // Whatever stands at the name goes, a link included, so that nothing outside the
    // data directory is truncated through it.
    TRY_MAP(files->replace(file_name, {}, 0666, false), create_error(path));
    return VConfig(std::move(files), file_name, {});
}

std::expected<void, Error> VConfig::write_include(const fs::path& dir, bool quiet) {
    return write_include(directory_files(dir), quiet);
}

std::expected<void, Error> VConfig::write_include(std::shared_ptr<SettingsFiles> files, bool quiet) {
    const fs::path path = files->dir() / AUTO_CONF_FILE;
    TRY_MAP(files->open(), create_error(path));
    if (!TRY_MAP(files->read(AUTO_CONF_FILE), read_error(path))) {
        log_creating(path, quiet);
        // Made for its owner alone, as the server makes its own automatic file.
        TRY_MAP(files->replace(AUTO_CONF_FILE, {}, 0600, false), create_error(path));
        quiet = true;
    }
    const fs::path data_dir = files->dir();
    VConfig config = TRY(load_or_create(std::move(files), AUTO_CONF_FILE, quiet));
    // One include line however many restores the cluster went through: each copy of a
    // restored cluster brings the line of the restore before.
    // What the program wrote there for the source (a standby's primary, an old
    // restore's settings) is not the copy's.
    config.content_ = with_one_settings_include(without_recovery_settings(config.content_), data_dir);
    return config.save();
}

std::expected<void, Error> ConfigOptions::check(const fs::path& path) const {
    for (const auto& [name, value] : options_) {
        if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
            return std::unexpected(value_error(path, name));
        }
    }
    return {};
}

std::expected<void, Error> VConfig::write_options(ConfigOptions options) {
    const auto& settings = options.options();
    if (settings.empty()) {
        return {};
    }
    TRY(options.check(path_));
    // A last line without its line feed would otherwise swallow the first setting.
    if (!content_.empty() && content_.back() != '\n') {
        content_ += '\n';
    }
    for (const auto& [name, value] : settings) {
        content_ += name;
        content_ += " = '";
        content_ += escape_value(value);
        content_ += "'\n";
    }
    return {};
}

std::expected<void, Error> VConfig::write_primary_connection_info(const PrimaryConnection& connection,
                                                                   const std::optional<std::string>& password) {
    if (!password) {
        return write_options(primary_conninfo_options(connection));
    }
    const fs::path password_file = TRY(write_password_file(*files_, connection.user, *password));
    return write_options(ConfigOptions("primary_conninfo", primary_conninfo(connection, password_file)));
}

std::expected<void, Error> VConfig::save() const {
    TRY_MAP(files_->open(), load_error(path_));
    // A new file renamed over the name: a link or a hard link found there is replaced,
    // never written through.
    TRY_MAP(files_->replace(name_, content_, 0666, true), write_error(path_));
    return {};
}

std::expected<void, Error> write_replica_config(const fs::path& dir, const PrimaryConnection& connection,
                                                const std::optional<std::string>& password,
                                                const std::optional<std::string>& slot_name) {
    return write_replica_config(directory_files(dir), connection, password, slot_name);
}

std::expected<void, Error> write_replica_config(std::shared_ptr<SettingsFiles> files,
                                                const PrimaryConnection& connection,
                                                const std::optional<std::string>& password,
                                                const std::optional<std::string>& slot_name) {
    // The source's own standby settings (its primary, its slot) go: a slot of the
    // source's that the new standby does not name would otherwise stay in force.
    TRY(forget_source_auto_settings(*files));
    VConfig config = TRY(VConfig::load_or_create(std::move(files), AUTO_CONF_FILE, false));
    TRY(config.write_primary_connection_info(connection, password));
    if (slot_name) {
        TRY(config.write_options(ConfigOptions("primary_slot_name", *slot_name)));
    }
    return config.save();
}

}  // namespace dorvane::files::config
