/*
 * Walks the server's configuration from its two top files through their includes and collects the
 * lines that set something, the includes it could not follow and the text of the files read.
 * `Reader` gathers this while `read_file` and `follow` call each other: one goes through a file's
 * lines, the other resolves an include line and calls back for what it names. An include is
 * followed to its end before the next line is looked at, which keeps the settings in the order
 * that decides which one wins. A failed read, listing or existence check ends the whole reading
 * with an error.
 */
#include "files/config/server_configuration.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "errors/try.hpp"
#include "files/config/auto_conf_include.hpp"
#include "files/config/copy_settings.hpp"

namespace dorvane::files::config {

namespace {

namespace fs = std::filesystem;

// How deep the server follows includes before it refuses the configuration.
constexpr int k_deepest_include = 10;

Error reading_failed(const fs::path& shown, ::errors::IoError cause) {
    return Error(ErrorKind::ConfigReadError,
                 ::errors::Message::keyed("config_read_error", {{"path", ::errors::path_text(shown)}}),
                 ::errors::share(std::move(cause)));
}

// Whether a directory entry is one that `include_dir` reads.
bool read_from_directory(std::string_view name) {
    return name.size() > 5 && name.front() != '.' && name.ends_with(".conf");
}

// One `Reader` serves one configuration: results pile up in `read_` across calls of `read_file`,
// and `done` moves them out, after which the reader is spent.
class Reader {
public:
    Reader(SettingsFiles& files, const fs::path& data_dir) : files_(files) {
        std::error_code ec;
        // Absolute include names are compared with this path component by component, so it is made
        // absolute and normal first: "/srv/data/" and "/srv/./data" both become "/srv/data".
        data_dir_ = fs::absolute(data_dir, ec).lexically_normal();
        if (!data_dir_.has_filename() && data_dir_.has_parent_path()) {
            data_dir_ = data_dir_.parent_path();
        }
    }

    // Reads `file` where a line of it (or the server itself) names it; says whether it
    // was there to be read.
    std::expected<bool, Error> read_file(const fs::path& file, int depth) {
        // The two top files are read at depth 0, so includes at depths 1 to 10 are read and one at
        // depth 11 is not. The answer is true, as if it had been read, so `follow` does not note
        // it as unread. The limit also ends a file that includes itself.
        if (depth > k_deepest_include) {
            return true;
        }
        const auto text = TRY(read_settings_file(files_, file));
        if (!text) {
            return false;
        }
        // A file included twice adds its settings twice, once for each place it is read, while
        // `emplace` keeps the first text.
        read_.texts.emplace(file, *text);
        const auto lines = lines_of(*text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t number = i + 1;
            if (const auto directive = include_directive(lines[i])) {
                TRY(follow(file, number, *directive, depth));
            } else if (auto name = setting_name(lines[i])) {
                read_.settings.push_back(SettingLine{file, number, std::move(*name)});
            }
        }
        return true;
    }

    ServerConfiguration done() && { return std::move(read_); }

private:
    std::expected<void, Error> follow(const fs::path& file, std::size_t number, const IncludeDirective& directive,
                                      int depth) {
        const auto named = inside(file.parent_path(), directive.value);
        const auto unread = [&] { read_.unread.push_back(UnreadInclude{file, number, directive.value}); };
        if (!named) {
            unread();
            return {};
        }
        if (directive.kind != IncludeKind::Directory) {
            // A missing file stops the server from starting whatever it holds; there is
            // nothing to read in it.
            if (!TRY(read_file(*named, depth + 1)) && TRY(exists(*named))) {
                // `read_file` gives false for a missing file and for anything but a regular file
                // alike, so `exists` is asked afterwards, and only something that stands there is
                // noted.
                unread();
            }
            return {};
        }
        auto listed = files_.list(named->native());
        if (!listed) {
            return std::unexpected(reading_failed(files_.dir() / *named, std::move(listed).error()));
        }
        if (!*listed) {
            if (TRY(exists(*named))) {
                unread();
            }
            return {};
        }
        std::vector<std::string> names;
        std::copy_if((*listed)->begin(), (*listed)->end(), std::back_inserter(names), read_from_directory);
        // Names are compared as strings, so "10.conf" is read before "9.conf" and a setting in
        // both takes its value from "9.conf".
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const fs::path entry = *named / name;
            if (!TRY(read_file(entry, depth + 1))) {
                // The note keeps the number of the `include_dir` line but names the entry:
                // "conf.d/x.conf" for `include_dir 'conf.d'` when "x.conf" is a directory.
                read_.unread.push_back(UnreadInclude{file, number, (fs::path(directive.value) / name).string()});
            }
        }
        return {};
    }

    // The place `value` names, relative to the data directory, when it lies inside it
    // (the data directory itself is the empty path).
    std::optional<fs::path> inside(const fs::path& from, const std::string& value) const {
        // Worked out on names alone. With the data directory "/srv/data", "../b.conf" in
        // "conf/a.conf" gives "b.conf", "/srv/data/conf.d/" gives "conf.d", and "/etc/x.conf"
        // becomes "../../etc/x.conf", which lies outside.
        fs::path named = fs::path(value).lexically_normal();
        if (named.is_absolute()) {
            named = named.lexically_relative(data_dir_);
        } else {
            named = (from / named).lexically_normal();
        }
        // A normalised relative path that climbs out has its ".." at the front, so the first
        // component is enough to decide.
        if (named.empty() || *named.begin() == "..") {
            return std::nullopt;
        }
        if (named == ".") {
            return fs::path();
        }
        if (!named.has_filename()) {
            named = named.parent_path();
        }
        return named;
    }

    std::expected<bool, Error> exists(const fs::path& file) {
        auto there = files_.exists(file.native());
        if (!there) {
            return std::unexpected(reading_failed(files_.dir() / file, std::move(there).error()));
        }
        return *there;
    }

    SettingsFiles& files_;
    fs::path data_dir_;
    ServerConfiguration read_;
};

}  // namespace

// The views point into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b": empty
// lines inside are kept, so index plus one is the line number. An empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::expected<std::optional<std::string>, Error> read_settings_file(SettingsFiles& files, const fs::path& file) {
    auto read = files.read(file.native());
    if (!read) {
        return std::unexpected(reading_failed(files.dir() / file, std::move(read).error()));
    }
    return std::move(*read);
}

std::expected<void, Error> open_settings_files(SettingsFiles& files) {
    if (auto opened = files.open(); !opened) {
        return std::unexpected(
            Error(ErrorKind::ConfigLoadError,
                  ::errors::Message::keyed("config_load_error", {{"path", ::errors::path_text(files.dir())}}),
                  ::errors::share(std::move(opened).error())));
    }
    return {};
}

std::expected<ServerConfiguration, Error> read_server_configuration(SettingsFiles& files, const fs::path& data_dir) {
    TRY(open_settings_files(files));
    Reader reader(files, data_dir);
    // One reader takes both files, so the settings of the second follow those of the first in a
    // single list. Either file may be absent: the answer whether it was there is dropped, and only
    // an error stops the reading.
    TRY(reader.read_file(fs::path(MAIN_CONF_FILE), 0));
    TRY(reader.read_file(fs::path(SERVER_AUTO_CONF_FILE), 0));
    return std::move(reader).done();
}

}  // namespace dorvane::files::config
