/*
 * Checks how known_hosts text is applied to one host: its name is put into the form the file uses,
 * the lines that name it are collected, their key types become a list of host key methods, and
 * revoked keys are remembered apart. Matching depends on the purpose: a wildcard is not enough to
 * make a host known, yet it is enough to revoke a key. Except for the missing-file test, the
 * inputs are texts built in memory, with two helpers that encode keys and hash host names.
 */
#include "subcommands/restore/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dorvane::subcommands::restore::remote_restore {
namespace {

std::string base64(const std::string& bytes) {
    // Every three bytes, or a started group of three, become four characters, and
    // EVP_EncodeBlock() adds a terminating NUL, hence the one extra. An 11-byte key gives 4 * 4 +
    // 1 = 17.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this cuts it off: 17 becomes 16 in the example
    // above.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A host name hashed as `ssh-keygen -H` writes it.
std::string hashed(const std::string& name, const std::string& salt) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    // Receives the real digest size, 20 bytes for SHA-1. Only that many are encoded; the rest of
    // the buffer is padding that would spoil the hash.
    unsigned int length = 0;
    // The salt is the HMAC key and the host name the message. Swapped, the result would match no
    // name.
    HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
         name.size(), digest.data(), &length);
    return "|1|" + base64(salt) + "|" + base64(std::string(reinterpret_cast<const char*>(digest.data()), length));
}

TEST(KnownHostsTest, HostNamesArePlainHashedOrBracketedWithThePort) {
    // Names are lowered in case, and port 22 leaves them bare; another port adds brackets and the
    // number. The hashed form covers this whole text, brackets included.
    EXPECT_EQ(known_host_name("DB1.Example.org", 22), "db1.example.org");
    EXPECT_EQ(known_host_name("db1", 2222), "[db1]:2222");

    const std::string salt = "0123456789abcdefghij";
    struct Case {
        std::string field;
        std::string name;
        bool matches;
    };
    // A negated entry beats a plain match in the same field, so "db1,!db1" refuses db1, while
    // "!db2" does not disturb it. An entry for bare "db1" says nothing about port 2222. The
    // cut-off hash is simply no match, not an error.
    const std::vector<Case> cases = {
        {"db1", "db1", true},
        {"DB1,db2", "db1", true},
        {"db2,db3", "db1", false},
        {"[db1]:2222", "[db1]:2222", true},
        {"db1", "[db1]:2222", false},
        {"db1,!db1", "db1", false},
        {"!db2,db1", "db1", true},
        {"*", "db1", false},  // wildcards grant nothing
        {hashed("db1", salt), "db1", true},
        {hashed("db1", salt), "db2", false},
        {hashed("[db1]:2222", salt), "[db1]:2222", true},
        {"|1|broken", "db1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + " / " + c.name);
        // The last argument turns wildcards on; here it is off, as for lines that make a host
        // known. The revocation test below passes true.
        EXPECT_EQ(host_field_matches(c.field, c.name, false), c.matches);
    }
}

TEST(KnownHostsTest, LinesOfTheHostAndTheMethodsTheirKeysAllow) {
    const std::string text =
        "# a comment\n"
        "db1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA\n"
        "db2 ssh-rsa AAAAB3NzaC1yc2E\n"
        "@cert-authority db1 ssh-rsa AAAAB3NzaC1yc2E\n"
        "db1,db3 ssh-rsa AAAAB3NzaC1yc2E\n"
        "\n"
        "db1 ecdsa-sha2-nistp256 AAAAE2VjZHNh\n";
    // The comment, the blank line, the line of db2 and the "@cert-authority" line are all passed
    // over. What remains keeps its wording and the order of the text.
    const KnownHost known = known_host_lines(text, "db1");
    EXPECT_EQ(known.lines, (std::vector<std::string>{"db1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA",
                                                     "db1,db3 ssh-rsa AAAAB3NzaC1yc2E",
                                                     "db1 ecdsa-sha2-nistp256 AAAAE2VjZHNh"}));
    // The order is not that of the lines: the RSA key stands second in the text, but its methods
    // come last. One "ssh-rsa" key yields three methods, because it can sign with SHA-512, SHA-256
    // or SHA-1.
    EXPECT_EQ(known.methods, "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    EXPECT_TRUE(known_host_lines(text, "db4").lines.empty());
    EXPECT_EQ(known_host_lines(text, "db4").methods, "");
}

TEST(KnownHostsTest, RevokedKeysAreFoundForTheHostByPatternToo) {
    // key_a is both listed and revoked for the host, key_b is revoked only through a pattern, and
    // key_c is revoked for db2 but not for this host. The file holds them in base64, while
    // is_revoked() takes the raw bytes. The last line has no key and must not upset the others.
    const std::string key_a = "key-a-bytes";
    const std::string key_b = "key-b-bytes";
    const std::string key_c = "key-c-bytes";
    const std::string text = "[db1]:2222 ssh-ed25519 " + base64(key_a) + "\n" +
                             "@revoked [db1]:2222 ssh-ed25519 " + base64(key_a) + "\n" +
                             "@revoked *.example.org,[db?]:* ssh-ed25519 " + base64(key_b) + "\n" +
                             "@revoked db2,!db1 ssh-ed25519 " + base64(key_c) + "\n" + "@revoked broken\n";
    const KnownHost known = known_host_lines(text, "[db1]:2222");
    // The key stays listed as known, and is revoked all the same.
    EXPECT_EQ(known.lines.size(), 1U);
    EXPECT_TRUE(known.is_revoked(key_a));
    EXPECT_TRUE(known.is_revoked(key_b));
    EXPECT_FALSE(known.is_revoked(key_c));
    // The revocation of key_a names "[db1]:2222" and reaches no other host.
    EXPECT_FALSE(known_host_lines(text, "db3").is_revoked(key_a));
    EXPECT_TRUE(known_host_lines(text, "x.example.org").is_revoked(key_b));
    EXPECT_TRUE(known_host_lines(text, "db2").is_revoked(key_c));

    EXPECT_TRUE(host_field_matches("*.example.org", "a.b.example.org", true));
    // The dot in the pattern is literal, so the bare domain does not match, while the star may
    // span several labels, as in "a.b". A question mark stands for exactly one character, which is
    // why "db10" fails.
    EXPECT_FALSE(host_field_matches("*.example.org", "example.org", true));
    EXPECT_TRUE(host_field_matches("db?", "db7", true));
    EXPECT_FALSE(host_field_matches("db?", "db10", true));
}

TEST(KnownHostsTest, AMissingFileIsRefusedNamingIt) {
    // A missing file is an error that carries its path, not an empty list of hosts.
    const auto read = read_known_hosts("/nonexistent/dorvane/known_hosts");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().key(), "known_hosts_unreadable");
    EXPECT_EQ(read.error().arg("path"), "/nonexistent/dorvane/known_hosts");
}

}  // namespace
}  // namespace dorvane::subcommands::restore::remote_restore
