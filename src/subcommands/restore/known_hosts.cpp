/*
 * Turns known_hosts text into the lines, host-key methods and revoked keys that apply to one host.
 * The caller builds the lookup name with known_host_name, reads the file with read_known_hosts and
 * hands both to known_host_lines, which tests each line's host field through host_field_matches.
 * That function picks a hashed, wildcard or plain comparison for each comma-separated pattern.
 * Revoked keys are kept as decoded bytes, so KnownHost::is_revoked compares them directly with a
 * raw key. Nothing is cached between calls.
 */
#include "subcommands/restore/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sys/sys.hpp"

namespace dorvane::subcommands::restore::remote_restore {

namespace fs = std::filesystem;
using ::errors::IoError;

namespace {

std::string lowercase(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative char values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Decodes padded base64 into raw bytes, or gives nothing for an empty text, a length that is not a
// multiple of 4, or a text the decoder refuses.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Every 4 characters decode to 3 bytes, so this is exactly the room EVP_DecodeBlock needs.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "QUI=" gives
    // n = 3 with one "=", which leaves the 2 bytes "AB". Looking at the last two characters is
    // possible because the text has at least 4.
    const auto padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// A hashed host entry, "|1|<salt>|<HMAC-SHA1 of the name>", for the name.
bool hashed_host_matches(std::string_view pattern, std::string_view name) {
    // Drops "|1|"; the caller must have checked that the pattern starts with it.
    pattern.remove_prefix(3);
    const std::size_t bar = pattern.find('|');
    if (bar == std::string_view::npos) {
        return false;
    }
    const auto salt = base64_decode(pattern.substr(0, bar));
    const auto hash = base64_decode(pattern.substr(bar + 1));
    if (!salt || !hash) {
        return false;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The salt is the HMAC key and the name is the message. The name has to be in the form
    // known_host_name gives, since a difference in case or port changes the whole digest.
    if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data(), &length) == nullptr) {
        return false;
    }
    // The lengths are compared first, so memcmp never reads past the end of a shorter decoded
    // hash.
    return length == hash->size() && std::memcmp(digest.data(), hash->data(), length) == 0;
}

// A host pattern with "*" (any run of characters) and "?" (one character).
bool wildcard_matches(std::string_view pattern, std::string_view name) {
    // Scans once and remembers only the latest "*". On a mismatch that star takes one more
    // character and matching restarts behind it. With "*.b" and "a.b.b", the first ".b" matches
    // too early, so the star grows to "a.b" and the last ".b" ends the match.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so whatever remains of the pattern may only be stars, which match
    // nothing.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace

bool host_field_matches(std::string_view field, const std::string& name, bool wildcards) {
    bool matched = false;
    std::size_t start = 0;
    // The bound is inclusive so that the part after a trailing comma, or an empty field, is still
    // examined as an empty pattern. The last round sets start to size + 1, which ends the loop.
    while (start <= field.size()) {
        std::size_t comma = field.find(',', start);
        if (comma == std::string_view::npos) {
            comma = field.size();
        }
        std::string_view pattern = field.substr(start, comma - start);
        const bool negated = pattern.starts_with('!');
        if (negated) {
            pattern.remove_prefix(1);
        }
        const std::string plain = lowercase(std::string(pattern));
        // A hashed pattern is passed on in its original case because base64 is case-sensitive; the
        // other two comparisons use the lowercased copy.
        const bool hit = pattern.starts_with("|1|") ? hashed_host_matches(pattern, name)
                         : wildcards                ? wildcard_matches(plain, name)
                                                    : plain == name;
        // Returns at once, even after an earlier hit, so the position of a negated pattern in the
        // list does not matter.
        if (hit && negated) {
            return false;
        }
        matched = matched || hit;
        start = comma + 1;
    }
    return matched;
}

std::string known_host_name(const std::string& host, std::uint16_t port) {
    const std::string name = lowercase(host);
    // For example, "Db1" becomes "db1" on port 22 and "[db1]:2222" on port 2222.
    return port == 22 ? name : fmt::format("[{}]:{}", name, port);
}

KnownHost known_host_lines(const std::string& text, const std::string& name) {
    KnownHost known;
    bool ed25519 = false;
    bool ecdsa256 = false;
    bool ecdsa384 = false;
    bool ecdsa521 = false;
    bool rsa = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hosts;
        std::string type;
        // Lines with fewer than two words, blank ones included, are skipped together with
        // comments.
        if (!(fields >> hosts >> type) || hosts.starts_with('#')) {
            continue;
        }
        if (hosts == "@revoked") {
            // "@revoked <hosts> <type> <key>": the key is refused for those hosts,
            // whatever other lines say; its host patterns may hold wildcards.
            std::string revoked_hosts = type;
            // The marker took the first word, so the word read as the type is really the host
            // list, and the real type and key are still in the stream.
            std::string key;
            if (fields >> type >> key && host_field_matches(revoked_hosts, name, true)) {
                if (auto blob = base64_decode(key)) {
                    known.revoked.push_back(std::move(*blob));
                }
            }
            continue;
        }
        if (hosts.starts_with('@')) {
            continue;  // other markers (@cert-authority) are not taken
        }
        if (!host_field_matches(hosts, name, false)) {
            continue;
        }
        known.lines.push_back(line);
        ed25519 = ed25519 || type == "ssh-ed25519";
        ecdsa256 = ecdsa256 || type == "ecdsa-sha2-nistp256";
        ecdsa384 = ecdsa384 || type == "ecdsa-sha2-nistp384";
        ecdsa521 = ecdsa521 || type == "ecdsa-sha2-nistp521";
        rsa = rsa || type == "ssh-rsa";
    }
    // The order is fixed here, whatever the order of the lines in the file.
    std::vector<std::string_view> methods;
    if (ed25519) methods.push_back("ssh-ed25519");
    if (ecdsa256) methods.push_back("ecdsa-sha2-nistp256");
    if (ecdsa384) methods.push_back("ecdsa-sha2-nistp384");
    if (ecdsa521) methods.push_back("ecdsa-sha2-nistp521");
    // One RSA key can sign with any of these three algorithms, so a single "ssh-rsa" line allows
    // them all, the SHA-2 ones ahead of SHA-1.
    if (rsa) {
        methods.push_back("rsa-sha2-512");
        methods.push_back("rsa-sha2-256");
        methods.push_back("ssh-rsa");
    }
    known.methods = fmt::format("{}", fmt::join(methods, ","));
    return known;
}

bool KnownHost::is_revoked(std::string_view key) const {
    // An exact byte comparison: the key must be the decoded blob, not its base64 text.
    return std::find(revoked.begin(), revoked.end(), key) != revoked.end();
}

std::expected<std::string, Error> read_known_hosts(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(ssh2_keyed("known_hosts_unreadable",
                                          {{"path", ::errors::path_text(path)}, {"reason", fd.error().text()}}));
    }
    std::string text;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is repeated and is not reported as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(ssh2_keyed(
                "known_hosts_unreadable", {{"path", ::errors::path_text(path)}, {"reason", IoError(errno).text()}}));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

fs::path user_known_hosts_file() {
    fs::path home;
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
        home = env;
    } else {
        std::array<char, 4096> buffer{};
        struct ::passwd entry {};
        struct ::passwd* found = nullptr;
        // getpwuid_r also returns 0 when the user has no entry, so the result pointer is tested as
        // well.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    return home / ".ssh" / "known_hosts";
}

}  // namespace dorvane::subcommands::restore::remote_restore
