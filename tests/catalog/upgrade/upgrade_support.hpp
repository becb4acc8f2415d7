// Shared pieces of the catalog-upgrade tests: fixture backups directories made real,
// a log sink that keeps the lines, and the English message texts.
//
// A fixture under fixtures/<version>/backups is copied into a temporary directory and
// made real there:
//   - "@ELSEWHERE@" in catalog.json becomes the path of a directory beside the copy,
//     which the old file records as its backups directory;
//   - a file "<name>.catversion" holding a number becomes the control file "<name>"
//     (one 8192-byte block with that catalog version);
//   - a directory "<name>.tar.lz4.d" becomes the archive "<name>.tar.lz4" of its
//     contents, made with tar --format=gnu and lz4.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "locale.hpp"
#include "logging/logging.hpp"
#include "nxdx/pure/control_file.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::testing::upgrade {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::write_file;

inline fs::path fixture_dir(std::string_view version) {
    return fs::path(DORVANE_SOURCE_DIR) / "tests/catalog/upgrade/fixtures" / version;
}

inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// A control file whose only meaningful field is the catalog version.
inline void write_control_file(const fs::path& path, std::uint32_t catalog_version) {
    std::string block(nxdx::pure::control_file::CONTROL_FILE_MIN_SIZE, '\0');
    std::memcpy(block.data() + nxdx::pure::control_file::CATALOG_VERSION_OFFSET, &catalog_version,
                sizeof catalog_version);
    write_file(path, block);
}

// Packs the contents of `source` (entries relative to it, no "./") into `archive`.
inline void make_archive(const fs::path& source, const fs::path& archive) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(source)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string command = fmt::format("tar --format=gnu -C '{}' -cf - {} | lz4 -q -z - '{}'", source.string(),
                                      fmt::join(names, " "), archive.string());
    const auto result = run_command({"bash", "-o", "pipefail", "-c", command});
    ASSERT_TRUE(result.ok()) << command << ": " << result.err;
}

inline void make_real(const fs::path& root) {
    std::vector<fs::path> controls;
    std::vector<fs::path> archives;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".catversion") {
            controls.push_back(entry.path());
        } else if (entry.is_directory() && entry.path().filename().string().ends_with(".tar.lz4.d")) {
            archives.push_back(entry.path());
        }
    }
    for (const auto& path : controls) {
        fs::path control = path;
        control.replace_extension();
        write_control_file(control, static_cast<std::uint32_t>(std::stoul(read_file(path))));
        fs::remove(path);
    }
    for (const auto& path : archives) {
        fs::path archive = path;
        archive.replace_extension();  // drops ".d"
        make_archive(path, archive);
        fs::remove_all(path);
    }
}

// A fixture copied into `tmp`: tmp/backups is the backups directory, tmp/elsewhere
// the directory the old file records instead.
struct Fixture {
    fs::path backups;
    fs::path elsewhere;
    fs::path catalog_file;
};

inline Fixture copy_fixture(std::string_view version, const fs::path& tmp) {
    Fixture fixture{tmp / "backups", tmp / "elsewhere", tmp / "backups" / "catalog.json"};
    fs::create_directories(tmp);
    fs::copy(fixture_dir(version) / "backups", fixture.backups, fs::copy_options::recursive);
    std::string text = read_file(fixture.catalog_file);
    replace_all(text, "@ELSEWHERE@", fixture.elsewhere.string());
    write_file(fixture.catalog_file, text);
    make_real(fixture.backups);
    return fixture;
}

// The expected current-format catalog of a fixture, for the backups directory `dir`.
inline std::string golden(std::string_view version, const fs::path& dir, const std::string& program_version) {
    std::string text = read_file(fixture_dir(version) / "expected.json");
    replace_all(text, "@BACKUPS_DIR@", dir.string());
    replace_all(text, "@DORVANE_VERSION@", program_version);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

struct CapturingSink : logging::Sink {
    std::vector<std::string> lines;
    void write(logging::Level level, std::string_view target, std::string_view message) override {
        lines.push_back(fmt::format("{} {} {}", logging::level_name(level), target, message));
    }
    [[nodiscard]] std::size_t count(std::string_view line) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

// English messages and a fresh log sink for every test.
class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LANG", "C", 1);
        tolmen::reset_for_tests();
        ASSERT_TRUE(dorvane::locale::setup_tolmen().has_value());
        logging::reset_for_tests();
        sink = std::make_shared<CapturingSink>();
        ASSERT_TRUE(logging::set_sink(sink, logging::Level::Info));
    }
    void TearDown() override { logging::reset_for_tests(); }

    TempDir tmp;
    std::shared_ptr<CapturingSink> sink;
};

}  // namespace dorvane::testing::upgrade
