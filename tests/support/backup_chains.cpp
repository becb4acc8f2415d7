/*
 * Builds five backup records in memory: F has the children I1 and J1, I2 follows I1, and G is a
 * full backup with no child. Start times lie an hour apart from a fixed moment, and the
 * identifiers are encoded from them, so each run gives the same ones.
 */
#include "support/backup_chains.hpp"

#include <chrono>
#include <map>

namespace dorvane::testing {

std::vector<std::pair<std::string, catalog::backup::Backup>> branching_chains() {
    using catalog::backup::Backup;
    using catalog::backup::CopyKind;
    using catalog::backup::Kind;
    const auto base = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1700000000));
    const std::vector<std::pair<std::string, std::string>> layout = {
        {"F", ""}, {"I1", "F"}, {"J1", "F"}, {"I2", "I1"}, {"G", ""}};
    std::map<std::string, catalog::backup::Identifier> ids;
    std::vector<std::pair<std::string, Backup>> out;
    int hour = 0;
    for (const auto& [name, parent] : layout) {
        const auto start = base + std::chrono::hours(hour++);
        Backup backup = Backup::start(catalog::backup::Base36Encoder::encode(start), start,
                                      parent.empty() ? Kind::full(CopyKind::Direct) : Kind::incremental(CopyKind::Direct),
                                      false, false);
        if (!parent.empty()) {
            // `at` throws for an unknown name, so a parent must stand before its children in
            // `layout`.
            backup.parent = ids.at(parent);
        }
        ids.emplace(name, backup.identifier());
        out.emplace_back(name, std::move(backup));
    }
    return out;
}

}  // namespace dorvane::testing
