/*
 * Translates between version texts and the version types, and builds the errors for versions that
 * cannot be determined. A server release can be read in two ways: `parse_base_version` accepts a
 * full version text and maps it to a known release, while `read_base_version` accepts just the
 * exact names in the table. The first relies on `DorvaneVersion::parse`, which also reads the
 * program version in the catalog file. Failures differ too: the parsers return an empty or error
 * result, the JSON reader throws.
 */
#include "catalog/backward_compatibility/versions/versions.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace dorvane::catalog::backward_compatibility::versions {

namespace {

using json_support::Json;
using json_support::ReadError;

// The position of a name is the numeric value of its `BaseVersion`, and casts go both ways between
// them, so the order must match the enum. A new release also needs a case in `parse_base_version`
// and a place in the message of `read_base_version`.
constexpr std::array<std::string_view, 8> k_names{"1.1.0", "1.2.0", "1.3.0", "1.4.0",
                                                  "1.5.0", "1.5.1", "1.5.2", "Undefined"};

// A numeric identifier of a semantic version: digits, no leading zero.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` stops at the first character that is no digit, so "4x" would yield 4 without
    // the check of `end`. A number too large for 64 bits is reported through `ec`.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; with `check_leading_zero`,
// numeric identifiers must not start with 0 (as pre-release identifiers must not).
bool valid_identifiers(std::string_view text, bool check_leading_zero) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches "a..b" and also a trailing dot: for "a." the next `start` equals the length,
        // where `substr` is still allowed and gives an empty part.
        if (part.empty()) {
            return false;
        }
        bool numeric = true;
        for (const char c : part) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!alnum && c != '-') {
                return false;
            }
            numeric = numeric && c >= '0' && c <= '9';
        }
        // "rc.01" is refused here, while "rc.0" passes, and so does "0a", which is not numeric.
        if (check_leading_zero && numeric && part.size() > 1 && part.front() == '0') {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

}  // namespace

std::string_view base_version_name(BaseVersion version) { return k_names.at(static_cast<std::size_t>(version)); }

std::expected<BaseVersion, UnknownVersionError> parse_base_version(std::string_view text) {
    const auto version = DorvaneVersion::parse(text);
    if (!version) {
        // "12" has no dots and so never parses as a semantic version; it has to be recognised in
        // this failure branch.
        if (text == "12") {
            return BaseVersion::V1_1_0;
        }
        return std::unexpected(UnknownVersionError{});
    }
    if (version->major == 1) {
        // For minor 1 to 4 the patch number is ignored; for minor 5 it decides, so "1.5.3" is
        // unknown. Pre-release and build parts play no role: "1.5.2-rc.1" gives `V1_5_2`.
        switch (version->minor) {
            case 1: return BaseVersion::V1_1_0;
            case 2: return BaseVersion::V1_2_0;
            case 3: return BaseVersion::V1_3_0;
            case 4: return BaseVersion::V1_4_0;
            case 5:
                switch (version->patch) {
                    case 0: return BaseVersion::V1_5_0;
                    case 1: return BaseVersion::V1_5_1;
                    case 2: return BaseVersion::V1_5_2;
                    default: break;
                }
                break;
            default: break;
        }
    }
    return std::unexpected(UnknownVersionError{});
}

Json base_version_to_json(BaseVersion version) { return Json(std::string(base_version_name(version))); }

BaseVersion read_base_version(const Json& json) {
    const std::string name = json_support::read_unit_variant(json, "BaseVersion");
    // Names are compared whole, so "1.4.7" throws here although `parse_base_version` accepts it.
    for (std::size_t i = 0; i < k_names.size(); ++i) {
        if (k_names[i] == name) {
            return static_cast<BaseVersion>(i);
        }
    }
    throw ReadError(fmt::format("unknown variant `{}`, expected one of `1.1.0`, `1.2.0`, `1.3.0`, `1.4.0`, "
                                "`1.5.0`, `1.5.1`, `1.5.2`, `Undefined`",
                                name));
}

// New catalogs are stamped with this value by `Catalog::with_directory` and `Catalog::new_stub`.
DorvaneVersion DorvaneVersion::current() { return DorvaneVersion{0, 1, 0, {}}; }

std::optional<DorvaneVersion> DorvaneVersion::parse(std::string_view text) {
    // The build part is cut off first because it may contain hyphens: in "1.4.0+a-b" the hyphen
    // must not start a pre-release part. Leading zeros are allowed in it.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(text.substr(plus + 1), false)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    std::string pre;
    // The first hyphen is the separator, as later ones belong to the pre-release text: "1.0.0-a-b"
    // gives "a-b".
    if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        const auto pre_text = text.substr(hyphen + 1);
        if (!valid_identifiers(pre_text, true)) {
            return std::nullopt;
        }
        pre = std::string(pre_text);
        text = text.substr(0, hyphen);
    }
    const auto first = text.find('.');
    // With no first dot `second` is `npos` as well, so one test covers both missing dots. For
    // "1.5.2" the dots are at 1 and 3, and the minor part is one character from position 2. A
    // third dot stays in the patch text and fails in `parse_number`.
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = parse_number(text.substr(0, first));
    const auto minor = parse_number(text.substr(first + 1, second - first - 1));
    const auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    return DorvaneVersion{*major, *minor, *patch, std::move(pre)};
}

// The result parses back to an equal version; a build part is not kept, so "1.4.0-rc.1+5" comes
// out as "1.4.0-rc.1".
std::string DorvaneVersion::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) {
        text += "-" + pre;
    }
    return text;
}

Error unknown_version(std::string version) {
    return Error(ErrorKind::UnknownVersion, ::errors::Message::keyed("unknown_version", {{"version", std::move(version)}}));
}

// The cause arrives as a shared pointer and is passed on as it is, whereas `parse_version_error`
// takes a plain `IoError` and wraps it itself.
Error get_version_from_archive_error(::errors::CausePtr archive_error) {
    return Error(ErrorKind::GetVersionFromArchiveError, ::errors::Message::keyed("get_version_from_archive_error"),
                 std::move(archive_error));
}

Error parse_version_error(::errors::IoError cause) {
    return Error(ErrorKind::ParseVersionError, ::errors::Message::keyed("parse_version_error"),
                 ::errors::share(std::move(cause)));
}

}  // namespace dorvane::catalog::backward_compatibility::versions
