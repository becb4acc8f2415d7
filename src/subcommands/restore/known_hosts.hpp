// The user's OpenSSH known_hosts file as the link reads it: the lines that name one
// host (plain or hashed names, "[host]:port" for another port than 22, negated
// patterns), and the host-key methods their key types allow. Keys are only ever read
// here; the link never adds one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "subcommands/restore/remote_restore.hpp"

namespace dorvane::subcommands::restore::remote_restore {

// The lines of known_hosts that name the host, the host-key methods their key types
// allow, best first (comma-separated, empty when no line names the host), and the
// keys that "@revoked" lines refuse for the host.
struct KnownHost {
    std::vector<std::string> lines;
    std::string methods;
    // Raw key blobs (as the server shows its key).
    std::vector<std::string> revoked;

    // Whether the raw host key is revoked for the host.
    [[nodiscard]] bool is_revoked(std::string_view key) const;
};

// The name of the host as known_hosts lists it: lower case, "[host]:port" for a port
// other than 22.
[[nodiscard]] std::string known_host_name(const std::string& host, std::uint16_t port);

// Whether the host field of a known_hosts line (comma-separated patterns, plain or
// hashed "|1|salt|hash", each perhaps negated by "!") names `name`; a negated match
// wins. Wildcards ("*", "?") count only with `wildcards`: a key is never accepted for
// a host by a pattern, but a revocation may name hosts by one.
[[nodiscard]] bool host_field_matches(std::string_view field, const std::string& name, bool wildcards);

// The lines of the file's text that name `name` (see `known_host_name`) and the keys
// its "@revoked" lines revoke for it; comments and other marker lines
// (@cert-authority) are not taken.
[[nodiscard]] KnownHost known_host_lines(const std::string& text, const std::string& name);

// The whole file; an unreadable (or missing) file is an `Ssh2Error` naming it.
[[nodiscard]] std::expected<std::string, Error> read_known_hosts(const std::filesystem::path& path);

// The user's known_hosts: ~/.ssh/known_hosts of $HOME, or of the user database's home.
[[nodiscard]] std::filesystem::path user_known_hosts_file();

}  // namespace dorvane::subcommands::restore::remote_restore
