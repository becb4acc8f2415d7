/*
 * Builds the errors of the remote link and splits the connection text into user, password, host
 * and port. Each error builder ties an `ErrorKind` to a message key and fills in its values, so
 * callers do not repeat keys; those given an `IoError` also keep it as the cause.
 * `ConnectionText::parse` works on views of the text and copies the parts out, asking the user
 * database for a name only when the text has no user part.
 */
#include "subcommands/restore/remote_restore.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <utility>

namespace dorvane::subcommands::restore::remote_restore {

namespace fs = std::filesystem;
using ::errors::IoError;
using ::errors::Message;

namespace {

std::string path_text(const fs::path& path) { return ::errors::path_text(path); }

// The name of the local user, from the user database.
std::string local_user_name() {
    std::array<char, 4096> buffer{};
    struct ::passwd entry {};
    struct ::passwd* found = nullptr;
    // A user without an entry gives a zero return with `found` null, so both are tested. A record
    // too large for the buffer is a non-zero return and also ends as "unknown".
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return "unknown";
    }
    // The name points into `buffer`, so it is copied before the function returns.
    const std::string name = found->pw_name;
    // A name that `path_text` would alter is not used.
    return ::errors::path_text(fs::path(name)) == name ? name : "unknown";
}

}  // namespace

Error ssh2_text(std::string text) {
    return Error(ErrorKind::Ssh2Error, Message::keyed("ssh_error", {{"text", std::move(text)}}));
}

Error ssh2_keyed(std::string key, tolmen::Args args) {
    return Error(ErrorKind::Ssh2Error, Message::keyed(std::move(key), std::move(args)));
}

Error file_error_text(std::string reason) {
    return Error(ErrorKind::FileError, Message::keyed("file_read_or_write_error", {{"reason", std::move(reason)}}));
}

Error file_error_io(const IoError& e) {
    return Error(ErrorKind::FileError, Message::keyed("file_read_or_write_error", {{"reason", e.text()}}),
                 ::errors::share(e));
}

Error connection_error(const std::string& address, const IoError& e) {
    return Error(ErrorKind::ConnectionError,
                 Message::keyed("connection_error", {{"reason", address + ": " + e.text()}}), ::errors::share(e));
}

Error destination_path_must_contain_folder(const fs::path& path) {
    return Error(ErrorKind::DestinationPathMustContainFolder,
                 Message::keyed("destination_path_must_contain_folder", {{"path", path_text(path)}}));
}

Error missing_local_file(const fs::path& path) {
    return Error(ErrorKind::MissingLocalFile, Message::keyed("missing_local_file", {{"path", path_text(path)}}));
}

Error remote_path_not_dir(const fs::path& path) {
    return Error(ErrorKind::RemotePathNotDir, Message::keyed("remote_path_not_dir", {{"path", path_text(path)}}));
}

Error remote_path_not_file(const fs::path& path) {
    return Error(ErrorKind::RemotePathNotFile, Message::keyed("remote_path_not_file", {{"path", path_text(path)}}));
}

// Uses the same message key as the function of this name in the enclosing `restore` namespace, but
// with this module's `ErrorKind`.
Error remote_dorvane_error(const std::string& text) {
    return Error(ErrorKind::RemoteDorVaneError, Message::keyed("remote_dorvane_exec_error", {{"text", text}}));
}

// For example, "ann:p@ss:1@db:2200" splits at the last "@", then at the first ":" before it: user
// "ann", password "p@ss:1", address "db:2200", host "db", port 2200.
std::expected<ConnectionText, Error> ConnectionText::parse(std::string_view text) {
    ConnectionText parsed;
    std::string_view host_part = text;
    // A host holds no "@" and a password may: the last one ends the user part.
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view user_part = text.substr(0, at);
        host_part = text.substr(at + 1);
        // "ann:@db" gives an empty password, while "ann@db" gives none.
        if (const std::size_t colon = user_part.find(':'); colon != std::string_view::npos) {
            parsed.user = std::string(user_part.substr(0, colon));
            parsed.password = std::string(user_part.substr(colon + 1));
        } else {
            parsed.user = std::string(user_part);
        }
    } else {
        parsed.user = local_user_name();
    }
    std::string_view host = host_part;
    if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
        parsed.address = std::string(host_part);
        const std::string_view port = host_part.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end check refuses trailing text such as "22x", and an empty port fails to parse. The
        // range test makes the later cast lossless: 70000 fits `unsigned` but is refused here.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::unexpected(ssh2_keyed("ssh_bad_port", {{"address", std::string(host_part)}}));
        }
        parsed.port = static_cast<std::uint16_t>(value);
        host = host_part.substr(0, colon);
    } else {
        // `port` keeps its default of 22, which this text must match.
        parsed.address = std::string(host_part) + ":22";
    }
    // "[::1]:2222" has left "[::1]" here and becomes "::1", while `address` keeps the brackets.
    // The size test comes first because `front` and `back` need a non-empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    parsed.host = std::string(host);
    return parsed;
}

}  // namespace dorvane::subcommands::restore::remote_restore
