// A temporary directory for a test, removed with everything in it when released, also
// when the test took the owner's permissions away from directories inside it.
#pragma once

#include <filesystem>
#include <string_view>

namespace dorvane::testing {

class TempDir {
public:
    // Makes /tmp/<prefix>XXXXXX (mode 0700). Throws std::runtime_error on failure.
    explicit TempDir(std::string_view prefix = "dorvane-test-");
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace dorvane::testing
