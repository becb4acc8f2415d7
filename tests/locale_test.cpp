/*
 * Checks the message catalogs built into the program by reading their text with a small line
 * reader, apart from the tolmen library that serves them at run time. The first test compares the
 * English catalogs with the Russian ones, the second holds the program's own catalog to the key
 * lists kept here, and the third looks a message up through the library under several languages.
 * The library's registered resources and the environment are shared by the whole process, so the
 * fixture clears both before a test and restores the environment afterwards.
 */
#include "locale.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The keys of the program's catalogs, section by section, in the order of the English one.
const std::vector<std::string> k_program_keys = {
    // main
    "unable_show_backups_list", "backup_error", "restore_error", "restore_wal_error", "increment_apply_error",
    "remove_error", "validate_error", "unable_get_wal_name", "replica_error",
    // backup
    "make_dir_error", "start_backup", "stop_backup", "load_catalog", "canonicalize_path_error",
    "create_catalog_path", "lock_catalog", "catalog_error", "no_previous_backup", "wrong_database_state",
    "no_client_but_db_is_active", "client_connection", "write_to_backup", "stream_unpacking_failed",
    "file_size_from_header", "from_stream", "using_cdc", "using_binary_comparison", "please_use_host_and_port",
    "no_progenitor_backup", "backup_identifier", "slotname_without_stream", "compress_level_deprecated",
    "archive_incremental_warning", "start_lsn_info", "stop_lsn_info", "param_provided_not_used",
    "incorrect_database_state", "previous_backup_not_found", "prev_backup_is_err", "prev_backup_is_in_progress",
    "prev_backup_cancelled", "uncompressed_backup_size", "compressed_backup_size", "backup_finished_msg",
    "compress_size_cmp", "column_id", "column_status", "column_size", "column_compressed_size", "column_kind",
    "column_is_compressed", "column_start_lsn", "column_parent", "column_start_time", "column_end_time",
    "column_comment", "cluster_version", "dorvane_version",
    // catalog
    "backup_identifier_exists", "catalog_load_error", "catalog_save_error", "catalog_flush_error",
    "catalog_serialization_error", "catalog_deserialization_error", "unexpected_cluster_version",
    "catalog_path_changed", "refuse_to_create_catalog", "status_done", "status_in_progress", "status_cancel",
    "status_error", "kind_full", "kind_incremental", "kind_full_stream", "kind_incremental_stream",
    // client
    "unexpected_db_error", "connection_params_missing", "input_password", "create_replication_slot",
    "failed_to_connect", "cdc_version_mismatch", "parse_cdc_version_error", "starting_backup_msg",
    "stopping_backup_msg",
    // common_errors
    "copy_file_error", "make_dir_error_common", "create_temp_dir_error_common", "remove_temp_dir_error_common",
    "walk_dir_error", "open_file_error", "create_file_error", "flush_error", "metadata_error", "prefix_error",
    "write_file_error", "read_file_error", "not_found", "parent_dir_not_found", "permission_set_error",
    "canonicalize_error_common", "join_thread_error", "send_end_wal", "lsn_str_parse", "no_tablespace_error",
    "parse_db_oid_from_path_component", "create_symlink_failed", "backup_checksum_mismatch",
    "finish_archive_error",
    // compression
    "append_file_error", "append_dir_error", "append_wal_file_error", "append_timeline_file_error",
    "encoder_build_failed", "unexpected_io_error", "archive_entries_error", "archive_header_size_error",
    "unpacking_failed", "archive_info_write", "archive_info_read", "tablespace_catalog_error",
    "path_from_tar_header", "control_file_error", "file_not_found_in_archive_error", "creating_directory_msg",
    "copying_file_msg",
    // config
    "config_load_error", "config_read_error", "config_write_error", "config_flush_error",
    "pg_config_create_error", "create_file_msg",
    // fs_utils
    "incremental_copy_error", "removing_incorrect_symlink", "incremental_file_copy_msg", "not_a_file_msg",
    "read_symlink_failed", "archive_error",
    // remove
    "remove_dir", "remove_file", "no_backup_found_to_remove", "removing_directory_msg", "removing_file_msg",
    "backup_deleted_msg", "backup_chain_deleted_msg", "found_dangling_wal_file_to_remove_msg",
    "delete_backups_prompt", "delete_cannot_be_undone", "backup_info", "backup_info_comment",
    "no_backups_to_remove",
    // restore
    "backup_not_found", "incremental_restore_error", "unarchive_error", "unarchive_wal_error",
    "no_backup_found_to_restore", "get_file_name_error", "wal_rename_error", "start_backup_is_not_done",
    "skipping_file_msg", "incorrect_lsn_value", "incorrect_lsn_must_be_greater_than",
    "incorrect_target_time_value", "target_time_must_be_later_than", "remote_dorvane_not_found",
    "remote_dorvane_exec_error", "remote_dir_not_empty", "ssh_error", "missing_local_file",
    "remote_path_not_dir", "remote_path_not_file", "file_read_or_write_error", "connection_error",
    "destination_path_must_contain_folder", "restoring_files_from_full_backup_msg",
    "restoring_files_from_inc_backup_msg", "inc_restore_wait_msg", "ssh_bad_port", "known_hosts_unreadable",
    "host_key_unknown", "host_key_changed", "ssh_agent_no_identities", "ssh_agent_identities_refused",
    "remote_command_signal", "remote_command_no_status",
    // incremental/mod
    "file_name_missing", "restoring_file_msg", "start_lsn_missing",
    // incremental/bitmap
    "unexpected_serialization_error", "unexpected_deserialization_error", "unexpected_end_of_incremental_file",
    "write_incremental_file", "write_pages", "seek_error", "flush_error_incremental", "incorrect_cdc_data",
    "cdc_parse",
    // catalog/backward_compatibility/mod
    "can_not_parse_catalog_within_known_versions", "seek_catalog_error", "catalog_version_upgraded",
    "upgrade_backup_with_error_status", "upgrade_backup_with_in_progress_status", "delete_backup",
    // directory/mod
    "is_not_a_directory", "invalid_database_dir", "invalid_remove_dir", "invalid_restore_dir",
    "invalid_empty_dir",
    // files/mod
    "is_not_a_file", "is_not_an_archive_file",
    // remote/backup
    "cluster_version_get", "replication_backup_start", "replication_backup_stream_resolve",
    "replication_system_information", "start_replication_wal_stream", "reuse_replication_slot",
    "permanent_replication_slot",
    "replication_wal_stream_resolve", "get_timeline_history_file", "done_wal_stream", "waiting_wal_stream",
    "query_completed",
    // subcommands/backup/
    "cluster_catalog_version_mismatch", "cdc_info", "cdc_incremental_info", "remote_backup_error",
    // subcommands/restore/
    "tablespace_map",
    // tablespaces
    "no_tablespaces_info", "db_oids_by_ts_oid", "no_tablespace_info", "no_database_path_info",
    "no_tablespace_oid_info", "no_tablespace_with_location", "no_tablespace_path_info", "no_from_path_to_map",
    "no_tablespace_to_map",
    // validate
    "backup_checksums_ok", "nxd_checksums_ok", "no_files_to_restore", "tablespace_oid_is", "base_tablespace",
    "tablespace_location_is", "tablespace_size_is", "file_not_found_in_archive", "file_not_found_in_chain",
    // backwards_compatibility
    "cluster_version_from_archive", "get_cluster_version_error", "unknown_version",
    "get_version_from_archive_error", "parse_version_error",
};

// Compared word for word and in order with the "# " lines of the English catalog, trailing slashes
// included. Any other line there that starts with "# " counts as a section too and would break the
// match; one that starts with "## " does not.
const std::vector<std::string> k_program_sections = {
    "main", "backup", "catalog", "client", "common_errors", "compression", "config", "fs_utils", "remove",
    "restore", "incremental/mod", "incremental/bitmap", "catalog/backward_compatibility/mod", "directory/mod",
    "files/mod", "remote/backup", "subcommands/backup/", "subcommands/restore/", "tablespaces", "validate",
    "backwards_compatibility"};

// What read_catalog finds in one catalog. Nothing is checked while reading; the tests draw their
// conclusions from these three members.
struct Catalog {
    std::vector<std::string> sections;
    // In file order with repeats kept, so that a key defined twice can still be noticed; the map
    // below would merge the two.
    std::vector<std::string> keys;
    std::map<std::string, std::vector<std::string>> placeables;  // sorted argument names per key
};

// Takes the text line by line: a heading, a message, or a line passed over. For example, "# main"
// adds the section "main", and "a_b = x { $q } y {$p}" adds the key a_b with the arguments p and
// q. An indented line is neither, as a key must begin with a letter in the first column.
Catalog read_catalog(std::string_view text) {
    // Static, so the expressions are compiled on the first call only, not again for each catalog.
    static const std::regex message(R"(^([a-zA-Z][a-zA-Z0-9_-]*) *= *(.*)$)");
    // Matches a bare argument in braces, with or without spaces inside them. The dollar sign must
    // be the first thing after the brace, so a function call around an argument is not counted.
    static const std::regex placeable(R"(\{ *\$([a-zA-Z][a-zA-Z0-9_-]*) *\})");
    Catalog catalog;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline makes find return npos, which min cuts down to the text's
        // size. With "a = 1" the end is 5 and the next position 6, which is past the text and
        // stops the loop.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line(text.substr(pos, end - pos));
        pos = end + 1;
        std::smatch m;
        // Searching backwards from position 0 can only match at the start, so this asks whether
        // the line begins with "# ".
        if (line.rfind("# ", 0) == 0) {
            catalog.sections.push_back(line.substr(2));
        } else if (std::regex_match(line, m, message)) {
            const std::string key = m[1];
            // A named copy, because the iterators below point into it and need it to live through
            // the whole loop.
            const std::string value = m[2];
            catalog.keys.push_back(key);
            // The lookup creates the entry even for a message without arguments, so such keys take
            // part in the comparison of placeables with an empty list.
            auto& names = catalog.placeables[key];
            for (std::sregex_iterator it(value.begin(), value.end(), placeable), last; it != last; ++it) {
                names.push_back((*it)[1]);
            }
            // Two languages may name the same arguments in a different order. Sorting makes {b, a}
            // equal to {a, b}, while an argument used twice still differs from one used once.
            std::sort(names.begin(), names.end());
        }
    }
    return catalog;
}

// Gives each test an empty library and an environment without language settings, whatever the
// machine running it has set.
class LocaleTest : public ::testing::Test {
protected:
    // All three variables are cleared, so that the LANG a test sets is not overruled by a value
    // from outside, as LC_ALL would do by the usual locale rules.
    void SetUp() override {
        for (const char* name : {"HTTP_ACCEPT_LANGUAGE", "LC_ALL", "LANG"}) {
            if (const char* value = std::getenv(name)) {
                // Copied into a string before the variable is removed, since the pointer from
                // getenv need not stay valid after that. A variable that was not set gets no
                // entry.
                saved_[name] = value;
            }
            unsetenv(name);
        }
        tolmen::reset_for_tests();
    }
    void TearDown() override {
        tolmen::reset_for_tests();
        // LANG is the one variable the tests set themselves. If it was unset before, the loop
        // below has nothing to put back, and the test's value would otherwise stay for the tests
        // that follow.
        unsetenv("LANG");
        for (const auto& [name, value] : saved_) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    // Holds only the variables that were set. It starts empty for each test, as the test framework
    // makes a new fixture object every time.
    std::map<std::string, std::string> saved_;
};

// Pairs the catalogs by name, so a newly embedded one is checked without being listed here, and
// one that exists in a single language fails.
TEST_F(LocaleTest, EnglishAndRussianCatalogsHoldSameKeysAndPlaceables) {
    const auto& catalogs = dorvane::locale::embedded_catalogs();
    std::size_t pairs = 0;
    for (const auto& [name, text] : catalogs) {
        // The name splits at its first slash: "en/dorvane" gives "en" and "/dorvane", and so the
        // counterpart "ru/dorvane". The slash stays with the rest, which lets the language be
        // joined on directly.
        const std::string lang = name.substr(0, name.find('/'));
        const std::string rest = name.substr(name.find('/'));
        ASSERT_TRUE(lang == "en" || lang == "ru") << name;
        const std::string other = (lang == "en" ? "ru" : "en") + rest;
        ASSERT_TRUE(catalogs.contains(other)) << name << " has no counterpart " << other;
        // The contents of a pair are compared once, on its English side. The Russian side has by
        // now shown that its English counterpart exists, which the English entries alone could not
        // show.
        if (lang != "en") {
            continue;
        }
        ++pairs;
        SCOPED_TRACE(name);
        const Catalog en = read_catalog(text);
        const Catalog ru = read_catalog(catalogs.at(other));
        // Sorted copies, because the two languages may list their messages in different orders.
        auto en_keys = en.keys;
        auto ru_keys = ru.keys;
        std::sort(en_keys.begin(), en_keys.end());
        std::sort(ru_keys.begin(), ru_keys.end());
        // After sorting, equal keys are neighbours. Only English needs this check: a key repeated
        // in Russian alone makes the two lists differ in the next comparison.
        EXPECT_EQ(std::adjacent_find(en_keys.begin(), en_keys.end()), en_keys.end()) << "a key is repeated";
        EXPECT_EQ(en_keys, ru_keys);
        // Goes further than the keys: a translation that drops an argument, misspells its name or
        // uses it a different number of times fails here.
        EXPECT_EQ(en.placeables, ru.placeables);
        // Each catalog also registers cleanly on its own.
        tolmen::reset_for_tests();
        EXPECT_TRUE(tolmen::Tolmen::add_resource("en", text).has_value());
        EXPECT_TRUE(tolmen::Tolmen::add_resource("ru", catalogs.at(other)).has_value());
    }
    // Without this the test would pass on an empty set of catalogs, as the loop would never run.
    EXPECT_GE(pairs, 1u);
}

// Keys our modules use besides the listed ones (refusals the listed keys do not cover).
const std::vector<std::string> k_extra_keys = {
    "unread_directory_copied",
    "page_checksum_failed",
    "page_checksum_failures_in_file",
    "damaged_pages_copied",
    "backup_directory_refused",
    "config_value_error",
    "invalid_wal_seg_size",
    "invalid_backup_identifier",
    "incomplete_backup_chain",
    "failure_not_recorded",
    "marked_removal_failed",
    "wal_segment_size_mismatch",
    "database_dir_of_another_cluster",
    "server_query_error",
    "archive_mode_off_warning",
    "file_vanished_msg",
    "broken_map_file_removed",
    "password_prompt_failed",
    "password_on_command_line_warning",
    "invalid_wal_file_name",
    "wal_stored_with_other_content",
    "wal_file_name_unknown",
    "wal_segment_without_header",
    "wal_segment_size_differs",
    "wal_segment_of_other_name",
    "wal_segment_history_missing",
    "wal_segment_of_other_system",
    "wal_segment_of_other_system_than_backup",
    "wal_archive_name_taken",
    "invalid_page_header_in_file",
    "more_bad_pages",
    "nxd_checksums_summary",
    "nxd_checksums_failed",
    "repair_pages_confirm",
    "zero_page_backup_differs",
    "backups_dir_not_found",
    "no_catalog_in_backups_dir",
    "wal_not_in_archive",
    "size_with_bytes",
    "backup_page_damaged",
    "page_not_repairable",
    "page_unrepairable_short",
    "page_unrepairable_no_copy",
    "page_unrepairable_copy_damaged",
    "page_unrepairable_copy_may_be_torn",
    "page_unrepairable_no_lsn",
    "page_unrepairable_lsn_differs",
    "database_check_summary",
    "backup_entry_refused",
    "backup_file_hard_linked",
    "layout_link_broken",
    "backup_directory_moved",
    "validate_backup_not_done",
    "more_encrypted_pages",
    "possibly_encrypted_summary",
    "repair_not_confirmed",
    "page_unrepairable_copy_encrypted",
    "remote_command_timeout",
    "host_key_revoked",
    "not_enough_temporary_space",
    "catalog_not_updated",
    "database_dir_of_a_standby",
    "database_dir_of_a_primary",
    "database_dir_other_timeline",
    "incremental_base_backup_unsupported",
    "partial_copy_removed",
    "partial_copy_left",
    "target_in_use",
    "target_swapped",
    "start_position_timeout",
    "start_position_no_answer",
    "start_position_no_progress",
    "silence_rule_twice",
    "silence_rule_zero",
    "start_position_fast_hint",
    "wal_stream_end_warning",
    "server_skipped_file",
    "backup_lacks_skipped_files",
    "replica_lacks_skipped_files",
    "restored_without_configuration",
    "remove_needs_yes",
    "remote_dorvane_other_version",
    "remote_dorvane_probe_failed",
    "restore_finished",
    "restore_finished_root_owned",
    "restore_finished_remote",
    "wal_directory_without_wal",
    "progress_checksum",
    "progress_restore",
    "progress_copy",
    "progress_receive",
    "progress_pages",
    "progress_remove",
    "run_interrupted",
    "run_interrupted_removed",
    "run_interrupted_left",
    "run_interrupted_remote_left",
    "backup_interrupted",
    "backup_interrupted_left",
    "backup_interrupted_complete",
    "backup_interrupted_recorded",
    "run_taking_back",
    "catalog_locked",
    "backups_dir_inside_data_dir",
    "data_dir_inside_backups_dir",
    "status_changing",
    "prev_backup_is_changing",
    "backup_being_changed",
    "partial_backup_removed",
    "partial_backup_left",
    "file_system_write_error",
    "backups_dir_of_other_user",
    "permission_denied_hint",
    "permission_denied_missing_hint",
    "target_inside_backups_dir",
    "backups_dir_inside_target",
    "target_inside_wal_archive",
    "wal_archive_inside_target",
    "target_time_skipped",
    "target_time_repeated",
    "empty_target_value",
    "incorrect_target_xid_value",
    "target_name_too_long",
    "database_dir_of_other_cluster",
    "backup_of_other_cluster",
    "backup_cluster_unreadable",
    "parent_of_another_cluster",
    "unpacking_file_failed",
    "replica_finished",
    "recovery_target_time_written",
    "wal_archive_asked_for",
    "unlisted_tablespace_skipped",
    "dangling_link_skipped",
    "link_loop_skipped",
    "link_back_skipped",
    "unreachable_link_skipped",
    "path_too_long_skipped",
    "database_dir_not_the_servers",
    "database_dir_stale",
    "offline_copy_msg",
    "cluster_ran_during_copy",
    "standby_ran_during_copy",
    "standby_wal_missing",
    "standby_wal_copy_error",
    "standby_wal_copied",
    "waiting_for_checkpoint_msg",
    "waiting_for_fast_checkpoint_msg",
    "checkpoint_done_msg",
    "progress_checkpoint",
    "archiver_failing_msg",
    "archiver_nothing_archived_msg",
    "archiver_archiving_msg",
    "archive_wait_given_up",
    "archive_wait_cancel_failed",
    "offline_copy_options_unused",
    "stopped_cluster_server_answers",
    "stopped_cluster_server_dir_unknown",
    "connection_settings",
    "setting_given",
    "setting_default",
    "peer_authentication_hint",
    "recovery_setting_commented_out",
    "recovery_settings_not_checked",
    "auto_conf_include_added",
    "backup_auto_conf_not_included",
    "replica_finished_without_configuration",
    "target_time_later_than_now",
    "timeline_not_understood",
    "timeline_before_backup",
    "timeline_history_missing",
    "timeline_not_child",
    "timeline_never_passes",
    "timeline_forks_before",
    "latest_follows_timelines",
    "not_a_tablespace",
    "open_files_hint",
    "in_place_tablespace_without_map",
};

// A new message has to be added to both language catalogs and to one of the two lists here.
// k_extra_keys takes it at any place; k_program_keys wants it where the English catalog has it and
// also raises the count below.
TEST_F(LocaleTest, ProgramCatalogsHoldExactlyTheProgramKeys) {
    // Fixes the size of the list itself, so a key added to or taken from both the list and the
    // catalog does not pass unnoticed.
    ASSERT_EQ(k_program_keys.size(), 249u);
    const auto& catalogs = dorvane::locale::embedded_catalogs();
    // A catalog missing under this name makes at() throw, which ends the test instead of comparing
    // with an empty one.
    const Catalog en = read_catalog(catalogs.at("en/dorvane"));
    std::vector<std::string> listed;
    std::vector<std::string> extra;
    // Splits the English keys in two while keeping their order. An extra key may therefore stand
    // between listed ones without disturbing the comparison of the listed part.
    for (const auto& key : en.keys) {
        const bool is_listed = std::find(k_program_keys.begin(), k_program_keys.end(), key) != k_program_keys.end();
        (is_listed ? listed : extra).push_back(key);
    }
    // Not sorted on either side: the listed keys must come in exactly this order, each of them
    // once.
    EXPECT_EQ(listed, k_program_keys);
    auto expected_extra = k_extra_keys;
    // The extra keys have no fixed order, so both sides are sorted. A repeat still shows, because
    // it leaves one side longer than the other.
    std::sort(extra.begin(), extra.end());
    std::sort(expected_extra.begin(), expected_extra.end());
    EXPECT_EQ(extra, expected_extra);
    // The extra keys bring no sections of their own: a "# " heading added for them would make this
    // fail.
    EXPECT_EQ(en.sections, k_program_sections);
    // The Russian catalog is held to both lists at once and in any order, since only the English
    // one has its order and sections fixed.
    auto ru_keys = read_catalog(catalogs.at("ru/dorvane")).keys;
    auto expected = k_program_keys;
    expected.insert(expected.end(), k_extra_keys.begin(), k_extra_keys.end());
    std::sort(ru_keys.begin(), ru_keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ru_keys, expected);
}

// Goes through the library as the program does, from the LANG variable to the finished text, where
// the other tests look at the catalogs' source.
TEST_F(LocaleTest, SetupRegistersBothLanguages) {
    struct Case {
        const char* lang;
        const char* expected;
    };
    // Russian is chosen by its language part. "C" names no language and German has no catalog, so
    // both must end at the English text and not at an error or the bare key.
    const Case cases[] = {
        {"ru_RU.UTF-8", "Не удалось открыть файл \"/x\""},
        {"C", "Could not open the file \"/x\""},
        {"de_DE.UTF-8", "Could not open the file \"/x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // What the case before registered is dropped and LANG is set before setup_tolmen runs, so
        // each case starts as a fresh program would under that language.
        tolmen::reset_for_tests();
        setenv("LANG", c.lang, 1);
        ASSERT_TRUE(dorvane::locale::setup_tolmen().has_value());
        // The comparison is exact, so anything the library put around the inserted path, even an
        // invisible mark, would fail here. The quotes belong to the message, as the argument is
        // just /x.
        EXPECT_EQ(tolmen::Tolmen::tolmen("open_file_error", {{"path", std::string("/x")}}), c.expected);
    }
}

}  // namespace
