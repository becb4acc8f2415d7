// Version types carried by backup records and the catalog file.
//
// `BaseVersion` is the server release a backup was taken from, `ClusterVersion` the
// catalog version number of the server's control file, `DorvaneVersion` the version
// of this program as recorded in "catalog.json". Parsing a release never fails in any
// other way than `UnknownVersionError`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/json_support.hpp"
#include "errors/error.hpp"

namespace dorvane::catalog::backward_compatibility::versions {

using ClusterVersion = std::uint32_t;

// Server releases, in this order; the texts are the JSON form and the names.
enum class BaseVersion { V1_1_0, V1_2_0, V1_3_0, V1_4_0, V1_5_0, V1_5_1, V1_5_2, Undefined };

// "Unknown version error.": a text that names no release.
class UnknownVersionError : public ::errors::Base {
public:
    [[nodiscard]] std::string text() const override { return "Unknown version error."; }
    [[nodiscard]] const ::errors::Base* cause() const override { return nullptr; }
};

[[nodiscard]] std::string_view base_version_name(BaseVersion version);
// "1.4.7" gives 1.4.0, "1.5.2" gives 1.5.2, and the bare text "12" gives 1.1.0.
[[nodiscard]] std::expected<BaseVersion, UnknownVersionError> parse_base_version(std::string_view text);

[[nodiscard]] json_support::Json base_version_to_json(BaseVersion version);
// Accepts one of the eight names exactly, as a string or as {"name": null}.
[[nodiscard]] BaseVersion read_base_version(const json_support::Json& json);

// A semantic version without build metadata.
struct DorvaneVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;  // empty when there is no pre-release part

    // The running program's version.
    [[nodiscard]] static DorvaneVersion current();
    // major.minor.patch with optional "-pre" and "+build" parts; the build part is dropped.
    [[nodiscard]] static std::optional<DorvaneVersion> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const DorvaneVersion&, const DorvaneVersion&) = default;
};

enum class ErrorKind { UnknownVersion, GetVersionFromArchiveError, ParseVersionError };
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error unknown_version(std::string version);
[[nodiscard]] Error get_version_from_archive_error(::errors::CausePtr archive_error);
[[nodiscard]] Error parse_version_error(::errors::IoError cause);

}  // namespace dorvane::catalog::backward_compatibility::versions
