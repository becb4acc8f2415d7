// The server's own reports of damaged pages during a base backup, read into the
// program's report so that a streamed backup names its damaged pages as a direct one
// does.
//
// The server checks each page it sends when the cluster has data checksums, warns for
// each one that fails (at most a few per file, then how many the file holds and how
// many the backup holds), and, once the backup is complete (after its end position),
// fails the command with SQLSTATE XX001. Its warnings name a file of the data
// directory as "./base/<database>/<file>", and a tablespace's by its location; both are
// named here as they lie below the data directory ("pg_tblspc/<oid>/..."). A notice in
// another form (another language of the server's messages) is left to the log as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs_utils/page_verifier.hpp"

namespace dorvane::remote::replication_stream {

// SQLSTATE of the server's failure of a base backup that found damaged pages.
inline constexpr std::string_view k_data_corrupted = "XX001";

class ServerPageNotices {
public:
    explicit ServerPageNotices(std::shared_ptr<fs_utils::PageReport> report) : report_(std::move(report)) {}

    // A tablespace of the backup: the files the server names below `location` are
    // named below "pg_tblspc/<oid>".
    void tablespace(std::uint64_t oid, const std::filesystem::path& location);
    // Takes a notice of the server that is about damaged pages; false for any other.
    [[nodiscard]] bool take(std::string_view message);

    [[nodiscard]] fs_utils::PageReport& report() const { return *report_; }

private:
    [[nodiscard]] std::string file_name(std::string_view server_name) const;

    std::shared_ptr<fs_utils::PageReport> report_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> tablespaces_;  // location, "pg_tblspc/<oid>"
};

}  // namespace dorvane::remote::replication_stream
