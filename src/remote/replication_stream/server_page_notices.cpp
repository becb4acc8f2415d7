/*
 * Recognises the server's notices about damaged pages and turns them into entries of the shared
 * report. `take` tries the known forms one after another, reading the message front to back with a
 * fresh `Reader` for each, and reports only once every expected part has been read. Before a file
 * is reported, `file_name` turns the server's name for it into its place below the data directory,
 * using the locations that `tablespace` recorded, so a tablespace has to be registered before
 * notices about its files arrive. The mutex guards that list and is released before the report is
 * called.
 */
#include "remote/replication_stream/server_page_notices.hpp"

#include <charconv>
#include <optional>

namespace dorvane::remote::replication_stream {

namespace {

// Reads `text` from its start: what `prefix` names literally, a quoted file name
// ("..."), a number in `base`, each taking its part off the front.
struct Reader {
    std::string_view text;

    bool literal(std::string_view prefix) {
        if (!text.starts_with(prefix)) {
            return false;
        }
        text.remove_prefix(prefix.size());
        return true;
    }
    std::optional<std::string_view> quoted() {
        if (!literal("\"")) {
            return std::nullopt;
        }
        // The last quote ends the name, so a name that itself holds a quote stays whole. This
        // relies on the forms read here having no quote after the name.
        const std::size_t end = text.rfind("\"");
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = text.substr(0, end);
        text.remove_prefix(end + 1);
        return name;
    }
    std::optional<std::uint64_t> number(int base = 10) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        // Fails without a digit at the front and on a value beyond 64 bits, leaving `text` as it
        // was. In base 16, "5DB8" gives 23992.
        if (error != std::errc() || end == text.data()) {
            return std::nullopt;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return value;
    }
};

}  // namespace

void ServerPageNotices::tablespace(std::uint64_t oid, const std::filesystem::path& location) {
    const std::lock_guard lock(mutex_);
    tablespaces_.emplace_back(location.string(), "pg_tblspc/" + std::to_string(oid));
}

std::string ServerPageNotices::file_name(std::string_view server_name) const {
    if (server_name.starts_with("./")) {
        return std::string(server_name.substr(2));
    }
    const std::lock_guard lock(mutex_);
    for (const auto& [location, link] : tablespaces_) {
        // The slash test keeps a location from claiming a longer sibling: "/srv/ts" does not match
        // "/srv/ts2/x", while "/srv/ts/x" of tablespace 16384 becomes "pg_tblspc/16384/x".
        if (server_name.starts_with(location) && server_name.substr(location.size()).starts_with("/")) {
            return link + std::string(server_name.substr(location.size()));
        }
    }
    return std::string(server_name);
}

bool ServerPageNotices::take(std::string_view message) {
    // "checksum verification failed in file "./base/5/16384", block 0: calculated 5DB8 but expected 1234"
    if (Reader r{message}; r.literal("checksum verification failed in file ")) {
        const auto file = r.quoted();
        std::optional<std::uint64_t> block, calculated, expected;
        if (file && r.literal(", block ") && (block = r.number()) && r.literal(": calculated ") &&
            (calculated = r.number(16)) && r.literal(" but expected ") && (expected = r.number(16))) {
            report_->page(file_name(*file), *block, static_cast<std::uint32_t>(*calculated),
                          static_cast<std::uint32_t>(*expected));
            return true;
        }
        return false;
    }
    // "file "./base/5/16384" has a total of 7 checksum verification failures"
    if (Reader r{message}; r.literal("file ")) {
        const auto file = r.quoted();
        std::optional<std::uint64_t> count;
        // The singular ending is a prefix of the plural, so counts of one and of many both match.
        if (file && r.literal(" has a total of ") && (count = r.number()) &&
            r.literal(" checksum verification failure")) {
            report_->file_total(file_name(*file), *count);
            return true;
        }
        return false;
    }
    // "further checksum verification failures in file "..." will not be reported": the
    // file's total follows.
    if (Reader r{message}; r.literal("further checksum verification failures in file ")) {
        return true;
    }
    // "7 total checksum verification failures"
    Reader r{message};
    const auto count = r.number();
    if (count && r.literal(" total checksum verification failure")) {
        report_->at_least(*count);
        return true;
    }
    return false;
}

}  // namespace dorvane::remote::replication_stream
