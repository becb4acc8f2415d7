# main
unable_show_backups_list = Unable to show backups list in "{$path}"
backup_error = Error while making backup
restore_error = Error while restoring backup {$identifier}
restore_wal_error = Error while restoring a WAL file "{$file_path}"
increment_apply_error = Error while applying increment file "{$file_path}"
remove_error = Error while removing backup(s)
validate_error = Failed to validate a backup
unable_get_wal_name = Unable to get the WAL file name from "{$path}"
replica_error = Failed to make a server replica
backups_dir_not_found = The backups directory "{$path}" does not exist (only backup creates one)
no_catalog_in_backups_dir = "{$path}" is not a backups directory: it holds no catalog.json (only backup creates one)
wal_not_in_archive = The WAL archive holds no file "{$file_path}"
size_with_bytes = {$size} ({$bytes} bytes)
progress_checksum = Checksum of {$identifier}
progress_restore = Restoring {$identifier}
progress_copy = Copying {$identifier}
progress_receive = Receiving
progress_pages = Checking pages
progress_remove = Removing
run_interrupted = The {$command} command was interrupted by {$signal}
run_interrupted_removed = The {$command} command was interrupted by {$signal}; what it had written was removed: {$paths}
run_interrupted_left = The {$command} command was interrupted by {$signal}; "{$path}" holds a partial copy that could not be removed: remove it before the next run
run_interrupted_remote_left = The {$command} command was interrupted by {$signal}; "{$path}" on the remote host may hold a partial copy: remove it before the next restore
backup_interrupted = The backup was interrupted by {$signal}; backup {$identifier} is recorded as Cancelled and its partial files were removed
backup_interrupted_complete = The backup was interrupted by {$signal} after it was complete: backup {$identifier} is recorded as Done
backup_interrupted_recorded = The backup was interrupted by {$signal} after it ended: backup {$identifier} is recorded as {$status}
run_taking_back = {$signal} stopped the {$command} command: taking back what it wrote
backup_interrupted_left = The backup was interrupted by {$signal}; the partial files of backup {$identifier} are left in "{$path}": remove the backup with `dorvane remove`

# backup
make_dir_error = Could not create the directory "{$path}"
start_backup = Could not start backup
stop_backup = Could not stop backup
load_catalog = Could not load catalog from "{$path}"
canonicalize_path_error = Canonicalization error "{$error}" for catalog path: "{$path}"
create_catalog_path = Unable to create a catalog directory "{$path}"
lock_catalog = Could not lock catalog path: "{$path}"
catalog_error = Catalog error
no_previous_backup = Previous backup not found
wrong_database_state = You can't do a backup when database is in {$state} state
no_client_but_db_is_active = The database is in active state but connection parameters were not supplied
client_connection = Database client connection error
write_to_backup = Could not write file "{$file_name}" to backup {$identifier}
stream_unpacking_failed = Could not write the received backup into "{$to}"
unpacking_file_failed = Failed to unpack "{$file}" from the archive "{$archive_path}" into "{$to}"
file_size_from_header = Failed to get a file size from tar header from stream
from_stream = from stream
using_cdc = Using CDC to find modified pages
using_binary_comparison = Using binary comparison to find modified pages
please_use_host_and_port = Please use --user, --host and --port command switches to supply connection parameters
no_progenitor_backup = No progenitor backup found for {$relative_id}
backup_identifier = Backup identifier: {$identifier}
slotname_without_stream = The --slotname={$slot_name} option can only be used together with -X stream. It will be ignored for this backup.
compress_level_deprecated = The option `--compress-level` is deprecated. It will not affect the program anymore.
archive_incremental_warning = The parent backup is compressed; finding modified pages in its archives can take some time
start_lsn_info = Start LSN = {$start_lsn}
stop_lsn_info = Stop LSN = {$stop_lsn}
param_provided_not_used = The parameter {$param} was provided but is not used
incorrect_database_state = Incorrect database state: {$state}
previous_backup_not_found = Previous backup {$identifier} not found
prev_backup_is_err = Previous backup has an error status. To make a new backup in this chain try to delete broken backup using `dorvane remove -B {$catalog_dir} -i {$prev_id}` or use `--skip-broken` option.
prev_backup_is_in_progress = Previous backup is not done yet (or copying process was interrupted externally). Wait for this process to end or remove incorrect backup using `dorvane remove -B {$catalog_dir} -i {$prev_id}`.
prev_backup_cancelled = Previous backup was cancelled. Remove incorrect backup using `dorvane remove -B {$catalog_dir} -i {$prev_id}`.
uncompressed_backup_size = Uncompressed backup is {$size}
compressed_backup_size = Compressed backup is {$size}
backup_finished_msg = Backup finished, identifier: {$identifier}, checksum: {$checksum}
compress_size_cmp = Uncompressed backup size is {$uncompressed_size}, compressed size is {$compressed_size} which is {$how_effective} times smaller
column_id = ID
column_status = status
column_size = size
column_compressed_size = compressed size
column_kind = kind
column_is_compressed = compressed
column_start_lsn = start lsn
column_parent = parent
column_start_time = start time
column_end_time = end time
column_comment = comment
cluster_version = cluster version
dorvane_version = dorvane version

# catalog
backup_identifier_exists = Backup identifier "{$identifier}" already exists
catalog_load_error = Could not load catalog info from "{$path}"
catalog_save_error = Could not save catalog info into "{$path}"
catalog_flush_error = Failed to flush catalog file "{$path}"
catalog_serialization_error = Could not serialize catalog info
catalog_deserialization_error = Could not deserialize catalog info
unexpected_cluster_version = Unexpected cluster version {$version}
catalog_path_changed = Catalog path changed to "{$path}"
refuse_to_create_catalog = Refuse to create a catalog in this function
status_done = Done
status_in_progress = In progress
status_cancel = Cancelled
status_error = Error
kind_full = Full (Direct)
kind_incremental = Incremental (Direct)
kind_full_stream = Full (Stream)
kind_incremental_stream = Incremental (Stream)
invalid_backup_identifier = Catalog "{$path}" names a backup by the invalid identifier "{$identifier}"; backup identifiers are base-36 names of digits and capital letters
incomplete_backup_chain = The chain of backup {$identifier} does not go back to a finished full backup: a backup it rests on is missing from the catalog or unfinished
failure_not_recorded = The failure could not be recorded in the catalog either
marked_removal_failed = Could not finish deleting the half-deleted backup directory "{$path}": {$error}
catalog_not_updated = Could not update the catalog "{$path}" (unfinished backups are shown as cancelled, but not recorded so): {$error}
wal_segment_size_mismatch = The WAL segment "{$path}" holds {$size} bytes, not one whole segment (its header states {$segment_size})
wal_archive_asked_for = "{$file_path}" is a compressed archive that holds no segment or history file: ask for the WAL file by its own name
database_dir_of_another_cluster = The data directory "{$path}" belongs to another cluster than the server connected to (system identifier {$dir_identifier}, the server's is {$server_identifier}); nothing was copied
database_dir_of_a_standby = The data directory "{$path}" is not the one the connected server runs on: its control file says "in archive recovery" (a standby's), but the server is not in recovery; nothing was copied
database_dir_of_a_primary = The data directory "{$path}" is not the one the connected server runs on: its control file says "in production", but the server is in recovery (a standby); nothing was copied
database_dir_other_timeline = The data directory "{$path}" is not the one the connected server runs on: its latest checkpoint is on timeline {$dir_timeline}, the server's on timeline {$server_timeline}; nothing was copied
database_dir_not_the_servers = The data directory "{$path}" is not the one the connected server runs on: the server's data directory is "{$server_path}"; nothing was copied
database_dir_stale = The data directory "{$path}" is not the one the connected server runs on: its control file's latest checkpoint starts at {$dir_redo}, older than the checkpoint {$start_lsn} the backup's start made on the server (a copy of the cluster that no server runs on?); nothing was copied
stopped_cluster_server_answers = The data directory "{$path}" holds a stopped cluster, but a server answers where the connection options point, and its data directory is "{$server_path}": to back up that server, give its data directory as -D; to copy the stopped cluster in "{$path}" on purpose, leave the connection options (-h, -p, -u, --db-name and their DORVANE_HOST, DORVANE_PORT, DORVANE_USER, DORVANE_DBNAME variables) out; nothing was copied
stopped_cluster_server_dir_unknown = The data directory "{$path}" holds a stopped cluster, but a server answers where the connection options point (its data directory could not be read): to back up that server, give its data directory as -D; to copy the stopped cluster in "{$path}" on purpose, leave the connection options (-h, -p, -u, --db-name and their DORVANE_HOST, DORVANE_PORT, DORVANE_USER, DORVANE_DBNAME variables) out; nothing was copied
server_query_error = A question to the server failed
archive_mode_off_warning = WAL archiving is off on the server (archive_mode): this backup cannot be restored without the WAL from its start position to its stop position; set archive_command to `dorvane backup-wal`
archiver_failing_msg = Waiting for the server to archive the WAL this backup needs, up to segment "{$segment}", for {$seconds} seconds: its archiver reports {$failed_count} failed attempts since the wait began, the last for "{$failed_segment}" at {$time}, and {$archived_count} files archived; the server's archive_command must succeed for the backup to finish, and the server's log says why it does not. The backup is given up once nothing has been archived for {$bound} seconds
archiver_nothing_archived_msg = Waiting for the server to archive the WAL this backup needs, up to segment "{$segment}", for {$seconds} seconds: nothing was archived meanwhile, although its archiver counts no failed attempt (an archive_command that cannot run at all, one not found for instance, is not counted); the server's log says why archive_command does not succeed, and it must for the backup to finish. The backup is given up once nothing has been archived for {$bound} seconds
archiver_archiving_msg = Waiting for the server to archive the WAL this backup needs, up to segment "{$segment}", for {$seconds} seconds: {$archived_count} files archived meanwhile, the last "{$last_archived}"; the backup waits as long as files are archived, and is given up once none has been for {$bound} seconds
unread_directory_copied = The directory "{$path}" lies where the server keeps relation files, but the server never reads it; it is copied as it stands, and nothing in it is checked
page_checksum_failed = Checksum verification failed in file "{$file}", block {$block}: calculated {$calculated} but the page holds {$expected}; the page is in the backup as the cluster holds it
page_checksum_failures_in_file = File "{$file}" has {$count} pages that failed checksum verification
damaged_pages_copied = Backup {$identifier} is finished and kept, but {$count} pages of the cluster failed checksum verification (each named above): they are in the backup as the cluster holds them, damaged. Find what damaged them (the disk, the file system), repair them (`dorvane validate -t database` with an earlier backup, once the cluster is stopped) and take a new backup
archive_wait_given_up = The server archived no file for {$bound} seconds while this backup waited for its WAL, up to segment "{$segment}", to be archived: the backup is given up and its stop call cancelled (the server had already ended its side of the backup). The server's archive_command must succeed for a backup to finish; the server's log says why it does not
archive_wait_cancel_failed = Could not cancel the server's stop call, which waits for archiving: {$reason}
file_vanished_msg = "{$file_path}" disappeared while it was copied; skipped (the WAL replay restores it)
unlisted_tablespace_skipped = "{$path}" appeared in the data directory after the backup started and is not copied: WAL replay makes this tablespace at the location its CREATE TABLESPACE names
dangling_link_skipped = The symbolic link "{$path}" leads nowhere; it is passed over and is not in the backup
link_loop_skipped = The symbolic link "{$path}" leads into a loop of links; it is passed over and is not in the backup
link_back_skipped = The symbolic link "{$path}" leads back to "{$ancestor}", a directory the copy is already in; it is passed over and is not in the backup
unreachable_link_skipped = The symbolic link "{$path}" cannot be followed ({$reason}); it is passed over and is not in the backup
path_too_long_skipped = The path "{$path}" is longer than the system takes; it is passed over with everything below it and is not in the backup

# client
unexpected_db_error = Unexpected database error
connection_params_missing = Connection parameters are missing
input_password = Input your password
password_prompt_failed = The server asks for a password and none was given, and it could not be read from the terminal
password_on_command_line_warning = The password was given on the command line (-W/--password): other local users could have seen it in the process list before the program hid it; the DORVANE_PASSWORD variable or the terminal prompt keeps it out of the process list
create_replication_slot = Failed to create replication slot
failed_to_connect = Failed to connect to the server as {$settings}
connection_settings = user "{$user}" ({$user_source}), database "{$database}" ({$database_source}), host "{$host}" ({$host_source}), port {$port} ({$port_source})
setting_given = given
setting_default = default
peer_authentication_hint = The server lets this user in over its socket only from the operating-system user of the same name (peer authentication): run the command as the server's operating-system user, for example "sudo -u {$user} dorvane …"
cdc_version_mismatch = CDC version mismatch: expected {$expected}, found {$actual}
parse_cdc_version_error = Failed to parse CDC version: {$version}
starting_backup_msg = Starting backup...
offline_copy_msg = The cluster in "{$path}" is shut down: this is an offline copy of its files, WAL included, without server calls
cluster_ran_during_copy = The cluster in "{$path}" ran while it was copied: its latest checkpoint moved from {$before_lsn} ({$before_time}) to {$after_lsn} ({$after_time}), so the copy may mix files from before and after that; it is not kept. Back the cluster up again while it stays stopped, or with its server running
standby_ran_during_copy = The standby in "{$path}" ran while it was copied: its minimum recovery point moved from {$before} to {$after} (a standby that stops writes no new checkpoint), so the copy may mix files from before and after that; it is not kept. Back the standby up again while it stays stopped, or with its server running
standby_wal_missing = The standby keeps no segment {$segment} in "{$path}": a copy of it needs every segment from {$first} to {$last}, and the standby does not archive them (archive_mode is not always). Back it up again with more WAL kept on the standby (wal_keep_size), with archive_mode = always and an archive_command of `dorvane backup-wal` on the standby, or as a streamed backup
standby_wal_copy_error = Could not copy "{$path}" of the standby into the backup
standby_wal_copied = The WAL of the standby from segment {$first} to {$last} is copied from its pg_wal into the backup (the standby does not archive it)
offline_copy_options_unused = The cluster in "{$path}" is shut down and no server answers where the connection options point: they are not used, and this is an offline copy; to copy a stopped cluster on purpose, leave the connection options out
waiting_for_checkpoint_msg = Waiting for the server's checkpoint to finish; a spread checkpoint can take most of checkpoint_timeout...
waiting_for_fast_checkpoint_msg = Waiting for the server's checkpoint to finish...
checkpoint_done_msg = The server's checkpoint has finished
progress_checkpoint = Waiting for the server's checkpoint
stopping_backup_msg = Stopping backup...

# common_errors
copy_file_error = Could not copy file "{$from}" to "{$to}"
make_dir_error_common = Make dir error, path: "{$path}"
create_temp_dir_error_common = Create temporary dir error
remove_temp_dir_error_common = Remove temporary dir error
walk_dir_error = Directory walk error
open_file_error = Could not open the file "{$path}"
create_file_error = Could not create the file "{$path}"
flush_error = Could not flush the file "{$path}"
metadata_error = Failed to get metadata of the file "{$path}"
prefix_error = Strip prefix error, path: "{$path}"
write_file_error = Could not write the file to "{$path}"
read_file_error = Unable to read the file: "{$path}"
not_found = "{$path}" not found. Do you have required permissions?
parent_dir_not_found = The parent directory not found for file: "{$path}"
permission_set_error = Failed to set permissions on "{$path}"
canonicalize_error_common = Failed to canonicalize path "{$path}"
join_thread_error = Failed to join thread
send_end_wal = Failed to send an ending wal position
lsn_str_parse = Failed to parse Lsn
no_tablespace_error = No tablespace information
parse_db_oid_from_path_component = Failed to parse database OID from the path component "{$path}"
create_symlink_failed = Failed to create symlink "{$from}" to "{$to}"
backup_checksum_mismatch = Backup checksum is incorrect in backup "{$id}", expected "{$expected}", found "{$found}"
finish_archive_error = Unable to finish archive "{$path}"

# compression
append_file_error = Could not append a file "{$path}"
append_dir_error = Could not append a directory "{$path}"
append_wal_file_error = Failed to append a wal file to an archive "{$archive_path}"
append_timeline_file_error = Failed to append a timeline history file to an archive "{$archive_path}"
encoder_build_failed = Failed to build an encoder on "{$path}"
unexpected_io_error = Unexpected IO error
archive_entries_error = Failed to get the entries from an archive "{$path}"
archive_header_size_error = Failed to get an entry size from an archive "{$path}"
unpacking_failed = Failed to unpack an archive from "{$archive_path}" to "{$to}"
not_enough_temporary_space = The local temporary directory "{$path}" has {$available} bytes free, fewer than the {$needed} bytes of the largest file in "{$archive_path}", which a remote restore stages there: point TMPDIR to a larger file system
archive_info_write = Failed to serialize archive metadata
archive_info_read = Failed to deserialize archive metadata
tablespace_catalog_error = Catalog tablespace error
path_from_tar_header = Failed to get a path from the tarball "{$path}"
control_file_error = Control file error
file_not_found_in_archive_error = File "{$file_path}" not found in archive "{$archive_path}"
creating_directory_msg = Creating directory {$directory_path}
copying_file_msg = Copying file {$file_path}

# config
config_load_error = Could not load config from "{$path}"
config_read_error = Could not read config from "{$path}"
config_write_error = Could not write config parameter "{$path}"
config_flush_error = Could not flush config to "{$path}"
pg_config_create_error = Could not create config file "{$path}"
config_value_error = Could not write config parameter "{$name}" to "{$path}": its value holds a line break or a NUL character
create_file_msg = Writing the new settings file "{$path}"

# fs_utils
incremental_copy_error = Could not make an incremental copy of the file "{$file_path}"
removing_incorrect_symlink = Removing incorrect symlink "{$path}"
incremental_file_copy_msg = Incremental copying file "{$path}"
not_a_file_msg = "{$path}" is not a file, skipping
read_symlink_failed = Failed to read symlink "{$path}"
archive_error = Archive error
invalid_wal_seg_size = Invalid WAL segment size {$size}: it must be a power of two between 1 MiB and 1 GiB

# remove
remove_dir = An error occurred while removing the directory, path: "{$path}"
remove_file = An error occurred while removing the file, "{$path}"
no_backup_found_to_remove = Backup {$identifier} is not found to remove in "{$catalog_path}"
removing_directory_msg = Removing directory "{$directory_path}"
removing_file_msg = Removing file "{$file_path}"
backup_deleted_msg = Backup {$identifier} has been deleted
backup_chain_deleted_msg = Backups {$identifiers} have been deleted
found_dangling_wal_file_to_remove_msg = Found dangling WAL file to remove "{$path}"
delete_backups_prompt = The following backup(s) are going to be removed:
delete_cannot_be_undone = Are you sure? This action can not be undone!
backup_info = {$identifier} from {$start_time}
backup_info_comment = comment: {$comment}
no_backups_to_remove = No backups found to remove
remove_needs_yes = No backup was removed: there is no terminal to confirm the removal on (standard input is not a terminal, as under cron or in a pipe); add --yes to remove without asking

# restore
backup_not_found = Backup with identifier {$identifier} not found
incremental_restore_error = Could not restore incremental backup {$identifier}
unarchive_error = Could not unarchive backup {$identifier}
unarchive_wal_error = Could not unarchive {$source_wal} to the {$destination_path}
no_backup_found_to_restore = Failed to restore, no backups with identifier {$identifier} found in the catalog: "{$catalog_path}"
get_file_name_error = Unable to get name of the file "{$path}"
wal_rename_error = Unable to rename WAL file from "{$from}" to "{$to}"
start_backup_is_not_done = Cannot restore from uncompleted backup
skipping_file_msg = Skipping broken map file "{$path}"
incorrect_lsn_value = Incorrect value "{$param}" for param "target-lsn" that is not LSN-value
incorrect_lsn_must_be_greater_than = Incorrect value "{$param}" for param "target-lsn", which must be greater than "{$stop_lsn}"
incorrect_target_time_value = Incorrect value "{$param}" for param "target-time". Use "%Y-%m-%d %H:%M:%S%.f%z" format for timestamp with TZ or "%Y-%m-%d %H:%M:%S%.f" format for local timestamp.
target_time_must_be_later_than = Incorrect value "{$param}" for param "target-time", which must be later than "{$after_time}"
target_time_skipped = Incorrect value "{$param}" for param "target-time": this local time does not exist in the time zone {$zone}, whose clocks jump over it (from UTC offset {$before} to {$after}). Give a time outside the skipped hour, or the time with its UTC offset
target_time_repeated = Incorrect value "{$param}" for param "target-time": this local time is ambiguous in the time zone {$zone}, whose clocks show it twice (at UTC offset {$earlier_offset} and again at {$later_offset}). Give it with its UTC offset: "{$earlier}" for the first, "{$later}" for the second
empty_target_value = The value of "--{$option}" is empty: a restore without a recovery target would replay the whole WAL archive. Give the target, or leave the option out
incorrect_target_xid_value = Incorrect value "{$param}" for param "target-xid": a transaction number is written in decimal digits, without sign or leading zero, is at most 18446744073709551615, and its transaction id (the low 32 bits) is 3 or more, as txid_current() or pg_waldump ("tx:") show it
target_name_too_long = Incorrect value "{$param}" for param "target-name": a restore point name has at most {$max} bytes
recovery_target_time_written = Recovery stops at the target time "{$value}", that is {$utc}
remote_dorvane_not_found = The remote host has no dorvane: "dorvane apply-inc --version" was not found on the PATH of the remote login (exit status 127); install dorvane {$wanted} there
remote_dorvane_probe_failed = "dorvane apply-inc --version" failed on the remote host with exit status {$status}: {$text}; a working dorvane {$wanted} is needed there
remote_dorvane_other_version = The remote host runs "{$found}", but this restore needs dorvane {$wanted} (the same major and minor release); install dorvane {$wanted} there
remote_dorvane_exec_error = The remote dorvane utility reported an error: {$text}
remote_dir_not_empty = Remote directory "{$path}" not empty
ssh_error = Error while using SSH: {$text}
missing_local_file = Missing local file at path: "{$path}"
remote_path_not_dir = Expected that remote path "{$path}" is directory, but it is not
remote_path_not_file = Expected that remote path "{$path}" is file, but it is not
file_read_or_write_error = File read or write error: "{$reason}"
connection_error = Error while connecting to the remote host: "{$reason}"
destination_path_must_contain_folder = Destination path must contain parent folder: "{$path}"
restoring_files_from_full_backup_msg = Restoring files from full backup {$identifier}
restoring_files_from_inc_backup_msg = Restoring files from incremental backup {$identifier}
inc_restore_wait_msg = Incremental restoring can take some time...
restore_finished = Backup {$identifier} is restored into "{$path}", which belongs to the user {$owner}. For a test copy beside a running server set another port and archive_mode = off in its configuration, so that it neither clashes with the server nor archives into its WAL archive; then start it as {$owner}, for example with pg_ctl -D "{$path}" start
restore_finished_root_owned = Backup {$identifier} is restored into "{$path}", which belongs to root, as whom no server runs. Before a server starts on it: make the operating-system user of the server the owner of the directory and of its tablespace places (chown -R <user>: "{$path}"), and for a test copy beside a running server set another port and archive_mode = off in its configuration, so that it neither clashes with the server nor archives into its WAL archive; then start it, for example with pg_ctl -D "{$path}" start
restore_finished_remote = Backup {$identifier} is restored into "{$path}" on the remote host. Before a server starts on it there: make the operating-system user of the server the owner of the directory (chown -R), and for a test copy beside a running server set another port and archive_mode = off in its configuration, so that it neither clashes with the server nor archives into its WAL archive; then start it, for example with pg_ctl -D "{$path}" start
wal_directory_without_wal = "{$path}" has no "wal" subdirectory, so the restored server will find no archived WAL beyond what the backup holds: the WAL directory (--wal-directory, by default the backups directory) is the directory given to `dorvane backup-wal -B`, which holds "wal", not the "wal" directory itself
ssh_bad_port = The port in the remote address "{$address}" is not a number from 1 to 65535
known_hosts_unreadable = Cannot read the known hosts file "{$path}" to check the host key: {$reason}
host_key_unknown = The host key of {$host} is not listed in "{$path}"; check the key and add it (for example with ssh-keyscan) before restoring to this host
host_key_changed = The host key of {$host} differs from the one listed in "{$path}": the host may be impersonated, refusing to connect
ssh_agent_no_identities = The SSH agent holds no identities (no identities found in the ssh agent): add a key with ssh-add or give a password in --connection
ssh_agent_identities_refused = None of the {$count} identities of the SSH agent was accepted for user "{$user}"
remote_command_signal = The remote command was ended by signal {$signal}
remote_command_no_status = The remote command ended without reporting an exit status
remote_command_timeout = The remote command "{$command}" did not finish within {$seconds} s and was stopped
host_key_revoked = The host key of {$host} is marked as revoked in "{$path}": refusing to connect

# incremental/mod
file_name_missing = Could not separate file name from path: "{$path}"
restoring_file_msg = Restoring file "{$path}"
start_lsn_missing = Can't make an incremental backup based on {$identifier}: missing start LSN.
broken_map_file_removed = Could not apply the increment to the map file "{$path}"; the file is removed and the server will rebuild it

# incremental/bitmap
unexpected_serialization_error = Unexpected serialization error
unexpected_deserialization_error = Unexpected deserialization error
unexpected_end_of_incremental_file = Unexpected end of the incremental file
write_incremental_file = Could not write to the incremental file
write_pages = Could not write modified pages
seek_error = Could not seek position in file
flush_error_incremental = Could not flush
incorrect_cdc_data = Incorrect CDC data
cdc_parse = Failed to parse CDC data

# catalog/backward_compatibility/mod
can_not_parse_catalog_within_known_versions = Failed to parse catalog info within all known versions
seek_catalog_error = Failed to seek catalog file "{$path}"
catalog_version_upgraded = Catalog version upgraded successfully
upgrade_backup_with_error_status = Backup {$identifier} has an error status and cannot be upgraded!
upgrade_backup_with_in_progress_status = Backup {$identifier} is not done (could be externally interrupted) and cannot be upgraded!
delete_backup = Delete backup? If your answer is no, then backup's catalog info will be removed, but backup's directory will not, so dorvane will not be able to interact with it.

# directory/mod
is_not_a_directory = "{$path}" is not a directory
invalid_database_dir = "{$path}" is not a valid database directory
invalid_remove_dir = "{$path}" is not a valid directory to remove
invalid_restore_dir = "{$path}" is not a valid directory to restore from
invalid_empty_dir = "{$path}" is not a valid directory to restore to (not empty)
target_inside_backups_dir = The target directory "{$path}" lies inside the backups directory "{$catalog_dir}": a restored cluster would be written into the backups' own tree. Choose a target outside the backups directory
backups_dir_inside_target = The backups directory "{$catalog_dir}" lies inside the target directory "{$path}": choose a target outside the backups directory
target_inside_wal_archive = The target directory "{$path}" lies inside the WAL directory "{$wal_directory}" (--wal-directory) that the restored server reads its archived WAL from. Choose a target outside it
wal_archive_inside_target = The WAL directory "{$wal_directory}" (--wal-directory) lies inside the target directory "{$path}": choose a target outside the WAL directory

# files/mod
is_not_a_file = "{$path}" is not a file
is_not_an_archive_file = "{$path}" is not an archive file

# remote/backup
cluster_version_get = Failed to get a cluster version from database "{$database}" ({$database_source}; --db-name names the database to ask)
replication_backup_start = Failed to start a replication backup
replication_backup_stream_resolve = Failed to resolve the next item in the backup stream
replication_system_information = Failed to get system information
start_replication_wal_stream = Failed to stream wal
reuse_replication_slot = Use existing replication slot "{$slot}"
permanent_replication_slot = The replication slot "{$slot}" is permanent: it stays on the server after this run and keeps WAL from being removed until it is dropped
replication_wal_stream_resolve = Failed to resolve the next item in the WAL stream
get_timeline_history_file = Failed to get timeline history file
done_wal_stream = Failed to end the WAL stream
waiting_wal_stream = Waiting for the WAL stream to finish...
start_position_timeout = No start position within {$limit} s while waiting for the server's checkpoint, and the server could not be asked how the backup stands (the limit allows two spread checkpoints of its checkpoint_timeout of {$checkpoint_timeout} s, plus {$silence_rule}): the server or the network stopped, or its checkpoint took longer{$hint}
start_position_no_answer = No start position after {$waited} s: the server did not answer a question about the backup within {$silence} s ({$silence_rule}): the server or the network stopped{$hint}
start_position_no_progress = No start position after {$waited} s: the server answered, but the backup made no progress for {$silence} s after the server's checkpoint ({$silence_rule}): the network or the server's sending stopped
silence_rule_twice = twice the server's wal_sender_timeout of {$wal_sender_timeout} s
silence_rule_zero = {$silence} s, as the server's wal_sender_timeout is 0
start_position_fast_hint = . Without -f the server first finishes a checkpoint already under way, then makes a spread one for the backup; -f makes that one at once
wal_stream_end_warning = The WAL up to the backup's stop position is written and synced, but ending the WAL connection failed: {$error}
server_skipped_file = The server skipped "{$file}", which is no regular file or directory (a symbolic link, say): the copy lacks it
backup_lacks_skipped_files = The backup lacks {$count} files that the server skipped: {$files}. A streamed copy holds no symbolic links other than tablespaces; `dorvane backup --direct` copies what such links point to
replica_lacks_skipped_files = The new standby lacks {$count} files that the server skipped: {$files}. Put them in place before starting it
replica_finished = The standby is ready in "{$path}" and follows its primary once started. Before it starts: make the operating-system user of the server the owner of the directory (chown -R), and on the primary's host give it another port in its configuration; then start it, for example with pg_ctl -D "{$path}" start
query_completed = Query completed

# subcommands/backup/
cluster_catalog_version_mismatch = Cannot base an incremental backup on backup {$identifier} due to cluster version mismatch. We do not support multiversion backups in one backup chain
cdc_info = Failed to get CDC info from the server
cdc_incremental_info = Failed to get CDC's pagemaps for the database
remote_backup_error = Remote backup error
invalid_wal_file_name = "{$name}" is not a WAL file name: it must be one file name, without "/" and other than "." and ".."
wal_stored_with_other_content = "{$path}" already holds the WAL file "{$name}" with other content than "{$source}"; the stored file is left as it is and "{$source}" is not stored
wal_file_name_unknown = "{$name}" is not the name of a file the server archives (a segment of 24 hexadecimal digits, "<segment>.partial", "<timeline>.history" or "<segment>.<offset>.backup"), so "{$source}" is not stored: give the file's own name, the server's %f
wal_segment_without_header = "{$source}" is not stored as "{$name}": it does not begin with the page header of a WAL segment. Archive the server's own segment "{$name}" from its "pg_wal" directory
wal_segment_size_differs = "{$source}" is not stored as "{$name}": it is {$size} bytes long while its page header gives segments of {$segment_size} bytes. Archive the server's whole segment from its "pg_wal" directory
wal_segment_of_other_name = "{$source}" is not stored as "{$name}": its page header makes it the segment "{$header_name}". Archive each segment under its own name, the server's %f
wal_segment_history_missing = "{$source}" is not stored as "{$name}": it begins on timeline {$header_timeline}, and neither the WAL archive nor its own directory holds "{$history}", the history that says where timeline {$timeline} began. Archive "{$history}" first
wal_segment_of_other_system = "{$source}" is not stored as "{$name}": it was written by the database system {$system}, while the WAL archive "{$archive}" holds the WAL of the system {$archive_system} (as "{$witness}" shows). Archive each cluster into a backups directory of its own
wal_segment_of_other_system_than_backup = "{$source}" is not stored as "{$name}": it was written by the database system {$system}, while the backups of the WAL archive "{$archive}" are of the system {$archive_system} (as backup {$witness} shows). Archive each cluster into a backups directory of its own
wal_archive_name_taken = "{$path}" stands where the archive of "{$name}" belongs and holds another file, which cannot be moved to its own name, so "{$source}" is not stored: look at what "{$path}" holds and move it out of the WAL archive

# subcommands/restore/
restored_without_configuration = The restored directory holds no "{$path}": the server will not start on it until a configuration file is put there (a streamed backup lacks a linked one) or given with config_file
recovery_setting_commented_out = "{$path}", line {$line}: {$name} would take precedence over the settings this copy was given (the server reads it after them, or they leave it unset); it is commented out there under a line saying why, nothing else of the file changed
recovery_settings_not_checked = "{$path}", line {$line} includes "{$names}", which lies outside this copy or is no regular file or directory, so its settings were not checked: any recovery or standby setting there (restore_command, recovery_target_*, primary_conninfo) overrides those this copy was given. Remove it from there before the server starts
auto_conf_include_added = "{$path}" did not include nxd.auto.conf, where the settings of this copy are written, so a server that does not read nxd.auto.conf by itself would have started without them. This line is added at its end: {$line}
backup_auto_conf_not_included = "{$path}" does not include nxd.auto.conf: a stock server does not read the settings that restore and replica write there. A restore or replica of this backup adds the line to the copy's configuration; add it at the end of this cluster's own too: {$line}
replica_finished_without_configuration = The standby is made in "{$path}", but it holds no configuration file "{$conf}" that this command could make read nxd.auto.conf, where its primary's address is written: it follows its primary only once started with a configuration that holds the line {$line}. Before it starts: make the operating-system user of the server the owner of the directory (chown -R), and on the primary's host give it another port in its configuration; then start it, for example with pg_ctl -D "{$path}" start
target_time_later_than_now = Incorrect value "{$param}" for param "target-time": it is later than now ({$now}, allowing {$skew} s of clock difference between hosts). No WAL reaches it yet: the copy would replay the whole archive and then stop without starting
timeline_not_understood = Incorrect value "{$param}" for param "timeline": give current, latest or a timeline number in decimal
timeline_before_backup = Backup {$identifier} lies on timeline {$backup_timeline}, after the timeline {$param} given with --timeline: a copy recovering on that one would not start. Leave --timeline out, or give current
timeline_history_missing = The WAL archive "{$path}" holds no history file of timeline {$param} ("{$file}"): the server cannot follow that timeline, and the copy would not start
timeline_not_child = Timeline {$param} does not contain backup {$identifier}, which lies on timeline {$backup_timeline}: {$why}. A copy recovering on it would not start; give --timeline current to stay on the backup's own timeline
timeline_never_passes = its history never passes through timeline {$backup_timeline}
timeline_forks_before = its history leaves timeline {$backup_timeline} at {$switch}, before the backup ends at {$stop}
latest_follows_timelines = The WAL archive holds timelines newer than that of backup {$identifier} ({$backup_timeline}): recovery follows timelines {$timelines} to the end of the archive. To stay on the backup's own timeline, restore with --timeline current
tablespace_map = Failed to map tablespace

# tablespaces
no_tablespaces_info = Failed to get tablespaces info from the catalog
db_oids_by_ts_oid = Failed to identify databases using tablespace OID {$tablespace_oid}
no_tablespace_info = Failed to get tablespace info from the catalog for the database OID {$db_oid}
no_database_path_info = Failed to get database (OID: {$db_oid}) path from the catalog
no_tablespace_oid_info = Failed to get tablespace oid from the catalog
no_tablespace_with_location = Failed to find a tablespace with "{$path}" location
no_tablespace_path_info = Failed to get tablespace path from the catalog
no_from_path_to_map = Failed to map a tablespace. Cause: Failed to find a tablespace with an original path "{$path}"
no_tablespace_to_map = Failed to map a tablespace. Cause: Failed to find any tablespace
not_a_tablespace = "{$path}" is neither a link to a tablespace nor an in-place tablespace directory, and the server keeps nothing else in pg_tblspc: move it out of pg_tblspc and run the backup again

# validate
backup_checksums_ok = Backup checksum is correct
nxd_checksums_ok = NXD checksums are correct
no_files_to_restore = No damaged pages found: the data directory needs no repair
tablespace_oid_is = The tablespace id is {$tablespace_oid}
base_tablespace = The base tablespace
tablespace_location_is = The tablespace location is "{$path}"
tablespace_size_is = The tablespace size is approximately {$size}
file_not_found_in_archive = Failed to find a file "{$backup_path}" in archive "{$archive_path}"
file_not_found_in_chain = Failed to find a file {$path} in backup chain {$chain}
invalid_page_header_in_file = Invalid page header in file {$file}, block {$block}
more_bad_pages = ... and {$count} more pages that did not verify
nxd_checksums_summary = Checked {$files} files, {$pages} pages ({$zero_pages} all-zero); pages that did not verify: {$bad_pages}
nxd_checksums_failed = {$bad_pages} pages of backup {$id} did not verify
repair_pages_confirm = Write these {$count} pages into the data directory?
zero_page_backup_differs = Block {$block} of "{$path}" is all zeros while the backup's copy in "{$source}" is not; an all-zero page is valid and is left as it is
backup_page_damaged = Block {$block} of the backup file "{$path}" is damaged; the backup is left unchanged
page_not_repairable = Block {$block} of "{$path}" is damaged and cannot be repaired from this backup: {$reason}
page_unrepairable_short = the file ends inside the page
page_unrepairable_no_copy = no backup of the chain holds this block
page_unrepairable_copy_damaged = the backup's copy of it is damaged too
page_unrepairable_copy_may_be_torn = the backup's copy was taken while the server was changing the page, and without data checksums it cannot be verified
page_unrepairable_no_lsn = the page carries no log position, so changes made after the backup cannot be ruled out
page_unrepairable_lsn_differs = its log position {$page_lsn} differs from the backup copy's {$copy_lsn}, so the page was changed after the backup
database_check_summary = Checked {$files} files, {$pages} pages: {$damaged} damaged, {$repaired} repaired, {$not_repairable} not repairable, {$left} left as they are, {$backup_damaged} damaged in the backup

backup_entry_refused = "{$path}" in a backup directory is neither a regular file nor a directory (a symbolic link, FIFO, socket or device); nothing in a backup directory is followed or used
backup_file_hard_linked = "{$path}" in a backup directory has more than one hard link: writing it would change the other names too, so it is not written
backup_directory_refused = "{$path}" in a backup directory is a directory where the server keeps a file of that name (a relation's, or a database's own); a backup never holds one there. In a cluster being backed up, move it out of the data directory (the server cannot use it either) and back up again; a backup that holds one is not restored
layout_link_broken = The symbolic link "{$path}" leads to "{$target}", which cannot be reached; a copy of the cluster does not start without it, so no backup is made of it. Make "{$target}" reachable again (mount its disk), or remove what the link stands for from the cluster, and back it up again
backup_directory_moved = The directory of the new backup "{$path}" changed while it was written: a directory the backup wrote into no longer stands at its name
validate_backup_not_done = Backup "{$identifier}" cannot be validated: its status is {$status}, and only a finished backup (Done) is validated
database_dir_of_other_cluster = The data directory "{$path}" belongs to another cluster than backup {$identifier} (system identifier {$cluster_identifier}, the backup's is {$backup_identifier}); no page was compared or repaired. Give the data directory of the cluster the backup was taken of
backup_of_other_cluster = Backup {$identifier} was taken of the cluster with system identifier {$backup_identifier}, not of the one with system identifier {$cluster_identifier}
backup_cluster_unreadable = The cluster backup {$identifier} was taken of cannot be told: its control file cannot be read
parent_of_another_cluster = Backup {$identifier}, the parent of this incremental backup, was taken of another cluster (system identifier {$backup_identifier}) than the one backed up now (system identifier {$cluster_identifier}); nothing was recorded. Make a full backup of this cluster first, or name a backup of it with --from
more_encrypted_pages = ... and {$count} more pages possibly encrypted
possibly_encrypted_summary = {$count} pages possibly encrypted, not verified
repair_not_confirmed = The repair of {$count} damaged pages was not confirmed (the answer was no, or there is no terminal to ask and no --yes); they are left as they are
page_unrepairable_copy_encrypted = the backup's copy of it is possibly encrypted and cannot be verified

# backwards_compatibility
cluster_version_from_archive = Failed to get database cluster version from archive: {$error}
get_cluster_version_error = Failed to get cluster version: {$error}
unknown_version = Unknown version
get_version_from_archive_error = Failed to get cluster version from archive
parse_version_error = Failed to get cluster version
incremental_base_backup_unsupported = The server does not support incremental base backups (the base-backup option FROM_LSN); take a full backup instead
in_place_tablespace_without_map = A streamed backup cannot carry both the in-place tablespace "{$path}" and the tablespace at "{$far}": that path is longer than the 99 bytes a tar header holds, so the server must name its tablespaces in its tablespace map, and it then sends nothing of a tablespace made in place. Back up with --direct, or move the tables of one of them into another tablespace (ALTER TABLE ... SET TABLESPACE) and drop it
partial_copy_removed = What this run wrote into "{$path}" was removed: a partial copy is of no use
target_in_use = "{$path}" is being filled by another run: it is not written to by this one
target_swapped = "{$path}" is no longer the directory this run claimed (it was moved, or something else was put at its path): nothing more is written there
partial_copy_left = "{$path}" holds a partial copy that could not be removed; remove it before the next run

catalog_locked = Another dorvane command is working on the backups directory "{$path}" (backup, restore, remove and validate each hold it while they run); run this command again when it has ended
backups_dir_inside_data_dir = The backups directory "{$catalog_dir}" lies inside the data directory "{$data_dir}": a backup would copy itself and leave files in the cluster's own directory. Choose a backups directory outside the data directory
data_dir_inside_backups_dir = The data directory "{$data_dir}" lies inside the backups directory "{$catalog_dir}": choose a backups directory outside the data directory
status_changing = Changing
prev_backup_is_changing = Previous backup {$prev_id} is being changed: an interrupted `dorvane validate -B {$catalog_dir} -i {$prev_id} -t nxd-checksum -e` left it so. Run that command again to complete it.
backup_being_changed = Backup {$identifier} is being changed: an interrupted `validate -t nxd-checksum -e` left its files partly rewritten. Run that command again to complete it.
partial_backup_removed = The partial files of backup {$identifier} were removed from "{$path}": {$freed} freed
partial_backup_left = The partial files of backup {$identifier} in "{$path}" could not all be removed ({$freed} freed): {$error}. Remove the backup with `dorvane remove`
file_system_write_error = Could not write "{$path}" on the file system mounted at "{$mount}" ({$available} available)
backups_dir_of_other_user = The backups directory "{$path}" belongs to the user {$owner}, and what {$command} writes there must stay that user's, while this command runs as {$user}: nothing was written. For backups of {$user}'s own, root gives the directory to {$user} with: chown -R {$user}: "{$path}"
permission_denied_hint = Permission denied on "{$path}": "{$dir}" belongs to the user {$owner}, while this command runs as {$user}. If it is to be {$user}'s, root gives it to {$user} with: chown {$user}: "{$dir}"
permission_denied_missing_hint = Permission denied on "{$path}", which does not exist yet: the nearest existing directory, "{$dir}", belongs to the user {$owner}, while this command runs as {$user}. Root makes it for {$user} with: install -d -o {$user} "{$path}"
open_files_hint = The run reached its limit of {$limit} open files at "{$path}": raise it (ulimit -n in the shell, LimitNOFILE= for a service) and run the command again
