// The page-by-page check of a stopped data directory against a backup chain, and the
// repair of its damaged pages in place.
//
// What counts as damage is decided by the data page alone: with data checksums on, a
// page whose own checksum does not verify (a stored 0 included) or whose header is
// invalid; with them off, a page whose header is invalid. An all-zero page (a relation
// extended but never written) is valid. A page outside the page layout (size-and-version
// not 8196) is possibly encrypted: it cannot be verified, is reported and counted, and
// is never repaired nor taken as a copy. A page that merely differs from the backup's
// copy is not damaged: hint bits and later changes make most pages differ.
//
// A damaged page is repaired only from the chain's newest copy of that block (what a
// restore of the chain would give), and only when that copy is itself sound and
// carries the same log position as the damaged page: the page was then not changed
// since the copy was taken, apart from hint bits, so writing the copy back loses no
// committed change. Every other damaged page is reported as not repairable from this
// backup and left as it is. A copy that is itself damaged is reported as damage in the
// backup; backups are never written.
//
// The repair writes each page at its place in the existing file with a positioned
// write and syncs the file; a data file is never created, truncated, replaced, or given
// another owner or mode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "nxdx/pure/page.hpp"
#include "subcommands/validate/chain_pages.hpp"
#include "subcommands/validate/validate.hpp"
#include "subcommands/validate/validate_utils.hpp"

namespace dorvane::subcommands::validate::database_repair {

// Why a damaged page is not repaired.
enum class Unrepairable {
    ShortPage,       // the file ends inside the page: no header to read
    NoCopy,          // no backup of the chain holds the block
    CopyDamaged,     // the newest copy is damaged itself
    CopyMayBeTorn,   // checksums off and the copy was taken while the cluster changed the page
    CopyEncrypted,   // the newest copy is possibly encrypted, so it cannot be verified
    NoLsn,           // log position 0: the page's changes are not tracked (an unlogged relation)
    LsnDiffers,      // the page was changed after the copy was taken (or before it, with a newer copy)
};

struct PageRepair {
    std::filesystem::path relative;  // the data file, relative to the data directory
    std::uint64_t index = 0;         // the page within the file
    std::uint32_t block = 0;         // the block number within the relation
    std::filesystem::path source;    // the backup file the good copy comes from
    chain_pages::PageBytes damaged{};
    chain_pages::PageBytes good{};
};

struct UnrepairablePage {
    std::filesystem::path relative;
    std::uint64_t index = 0;
    std::uint32_t block = 0;
    Unrepairable reason = Unrepairable::NoCopy;
    nxdx::pure::page::Lsn page_lsn;  // with `LsnDiffers`: the data page's
    nxdx::pure::page::Lsn copy_lsn;  // and the copy's
};

// A page of a backup that is damaged: the copy a restore of the chain would use.
struct BackupDamage {
    std::filesystem::path path;  // the backup's whole copy or increment file
    std::uint32_t block = 0;
};

// An all-zero data page whose backup copy is not all-zero: valid, left as it is.
struct ZeroPage {
    std::filesystem::path relative;
    std::uint32_t block = 0;
    std::filesystem::path source;
};

// A data page outside the page layout: possibly encrypted, not verified.
struct EncryptedPage {
    std::filesystem::path relative;
    std::uint64_t index = 0;  // the page within the file
};

struct CheckResult {
    std::uint64_t files = 0;
    std::uint64_t pages = 0;
    std::vector<PageRepair> repairs;
    std::vector<UnrepairablePage> unrepairable;
    std::vector<BackupDamage> backup_damage;
    std::vector<ZeroPage> zero_pages;
    std::vector<EncryptedPage> encrypted;

    void merge(CheckResult other);
    // Orders every list by file and block, so reports do not depend on the workers.
    void sort();
};

// Compares every page of `data_files` (the data directory's relation files) with the
// chain's newest copy of it, on the workers of the current arena; each file is paired
// with the backup files at exactly its relative path. A compressed full backup's
// archive is read once, front to back, before the other files. Nothing is written.
// The first failure (a backup file that cannot be read) stops the walk.
[[nodiscard]] std::expected<CheckResult, Error> check_pages(std::span<const validate_utils::RelationFile> data_files,
                                                            std::span<const chain_pages::ChainMember> chain,
                                                            bool checksums_on);

// The question shown before the repair: "You are going to restore", then one line per
// page ("page <block> of <source> into <data file>"), each but the last ending with a
// comma. Fixed English.
[[nodiscard]] std::string repair_question(const std::filesystem::path& data_dir,
                                          std::span<const PageRepair> repairs);

// Writes the good copies into the data files, file by file: each file is opened for
// reading and writing (never created or truncated), each page is read again and
// written only when it still holds the bytes that were judged damaged, then the file
// is synced. Returns the number of pages written; a page found changed is counted in
// `changed` and left alone.
[[nodiscard]] std::expected<std::uint64_t, Error> write_repairs(const std::filesystem::path& data_dir,
                                                                std::span<const PageRepair> repairs,
                                                                std::uint64_t& changed);

// The message key naming a reason ("page_unrepairable_lsn_differs").
[[nodiscard]] const char* reason_key(Unrepairable reason);

}  // namespace dorvane::subcommands::validate::database_repair
