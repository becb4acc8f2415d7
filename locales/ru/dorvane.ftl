# main
unable_show_backups_list = Не удалось показать список резервных копий в "{$path}"
backup_error = Ошибка при создании резервной копии
restore_error = Ошибка при восстановлении резервной копии {$identifier}
restore_wal_error = Ошибка при восстановлении WAL-файла "{$file_path}"
increment_apply_error = Ошибка при применении инкрементного файла "{$file_path}"
remove_error = Ошибка при удалении резервных копий
validate_error = Не удалось проверить резервную копию
unable_get_wal_name = Не удалось получить имя WAL-файла из "{$path}"
replica_error = Не удалось создать реплику сервера
backups_dir_not_found = Каталог резервных копий "{$path}" не существует (создаёт его только backup)
no_catalog_in_backups_dir = "{$path}" не является каталогом резервных копий: в нём нет catalog.json (создаёт его только backup)
wal_not_in_archive = В архиве WAL нет файла "{$file_path}"
size_with_bytes = {$size} ({$bytes} байт)
progress_checksum = Контрольная сумма {$identifier}
progress_restore = Восстановление {$identifier}
progress_copy = Копирование {$identifier}
progress_receive = Получение
progress_pages = Проверка страниц
progress_remove = Удаление
run_interrupted = Команда {$command} прервана сигналом {$signal}
run_interrupted_removed = Команда {$command} прервана сигналом {$signal}; записанное ею удалено: {$paths}
run_interrupted_left = Команда {$command} прервана сигналом {$signal}; в "{$path}" осталась неполная копия, которую не удалось удалить: удалите её перед следующим запуском
run_interrupted_remote_left = Команда {$command} прервана сигналом {$signal}; в "{$path}" на удалённом узле может остаться неполная копия: удалите её перед следующим восстановлением
backup_interrupted = Создание резервной копии прервано сигналом {$signal}; копия {$identifier} отмечена как отменённая, её неполные файлы удалены
backup_interrupted_complete = Создание резервной копии прервано сигналом {$signal} после её завершения: копия {$identifier} отмечена как завершённая
backup_interrupted_recorded = Создание резервной копии прервано сигналом {$signal} после его окончания: копия {$identifier} имеет статус {$status}
run_taking_back = Команда {$command} остановлена сигналом {$signal}: записанное ею удаляется
backup_interrupted_left = Создание резервной копии прервано сигналом {$signal}; неполные файлы копии {$identifier} остались в "{$path}": удалите копию командой `dorvane remove`

# backup
make_dir_error = Не удалось создать каталог "{$path}"
start_backup = Не удалось начать резервное копирование
stop_backup = Не удалось завершить резервное копирование
load_catalog = Не удалось загрузить каталог из "{$path}"
canonicalize_path_error = Ошибка канонизации "{$error}" для пути каталога: "{$path}"
create_catalog_path = Не удалось создать каталог резервных копий "{$path}"
lock_catalog = Не удалось заблокировать путь каталога: "{$path}"
catalog_error = Ошибка каталога
no_previous_backup = Предыдущая резервная копия не найдена
wrong_database_state = Нельзя сделать резервную копию, когда база данных находится в состоянии {$state}
no_client_but_db_is_active = База данных активна, но параметры подключения не заданы
client_connection = Ошибка подключения клиента к базе данных
write_to_backup = Не удалось записать файл "{$file_name}" в резервную копию {$identifier}
stream_unpacking_failed = Не удалось записать полученную резервную копию в "{$to}"
unpacking_file_failed = Не удалось распаковать "{$file}" из архива "{$archive_path}" в "{$to}"
file_size_from_header = Не удалось получить размер файла из tar-заголовка потока
from_stream = из потока
using_cdc = Для поиска изменённых страниц используется CDC
using_binary_comparison = Для поиска изменённых страниц используется побайтовое сравнение
please_use_host_and_port = Укажите параметры подключения с помощью ключей --user, --host и --port
no_progenitor_backup = Не найдена исходная резервная копия для {$relative_id}
backup_identifier = Идентификатор резервной копии: {$identifier}
slotname_without_stream = Параметр --slotname={$slot_name} можно использовать только вместе с -X stream. Для этой резервной копии он будет проигнорирован.
compress_level_deprecated = Параметр `--compress-level` устарел и больше не влияет на работу программы.
archive_incremental_warning = Родительская резервная копия сжата; поиск изменённых страниц в её архивах может занять некоторое время
start_lsn_info = Начальный LSN = {$start_lsn}
stop_lsn_info = Конечный LSN = {$stop_lsn}
param_provided_not_used = Параметр {$param} задан, но не используется
incorrect_database_state = Некорректное состояние базы данных: {$state}
previous_backup_not_found = Предыдущая резервная копия {$identifier} не найдена
prev_backup_is_err = Предыдущая резервная копия завершилась с ошибкой. Чтобы сделать новую резервную копию в этой цепочке, удалите повреждённую копию командой `dorvane remove -B {$catalog_dir} -i {$prev_id}` или используйте параметр `--skip-broken`.
prev_backup_is_in_progress = Предыдущая резервная копия ещё не завершена (или копирование было прервано извне). Дождитесь окончания этого процесса или удалите некорректную копию командой `dorvane remove -B {$catalog_dir} -i {$prev_id}`.
prev_backup_cancelled = Предыдущая резервная копия была отменена. Удалите некорректную копию командой `dorvane remove -B {$catalog_dir} -i {$prev_id}`.
uncompressed_backup_size = Размер несжатой резервной копии: {$size}
compressed_backup_size = Размер сжатой резервной копии: {$size}
backup_finished_msg = Резервное копирование завершено, идентификатор: {$identifier}, контрольная сумма: {$checksum}
compress_size_cmp = Размер несжатой резервной копии {$uncompressed_size}, размер сжатой {$compressed_size}, что в {$how_effective} раз меньше
column_id = ID
column_status = статус
column_size = размер
column_compressed_size = сжатый размер
column_kind = тип
column_is_compressed = сжата
column_start_lsn = начальный lsn
column_parent = родитель
column_start_time = время начала
column_end_time = время окончания
column_comment = комментарий
cluster_version = версия кластера
dorvane_version = версия dorvane

# catalog
backup_identifier_exists = Идентификатор резервной копии "{$identifier}" уже существует
catalog_load_error = Не удалось загрузить сведения каталога из "{$path}"
catalog_save_error = Не удалось сохранить сведения каталога в "{$path}"
catalog_flush_error = Не удалось сбросить на диск файл каталога "{$path}"
catalog_serialization_error = Не удалось сериализовать сведения каталога
catalog_deserialization_error = Не удалось десериализовать сведения каталога
unexpected_cluster_version = Неожиданная версия кластера {$version}
catalog_path_changed = Путь каталога изменён на "{$path}"
refuse_to_create_catalog = Отказ в создании каталога в этой функции
status_done = Завершена
status_in_progress = Выполняется
status_cancel = Отменена
status_error = Ошибка
kind_full = Полная (прямая)
kind_incremental = Инкрементная (прямая)
kind_full_stream = Полная (потоковая)
kind_incremental_stream = Инкрементная (потоковая)
invalid_backup_identifier = Каталог "{$path}" содержит недопустимый идентификатор резервной копии "{$identifier}"; идентификатор может состоять только из цифр и заглавных латинских букв
incomplete_backup_chain = Цепочка резервной копии {$identifier} не доходит до завершённой полной резервной копии: копия, на которой она основана, отсутствует в каталоге или не завершена
failure_not_recorded = Сбой не удалось записать и в каталог
marked_removal_failed = Не удалось довести до конца удаление частично удалённого каталога резервной копии "{$path}": {$error}
catalog_not_updated = Не удалось обновить каталог "{$path}" (незавершённые резервные копии показаны как отменённые, но не записаны так): {$error}
wal_segment_size_mismatch = Сегмент WAL "{$path}" содержит {$size} байт, а не один целый сегмент (в его заголовке указано {$segment_size})
wal_archive_asked_for = "{$file_path}" — сжатый архив, в котором нет ни сегмента, ни файла истории: укажите файл WAL под его собственным именем
database_dir_of_another_cluster = Каталог данных "{$path}" принадлежит другому кластеру, а не серверу, к которому выполнено подключение (системный идентификатор {$dir_identifier}, у сервера {$server_identifier}); ничего не скопировано
database_dir_of_a_standby = Каталог данных "{$path}" не тот, с которым работает сервер, к которому выполнено подключение: его управляющий файл говорит "in archive recovery" (каталог резервного сервера), а сервер не в режиме восстановления; ничего не скопировано
database_dir_of_a_primary = Каталог данных "{$path}" не тот, с которым работает сервер, к которому выполнено подключение: его управляющий файл говорит "in production", а сервер в режиме восстановления (резервный); ничего не скопировано
database_dir_other_timeline = Каталог данных "{$path}" не тот, с которым работает сервер, к которому выполнено подключение: его последняя контрольная точка на линии времени {$dir_timeline}, у сервера на линии времени {$server_timeline}; ничего не скопировано
database_dir_not_the_servers = Каталог данных "{$path}" не тот, с которым работает подключённый сервер: каталог данных сервера — "{$server_path}"; ничего не скопировано
database_dir_stale = Каталог данных "{$path}" не тот, с которым работает подключённый сервер: последняя контрольная точка в его управляющем файле начинается с {$dir_redo}, раньше контрольной точки {$start_lsn}, сделанной сервером при начале копирования (копия кластера, с которой не работает ни один сервер?); ничего не скопировано
stopped_cluster_server_answers = В каталоге данных "{$path}" остановленный кластер, но по параметрам подключения отвечает сервер, и его каталог данных — "{$server_path}": чтобы скопировать этот сервер, укажите его каталог данных в -D; чтобы намеренно скопировать остановленный кластер в "{$path}", не указывайте параметры подключения (-h, -p, -u, --db-name и переменные DORVANE_HOST, DORVANE_PORT, DORVANE_USER, DORVANE_DBNAME); ничего не скопировано
stopped_cluster_server_dir_unknown = В каталоге данных "{$path}" остановленный кластер, но по параметрам подключения отвечает сервер (его каталог данных прочитать не удалось): чтобы скопировать этот сервер, укажите его каталог данных в -D; чтобы намеренно скопировать остановленный кластер в "{$path}", не указывайте параметры подключения (-h, -p, -u, --db-name и переменные DORVANE_HOST, DORVANE_PORT, DORVANE_USER, DORVANE_DBNAME); ничего не скопировано
server_query_error = Не удалось выполнить запрос к серверу
archive_mode_off_warning = Архивирование WAL на сервере выключено (archive_mode): эту резервную копию нельзя восстановить без WAL от её начальной до конечной позиции; задайте archive_command с `dorvane backup-wal`
archiver_failing_msg = Ожидание архивирования сервером WAL, нужного этой резервной копии, до сегмента "{$segment}", уже {$seconds} с: архиватор сервера сообщает о {$failed_count} неудачных попытках с начала ожидания, последняя — для "{$failed_segment}" в {$time}, заархивировано файлов: {$archived_count}; для завершения копирования archive_command сервера должна выполняться успешно, причина ошибки — в журнале сервера. Резервное копирование прекращается, если за {$bound} с ничего не заархивировано
archiver_nothing_archived_msg = Ожидание архивирования сервером WAL, нужного этой резервной копии, до сегмента "{$segment}", уже {$seconds} с: за это время ничего не заархивировано, хотя архиватор не насчитал ни одной неудачной попытки (archive_command, которую вовсе нельзя запустить, например не найденная, не считается); почему archive_command не выполняется успешно, сказано в журнале сервера, а для завершения копирования она должна выполняться успешно. Резервное копирование прекращается, если за {$bound} с ничего не заархивировано
archiver_archiving_msg = Ожидание архивирования сервером WAL, нужного этой резервной копии, до сегмента "{$segment}", уже {$seconds} с: за это время заархивировано файлов: {$archived_count}, последний — "{$last_archived}"; резервная копия ждёт, пока файлы архивируются, и прекращается, если за {$bound} с не заархивировано ни одного
archive_wait_given_up = Сервер не заархивировал ни одного файла за {$bound} с, пока эта резервная копия ждала архивирования своего WAL до сегмента "{$segment}": резервное копирование прекращено, вызов остановки копирования отменён (сервер уже завершил копирование со своей стороны). Для завершения резервного копирования archive_command сервера должна выполняться успешно; почему этого не происходит, сказано в журнале сервера
archive_wait_cancel_failed = Не удалось отменить вызов остановки копирования на сервере, ожидающий архивирования: {$reason}
file_vanished_msg = "{$file_path}" исчез во время копирования; пропущен (воспроизведение WAL восстановит его)
unlisted_tablespace_skipped = "{$path}" появился в каталоге данных после начала резервного копирования и не копируется: воспроизведение WAL создаст это табличное пространство в расположении, указанном в его CREATE TABLESPACE
dangling_link_skipped = Символическая ссылка "{$path}" никуда не ведёт; она пропущена и в резервную копию не входит
link_loop_skipped = Символическая ссылка "{$path}" ведёт в петлю ссылок; она пропущена и в резервную копию не входит
link_back_skipped = Символическая ссылка "{$path}" ведёт обратно в "{$ancestor}", каталог, который уже копируется; она пропущена и в резервную копию не входит
unreachable_link_skipped = По символической ссылке "{$path}" перейти нельзя ({$reason}); она пропущена и в резервную копию не входит
path_too_long_skipped = Путь "{$path}" длиннее, чем допускает система; он пропущен вместе со всем, что под ним, и в резервную копию не входит

# client
unexpected_db_error = Непредвиденная ошибка базы данных
connection_params_missing = Не заданы параметры подключения
input_password = Введите пароль
password_prompt_failed = Сервер требует пароль, пароль не задан, и прочитать его с терминала не удалось
password_on_command_line_warning = Пароль задан в командной строке (-W/--password): другие локальные пользователи могли увидеть его в списке процессов, пока программа его не скрыла; переменная DORVANE_PASSWORD или ввод с терминала не показывают пароль в списке процессов
create_replication_slot = Не удалось создать слот репликации
failed_to_connect = Не удалось подключиться к серверу: {$settings}
connection_settings = пользователь "{$user}" ({$user_source}), база данных "{$database}" ({$database_source}), узел "{$host}" ({$host_source}), порт {$port} ({$port_source})
setting_given = задан
setting_default = по умолчанию
peer_authentication_hint = Через сокет сервер пускает этого пользователя только от пользователя операционной системы с тем же именем (аутентификация peer): запустите команду от имени пользователя операционной системы, под которым работает сервер, например "sudo -u {$user} dorvane …"
cdc_version_mismatch = Несовпадение версии CDC: ожидалась {$expected}, найдена {$actual}
parse_cdc_version_error = Не удалось разобрать версию CDC: {$version}
starting_backup_msg = Начало резервного копирования...
offline_copy_msg = Кластер в "{$path}" остановлен: это копия его файлов в выключенном состоянии, включая WAL, без обращений к серверу
cluster_ran_during_copy = Кластер в "{$path}" работал, пока его копировали: его последняя контрольная точка сместилась с {$before_lsn} ({$before_time}) на {$after_lsn} ({$after_time}), поэтому копия может смешивать файлы до и после этого; она не сохранена. Сделайте резервную копию кластера снова, пока он остановлен, или при работающем сервере
offline_copy_options_unused = Кластер в "{$path}" остановлен, и по параметрам подключения не отвечает ни один сервер: они не используются, это копия в выключенном состоянии; чтобы намеренно скопировать остановленный кластер, не указывайте параметры подключения
waiting_for_checkpoint_msg = Ожидание завершения контрольной точки сервера; растянутая контрольная точка может занять большую часть checkpoint_timeout...
waiting_for_fast_checkpoint_msg = Ожидание завершения контрольной точки сервера...
checkpoint_done_msg = Контрольная точка сервера завершена
progress_checkpoint = Ожидание контрольной точки сервера
stopping_backup_msg = Завершение резервного копирования...

# common_errors
copy_file_error = Не удалось скопировать файл "{$from}" в "{$to}"
make_dir_error_common = Ошибка создания каталога, путь: "{$path}"
create_temp_dir_error_common = Ошибка создания временного каталога
remove_temp_dir_error_common = Ошибка удаления временного каталога
walk_dir_error = Ошибка обхода каталога
open_file_error = Не удалось открыть файл "{$path}"
create_file_error = Не удалось создать файл "{$path}"
flush_error = Не удалось сбросить на диск файл "{$path}"
metadata_error = Не удалось получить метаданные файла "{$path}"
prefix_error = Ошибка отделения префикса, путь: "{$path}"
write_file_error = Не удалось записать файл в "{$path}"
read_file_error = Не удалось прочитать файл: "{$path}"
not_found = "{$path}" не найден. Достаточно ли у вас прав?
parent_dir_not_found = Не найден родительский каталог файла: "{$path}"
permission_set_error = Не удалось установить права доступа для "{$path}"
canonicalize_error_common = Не удалось канонизировать путь "{$path}"
join_thread_error = Не удалось дождаться завершения потока
send_end_wal = Не удалось передать конечную позицию WAL
lsn_str_parse = Не удалось разобрать LSN
no_tablespace_error = Нет сведений о табличном пространстве
parse_db_oid_from_path_component = Не удалось получить OID базы данных из компонента пути "{$path}"
create_symlink_failed = Не удалось создать символическую ссылку "{$from}" на "{$to}"
backup_checksum_mismatch = Неверная контрольная сумма резервной копии "{$id}": ожидалась "{$expected}", получена "{$found}"
finish_archive_error = Не удалось завершить архив "{$path}"

# compression
append_file_error = Не удалось добавить файл "{$path}"
append_dir_error = Не удалось добавить каталог "{$path}"
append_wal_file_error = Не удалось добавить WAL-файл в архив "{$archive_path}"
append_timeline_file_error = Не удалось добавить файл истории линии времени в архив "{$archive_path}"
encoder_build_failed = Не удалось создать кодировщик для "{$path}"
unexpected_io_error = Непредвиденная ошибка ввода-вывода
archive_entries_error = Не удалось получить записи архива "{$path}"
archive_header_size_error = Не удалось получить размер записи архива "{$path}"
unpacking_failed = Не удалось распаковать архив "{$archive_path}" в "{$to}"
not_enough_temporary_space = В локальном временном каталоге "{$path}" свободно {$available} байт, меньше, чем {$needed} байт самого большого файла в "{$archive_path}", который удалённое восстановление размещает там: укажите в TMPDIR файловую систему побольше
archive_info_write = Не удалось сериализовать метаданные архива
archive_info_read = Не удалось десериализовать метаданные архива
tablespace_catalog_error = Ошибка табличного пространства в каталоге
path_from_tar_header = Не удалось получить путь из tar-архива "{$path}"
control_file_error = Ошибка управляющего файла
file_not_found_in_archive_error = Файл "{$file_path}" не найден в архиве "{$archive_path}"
creating_directory_msg = Создание каталога {$directory_path}
copying_file_msg = Копирование файла {$file_path}

# config
config_load_error = Не удалось загрузить конфигурацию из "{$path}"
config_read_error = Не удалось прочитать конфигурацию из "{$path}"
config_write_error = Не удалось записать параметр конфигурации "{$path}"
config_flush_error = Не удалось сбросить конфигурацию на диск в "{$path}"
pg_config_create_error = Не удалось создать файл конфигурации "{$path}"
config_value_error = Не удалось записать параметр конфигурации "{$name}" в "{$path}": значение содержит перевод строки или символ NUL
create_file_msg = Запись нового файла настроек "{$path}"

# fs_utils
incremental_copy_error = Не удалось сделать инкрементную копию файла "{$file_path}"
removing_incorrect_symlink = Удаление некорректной символической ссылки "{$path}"
incremental_file_copy_msg = Инкрементное копирование файла "{$path}"
not_a_file_msg = "{$path}" не является файлом, пропуск
read_symlink_failed = Не удалось прочитать символическую ссылку "{$path}"
archive_error = Ошибка архива
invalid_wal_seg_size = Недопустимый размер сегмента WAL {$size}: он должен быть степенью двойки от 1 МиБ до 1 ГиБ

# remove
remove_dir = Ошибка при удалении каталога, путь: "{$path}"
remove_file = Ошибка при удалении файла "{$path}"
no_backup_found_to_remove = Резервная копия {$identifier} для удаления не найдена в "{$catalog_path}"
removing_directory_msg = Удаление каталога "{$directory_path}"
removing_file_msg = Удаление файла "{$file_path}"
backup_deleted_msg = Резервная копия {$identifier} удалена
backup_chain_deleted_msg = Резервные копии {$identifiers} удалены
found_dangling_wal_file_to_remove_msg = Найден лишний WAL-файл для удаления "{$path}"
delete_backups_prompt = Будут удалены следующие резервные копии:
delete_cannot_be_undone = Вы уверены? Это действие нельзя отменить!
backup_info = {$identifier} от {$start_time}
backup_info_comment = комментарий: {$comment}
no_backups_to_remove = Резервные копии для удаления не найдены
remove_needs_yes = Ни одна резервная копия не удалена: нет терминала для подтверждения удаления (стандартный ввод не является терминалом, как при запуске из cron или через конвейер); добавьте --yes, чтобы удалять без вопроса

# restore
backup_not_found = Резервная копия с идентификатором {$identifier} не найдена
incremental_restore_error = Не удалось восстановить инкрементную резервную копию {$identifier}
unarchive_error = Не удалось распаковать резервную копию {$identifier}
unarchive_wal_error = Не удалось распаковать {$source_wal} в {$destination_path}
no_backup_found_to_restore = Не удалось восстановить: резервные копии с идентификатором {$identifier} не найдены в каталоге "{$catalog_path}"
get_file_name_error = Не удалось получить имя файла "{$path}"
wal_rename_error = Не удалось переименовать WAL-файл из "{$from}" в "{$to}"
start_backup_is_not_done = Нельзя восстановить данные из незавершённой резервной копии
skipping_file_msg = Пропуск повреждённого файла карты "{$path}"
incorrect_lsn_value = Некорректное значение "{$param}" параметра "target-lsn": это не LSN
incorrect_lsn_must_be_greater_than = Некорректное значение "{$param}" параметра "target-lsn": оно должно быть больше "{$stop_lsn}"
incorrect_target_time_value = Некорректное значение "{$param}" параметра "target-time". Используйте формат "%Y-%m-%d %H:%M:%S%.f%z" для времени с часовым поясом или "%Y-%m-%d %H:%M:%S%.f" для местного времени.
target_time_must_be_later_than = Некорректное значение "{$param}" параметра "target-time": оно должно быть позже "{$after_time}"
target_time_skipped = Некорректное значение "{$param}" параметра "target-time": такого местного времени нет в часовом поясе {$zone}, часы которого его пропускают (смещение от UTC меняется с {$before} на {$after}). Укажите время вне пропущенного часа или время со смещением от UTC
target_time_repeated = Некорректное значение "{$param}" параметра "target-time": это местное время неоднозначно в часовом поясе {$zone}, часы которого показывают его дважды (со смещением от UTC {$earlier_offset} и затем {$later_offset}). Укажите его со смещением от UTC: "{$earlier}" для первого, "{$later}" для второго
empty_target_value = Значение "--{$option}" пусто: восстановление без цели воспроизвело бы весь архив WAL. Укажите цель или не указывайте параметр
incorrect_target_xid_value = Некорректное значение "{$param}" параметра "target-xid": номер транзакции записывается десятичными цифрами без знака и ведущего нуля, не больше 18446744073709551615, и его идентификатор транзакции (младшие 32 бита) не меньше 3, как его показывают txid_current() или pg_waldump ("tx:")
target_name_too_long = Некорректное значение "{$param}" параметра "target-name": имя точки восстановления не длиннее {$max} байт
recovery_target_time_written = Восстановление остановится на целевом времени "{$value}", то есть {$utc}
remote_dorvane_not_found = На удалённом узле нет dorvane: "dorvane apply-inc --version" не найдена в PATH удалённого входа (код завершения 127); установите туда dorvane {$wanted}
remote_dorvane_probe_failed = "dorvane apply-inc --version" завершилась на удалённом узле с кодом {$status}: {$text}; там нужна работающая dorvane {$wanted}
remote_dorvane_other_version = На удалённом узле установлена "{$found}", а для этого восстановления нужна dorvane {$wanted} (тот же старший и младший номер выпуска); установите туда dorvane {$wanted}
remote_dorvane_exec_error = Утилита dorvane на удалённом узле сообщила об ошибке: {$text}
remote_dir_not_empty = Удалённый каталог "{$path}" не пуст
ssh_error = Ошибка SSH: {$text}
missing_local_file = Отсутствует локальный файл по пути: "{$path}"
remote_path_not_dir = Ожидалось, что удалённый путь "{$path}" является каталогом, но это не так
remote_path_not_file = Ожидалось, что удалённый путь "{$path}" является файлом, но это не так
file_read_or_write_error = Ошибка чтения или записи файла: "{$reason}"
connection_error = Ошибка подключения к удалённому узлу: "{$reason}"
destination_path_must_contain_folder = Путь назначения должен содержать родительский каталог: "{$path}"
restoring_files_from_full_backup_msg = Восстановление файлов из полной резервной копии {$identifier}
restoring_files_from_inc_backup_msg = Восстановление файлов из инкрементной резервной копии {$identifier}
inc_restore_wait_msg = Инкрементное восстановление может занять некоторое время...
restore_finished = Резервная копия {$identifier} восстановлена в "{$path}". Перед запуском сервера на ней сделайте владельцем каталога пользователя операционной системы, от имени которого работает сервер (chown -R), а для проверочной копии рядом с работающим сервером задайте в её настройках другой порт и archive_mode = off, чтобы она не мешала серверу и не писала в его архив WAL; затем запустите её, например командой pg_ctl -D "{$path}" start
restore_finished_remote = Резервная копия {$identifier} восстановлена в "{$path}" на удалённом узле. Перед запуском сервера на ней там сделайте владельцем каталога пользователя операционной системы, от имени которого работает сервер (chown -R), а для проверочной копии рядом с работающим сервером задайте в её настройках другой порт и archive_mode = off, чтобы она не мешала серверу и не писала в его архив WAL; затем запустите её, например командой pg_ctl -D "{$path}" start
wal_directory_without_wal = В "{$path}" нет подкаталога "wal", поэтому восстановленный сервер не найдёт архивных WAL сверх тех, что есть в резервной копии: каталог WAL (--wal-directory, по умолчанию каталог резервных копий) — это каталог, переданный в `dorvane backup-wal -B`, в котором лежит "wal", а не сам каталог "wal"
ssh_bad_port = Порт в удалённом адресе "{$address}" не является числом от 1 до 65535
known_hosts_unreadable = Не удалось прочитать файл известных узлов "{$path}" для проверки ключа узла: {$reason}
host_key_unknown = Ключ узла {$host} не указан в "{$path}"; проверьте ключ и добавьте его (например, с помощью ssh-keyscan) перед восстановлением на этот узел
host_key_changed = Ключ узла {$host} отличается от указанного в "{$path}": возможна подмена узла, подключение отклонено
ssh_agent_no_identities = В агенте SSH нет ключей (no identities found in the ssh agent): добавьте ключ командой ssh-add или укажите пароль в --connection
ssh_agent_identities_refused = Ни один из ключей агента SSH ({$count}) не принят для пользователя "{$user}"
remote_command_signal = Удалённая команда завершена сигналом {$signal}
remote_command_no_status = Удалённая команда завершилась, не сообщив код завершения
remote_command_timeout = Удалённая команда "{$command}" не завершилась за {$seconds} с и была остановлена
host_key_revoked = Ключ узла {$host} отмечен как отозванный в "{$path}": подключение отклонено

# incremental/mod
file_name_missing = Не удалось выделить имя файла из пути: "{$path}"
restoring_file_msg = Восстановление файла "{$path}"
start_lsn_missing = Нельзя сделать инкрементную резервную копию на основе {$identifier}: отсутствует начальный LSN.
broken_map_file_removed = Не удалось применить инкремент к файлу карты "{$path}"; файл удалён, сервер построит его заново

# incremental/bitmap
unexpected_serialization_error = Непредвиденная ошибка сериализации
unexpected_deserialization_error = Непредвиденная ошибка десериализации
unexpected_end_of_incremental_file = Неожиданный конец инкрементного файла
write_incremental_file = Не удалось записать в инкрементный файл
write_pages = Не удалось записать изменённые страницы
seek_error = Не удалось перейти к позиции в файле
flush_error_incremental = Не удалось сбросить данные на диск
incorrect_cdc_data = Некорректные данные CDC
cdc_parse = Не удалось разобрать данные CDC

# catalog/backward_compatibility/mod
can_not_parse_catalog_within_known_versions = Не удалось разобрать сведения каталога ни в одной из известных версий
seek_catalog_error = Не удалось перейти к началу файла каталога "{$path}"
catalog_version_upgraded = Версия каталога успешно обновлена
upgrade_backup_with_error_status = Резервная копия {$identifier} завершилась с ошибкой и не может быть обновлена!
upgrade_backup_with_in_progress_status = Резервная копия {$identifier} не завершена (возможно, прервана извне) и не может быть обновлена!
delete_backup = Удалить резервную копию? Если ответить «нет», сведения о копии будут удалены из каталога, а её каталог останется, и dorvane больше не сможет с ней работать.

# directory/mod
is_not_a_directory = "{$path}" не является каталогом
invalid_database_dir = "{$path}" не является корректным каталогом базы данных
invalid_remove_dir = "{$path}" не является корректным каталогом для удаления
invalid_restore_dir = "{$path}" не является корректным каталогом для восстановления из него
invalid_empty_dir = "{$path}" не подходит как каталог для восстановления (не пуст)
target_inside_backups_dir = Целевой каталог "{$path}" находится внутри каталога резервных копий "{$catalog_dir}": восстановленный кластер был бы записан в дерево самих резервных копий. Выберите целевой каталог вне каталога резервных копий
backups_dir_inside_target = Каталог резервных копий "{$catalog_dir}" находится внутри целевого каталога "{$path}": выберите целевой каталог вне каталога резервных копий
target_inside_wal_archive = Целевой каталог "{$path}" находится внутри каталога WAL "{$wal_directory}" (--wal-directory), из которого восстановленный сервер читает архивные WAL. Выберите целевой каталог вне его
wal_archive_inside_target = Каталог WAL "{$wal_directory}" (--wal-directory) находится внутри целевого каталога "{$path}": выберите целевой каталог вне каталога WAL

# files/mod
is_not_a_file = "{$path}" не является файлом
is_not_an_archive_file = "{$path}" не является файлом архива

# remote/backup
cluster_version_get = Не удалось получить версию кластера из базы данных "{$database}" ({$database_source}; --db-name задаёт базу данных для запроса)
replication_backup_start = Не удалось начать резервное копирование по протоколу репликации
replication_backup_stream_resolve = Не удалось получить следующий элемент потока резервной копии
replication_system_information = Не удалось получить сведения о системе
start_replication_wal_stream = Не удалось получить поток WAL
reuse_replication_slot = Используется существующий слот репликации "{$slot}"
permanent_replication_slot = Слот репликации "{$slot}" постоянный: он остаётся на сервере после этого запуска и не даёт удалять WAL, пока его не удалят
replication_wal_stream_resolve = Не удалось получить следующий элемент потока WAL
get_timeline_history_file = Не удалось получить файл истории линии времени
done_wal_stream = Не удалось завершить поток WAL
waiting_wal_stream = Ожидание завершения потока WAL...
start_position_timeout = Начальная позиция не пришла за {$limit} с ожидания контрольной точки сервера, а спросить сервер о ходе копии не удалось (предел: две растянутые контрольные точки по его checkpoint_timeout, {$checkpoint_timeout} с, плюс {$silence_rule}): сервер или сеть перестали отвечать, или контрольная точка длилась дольше{$hint}
start_position_no_answer = Начальная позиция не пришла за {$waited} с: сервер не ответил на вопрос о копии за {$silence} с ({$silence_rule}): сервер или сеть перестали отвечать{$hint}
start_position_no_progress = Начальная позиция не пришла за {$waited} с: сервер отвечал, но копия не продвинулась за {$silence} с после его контрольной точки ({$silence_rule}): остановилась сеть или отправка на сервере
silence_rule_twice = удвоенный wal_sender_timeout сервера, {$wal_sender_timeout} с
silence_rule_zero = {$silence} с, так как wal_sender_timeout сервера равен 0
start_position_fast_hint = . Без -f сервер сначала завершает уже идущую контрольную точку, затем делает для копии растянутую; с -f он делает её сразу
wal_stream_end_warning = WAL до конечной позиции копии записан и сброшен на диск, но закрыть соединение WAL не удалось: {$error}
server_skipped_file = Сервер пропустил "{$file}": это не обычный файл и не каталог (например, символическая ссылка); в копии его нет
backup_lacks_skipped_files = В резервной копии нет {$count} файлов, пропущенных сервером: {$files}. Потоковая копия не содержит символических ссылок, кроме табличных пространств; `dorvane backup --direct` копирует то, на что указывают такие ссылки
replica_lacks_skipped_files = В новом резервном сервере нет {$count} файлов, пропущенных сервером: {$files}. Поместите их на место до его запуска
replica_finished = Резервный сервер готов в "{$path}" и после запуска следует за основным. Перед запуском сделайте владельцем каталога пользователя операционной системы, от имени которого работает сервер (chown -R), а на узле основного сервера задайте в его настройках другой порт; затем запустите его, например командой pg_ctl -D "{$path}" start
query_completed = Запрос выполнен

# subcommands/backup/
cluster_catalog_version_mismatch = Нельзя сделать инкрементную резервную копию на основе копии {$identifier}: версии кластера не совпадают. Копии разных версий в одной цепочке не поддерживаются
cdc_info = Не удалось получить сведения CDC с сервера
cdc_incremental_info = Не удалось получить карты страниц CDC для базы данных
remote_backup_error = Ошибка потокового резервного копирования
invalid_wal_file_name = "{$name}" не является именем файла WAL: нужно одно имя файла, без "/", и не "." или ".."
wal_stored_with_other_content = "{$path}" уже содержит файл WAL "{$name}" с содержимым, отличным от "{$source}"; сохранённый файл оставлен без изменений, а "{$source}" не сохранён

# subcommands/restore/
restored_without_configuration = В восстановленном каталоге нет "{$path}": сервер не запустится на нём, пока туда не положат файл конфигурации (потоковая копия не содержит файл, заданный ссылкой) или не укажут его в config_file
recovery_overrides_commented_out = В "{$path}" были настройки, которые перекрыли бы заданные этой копии, так как сервер читает этот файл последним: {$names}. Там они закомментированы, над каждой строка с причиной; остальное в файле не изменено
auto_conf_include_added = "{$path}" не включал nxd.auto.conf, куда записаны настройки этой копии, поэтому сервер, который сам не читает nxd.auto.conf, запустился бы без них. В его конец добавлена строка: {$line}
backup_auto_conf_not_included = "{$path}" не включает nxd.auto.conf: обычный сервер не читает настройки, которые туда записывают restore и replica. Восстановление или реплика из этой копии добавит строку в конфигурацию копии; добавьте её и в конец конфигурации самого кластера: {$line}
replica_finished_without_configuration = Резервный сервер создан в "{$path}", но в нём нет файла конфигурации "{$conf}", который эта команда могла бы заставить читать nxd.auto.conf, куда записан адрес ведущего сервера: он последует за ведущим, только если запустить его с конфигурацией, в которой есть строка {$line}. Перед запуском сделайте владельцем каталога пользователя операционной системы, от имени которого работает сервер (chown -R), а на узле основного сервера задайте в его настройках другой порт; затем запустите его, например командой pg_ctl -D "{$path}" start
target_time_later_than_now = Некорректное значение "{$param}" параметра "target-time": оно позже текущего времени ({$now}, с допуском {$skew} с на расхождение часов узлов). Ни один WAL до него ещё не дошёл: копия проиграла бы весь архив и остановилась, так и не запустившись
timeline_not_understood = Некорректное значение "{$param}" параметра "timeline": укажите current, latest или номер линии времени в десятичной записи
timeline_before_backup = Резервная копия {$identifier} лежит на линии времени {$backup_timeline}, более поздней, чем линия {$param}, заданная в --timeline: копия, восстанавливаемая по ней, не запустится. Не указывайте --timeline или укажите current
timeline_history_missing = В архиве WAL "{$path}" нет файла истории линии времени {$param} ("{$file}"): сервер не сможет по ней пойти, и копия не запустится
timeline_not_child = Линия времени {$param} не содержит резервную копию {$identifier}, лежащую на линии {$backup_timeline}: {$why}. Копия, восстанавливаемая по ней, не запустится; укажите --timeline current, чтобы остаться на линии времени самой копии
timeline_never_passes = её история не проходит через линию {$backup_timeline}
timeline_forks_before = её история уходит с линии {$backup_timeline} в {$switch}, раньше конца резервной копии в {$stop}
latest_follows_timelines = В архиве WAL есть линии времени новее линии резервной копии {$identifier} ({$backup_timeline}): восстановление пойдёт по линиям {$timelines} до конца архива. Чтобы остаться на линии времени самой копии, восстанавливайте с --timeline current
tablespace_map = Не удалось перенести табличное пространство

# tablespaces
no_tablespaces_info = Не удалось получить сведения о табличных пространствах из каталога
db_oids_by_ts_oid = Не удалось определить базы данных, использующие табличное пространство с OID {$tablespace_oid}
no_tablespace_info = Не удалось получить из каталога сведения о табличном пространстве для базы данных с OID {$db_oid}
no_database_path_info = Не удалось получить из каталога путь базы данных (OID: {$db_oid})
no_tablespace_oid_info = Не удалось получить OID табличного пространства из каталога
no_tablespace_with_location = Не найдено табличное пространство с расположением "{$path}"
no_tablespace_path_info = Не удалось получить путь табличного пространства из каталога
no_from_path_to_map = Не удалось перенести табличное пространство. Причина: не найдено табличное пространство с исходным путём "{$path}"
no_tablespace_to_map = Не удалось перенести табличное пространство. Причина: не найдено ни одного табличного пространства
not_a_tablespace = "{$path}" не является ни ссылкой на табличное пространство, ни каталогом табличного пространства внутри каталога данных, а ничего другого сервер в pg_tblspc не держит: уберите его из pg_tblspc и запустите резервное копирование снова

# validate
backup_checksums_ok = Контрольная сумма резервной копии верна
nxd_checksums_ok = Контрольные суммы NXD верны
no_files_to_restore = Повреждённых страниц не найдено: каталог данных не нуждается в восстановлении
tablespace_oid_is = Идентификатор табличного пространства: {$tablespace_oid}
base_tablespace = Основное табличное пространство
tablespace_location_is = Расположение табличного пространства: "{$path}"
tablespace_size_is = Приблизительный размер табличного пространства: {$size}
file_not_found_in_archive = Не удалось найти файл "{$backup_path}" в архиве "{$archive_path}"
file_not_found_in_chain = Не удалось найти файл {$path} в цепочке резервных копий {$chain}
invalid_page_header_in_file = Неверный заголовок страницы в файле {$file}, блок {$block}
more_bad_pages = ... и ещё {$count} страниц, не прошедших проверку
nxd_checksums_summary = Проверено файлов: {$files}, страниц: {$pages} (из них нулевых: {$zero_pages}); страниц, не прошедших проверку: {$bad_pages}
nxd_checksums_failed = Не прошли проверку страниц резервной копии {$id}: {$bad_pages}
repair_pages_confirm = Записать эти страницы ({$count}) в каталог данных?
zero_page_backup_differs = Блок {$block} файла "{$path}" заполнен нулями, а его копия в "{$source}" нет; нулевая страница допустима и остаётся как есть
backup_page_damaged = Блок {$block} файла резервной копии "{$path}" повреждён; резервная копия не изменяется
page_not_repairable = Блок {$block} файла "{$path}" повреждён и не может быть восстановлен из этой резервной копии: {$reason}
page_unrepairable_short = файл заканчивается внутри страницы
page_unrepairable_no_copy = ни одна резервная копия цепочки не содержит этот блок
page_unrepairable_copy_damaged = его копия в резервной копии тоже повреждена
page_unrepairable_copy_may_be_torn = копия снята, пока сервер изменял страницу, а без контрольных сумм данных её нельзя проверить
page_unrepairable_no_lsn = у страницы нет позиции журнала, поэтому нельзя исключить изменения после резервной копии
page_unrepairable_lsn_differs = её позиция журнала {$page_lsn} отличается от позиции копии {$copy_lsn}, значит страница изменена после резервной копии
database_check_summary = Проверено файлов: {$files}, страниц: {$pages}; повреждено: {$damaged}, восстановлено: {$repaired}, не восстанавливаются: {$not_repairable}, оставлено как есть: {$left}, повреждены в резервной копии: {$backup_damaged}

backup_entry_refused = "{$path}" в каталоге резервной копии не является ни обычным файлом, ни каталогом (символьная ссылка, FIFO, сокет или устройство); ничто в каталоге резервной копии не используется и ссылки не разыменовываются
backup_file_hard_linked = "{$path}" в каталоге резервной копии имеет больше одной жёсткой ссылки: запись в него изменила бы и другие имена, поэтому он не записывается
layout_link_broken = Символическая ссылка "{$path}" ведёт в "{$target}", куда попасть нельзя; без неё копия кластера не запустится, поэтому резервная копия не делается
backup_directory_moved = Каталог новой резервной копии "{$path}" изменился во время записи: каталога, в который копия писала, больше нет на его месте
validate_backup_not_done = Резервную копию "{$identifier}" нельзя проверить: её статус {$status}, а проверяется только завершённая резервная копия (Done)
database_dir_of_other_cluster = Каталог данных "{$path}" принадлежит другому кластеру, чем резервная копия {$identifier} (системный идентификатор {$cluster_identifier}, у резервной копии {$backup_identifier}); ни одна страница не сравнивалась и не исправлялась. Укажите каталог данных кластера, с которого снята резервная копия
backup_of_other_cluster = Резервная копия {$identifier} снята с кластера с системным идентификатором {$backup_identifier}, а не с кластера с системным идентификатором {$cluster_identifier}
backup_cluster_unreadable = Невозможно определить кластер, с которого снята резервная копия {$identifier}: её управляющий файл не читается
parent_of_another_cluster = Резервная копия {$identifier}, родительская для этой инкрементной копии, снята с другого кластера (системный идентификатор {$backup_identifier}), чем тот, что копируется сейчас (системный идентификатор {$cluster_identifier}); ничего не записано. Сначала сделайте полную резервную копию этого кластера или укажите его резервную копию в --from
more_encrypted_pages = ... и ещё страниц, возможно зашифрованных: {$count}
possibly_encrypted_summary = Страниц, возможно зашифрованных и не проверенных: {$count}
repair_not_confirmed = Восстановление повреждённых страниц ({$count}) не подтверждено (ответ «нет» или нет терминала для вопроса и не задан --yes); они оставлены как есть
page_unrepairable_copy_encrypted = её копия в резервной копии, возможно, зашифрована и не может быть проверена

# backwards_compatibility
cluster_version_from_archive = Не удалось получить версию кластера базы данных из архива: {$error}
get_cluster_version_error = Не удалось получить версию кластера: {$error}
unknown_version = Неизвестная версия
get_version_from_archive_error = Не удалось получить версию кластера из архива
parse_version_error = Не удалось получить версию кластера
incremental_base_backup_unsupported = Сервер не поддерживает инкрементальные базовые резервные копии (параметр FROM_LSN); сделайте вместо неё полную резервную копию
in_place_tablespace_without_map = Потоковая резервная копия не может вместить одновременно табличное пространство "{$path}", созданное внутри каталога данных, и табличное пространство в "{$far}": этот путь длиннее 99 байт, которые вмещает заголовок tar, поэтому сервер должен назвать табличные пространства в своей карте табличных пространств, а тогда он ничего не передаёт из табличного пространства, созданного внутри каталога данных. Сделайте копию с --direct или перенесите таблицы одного из них в другое табличное пространство (ALTER TABLE ... SET TABLESPACE) и удалите его
partial_copy_removed = Записанное этим запуском в "{$path}" удалено: неполная копия бесполезна
target_in_use = "{$path}" заполняется другим запуском: этот запуск в него не пишет
target_swapped = "{$path}" больше не тот каталог, который занял этот запуск (его переместили или на его место поставили другое): туда больше ничего не пишется
partial_copy_left = В "{$path}" осталась неполная копия, которую не удалось удалить; удалите её перед следующим запуском

catalog_locked = С каталогом резервных копий "{$path}" уже работает другая команда dorvane (backup, restore, remove и validate держат его, пока работают); запустите эту команду снова, когда та завершится
backups_dir_inside_data_dir = Каталог резервных копий "{$catalog_dir}" находится внутри каталога данных "{$data_dir}": резервная копия скопировала бы саму себя и оставила бы файлы в каталоге кластера. Выберите каталог резервных копий вне каталога данных
data_dir_inside_backups_dir = Каталог данных "{$data_dir}" находится внутри каталога резервных копий "{$catalog_dir}": выберите каталог резервных копий вне каталога данных
status_changing = Изменяется
prev_backup_is_changing = Предыдущая резервная копия {$prev_id} изменяется: так её оставила прерванная команда `dorvane validate -B {$catalog_dir} -i {$prev_id} -t nxd-checksum -e`. Запустите эту команду снова, чтобы завершить изменение.
backup_being_changed = Резервная копия {$identifier} изменяется: прерванная команда `validate -t nxd-checksum -e` перезаписала её файлы не полностью. Запустите эту команду снова, чтобы завершить изменение.
partial_backup_removed = Неполные файлы резервной копии {$identifier} удалены из "{$path}": освобождено {$freed}
partial_backup_left = Неполные файлы резервной копии {$identifier} в "{$path}" удалены не все (освобождено {$freed}): {$error}. Удалите резервную копию командой `dorvane remove`
file_system_write_error = Не удалось записать "{$path}" в файловую систему, смонтированную в "{$mount}" (доступно {$available})
backups_dir_of_other_user = Каталог резервных копий "{$path}" принадлежит пользователю {$owner}, и всё, что {$command} пишет в него, должно остаться его: запустите команду от его имени (sudo -u {$owner} dorvane {$command} …); ничего не записано
permission_denied_hint = Доступ к "{$path}" запрещён: он принадлежит пользователю {$owner}, а команда запущена от имени {$user}; запустите её от имени владельца (sudo -u {$owner} dorvane {$command} …)
open_files_hint = Запуск исчерпал свой предел в {$limit} открытых файлов на "{$path}": увеличьте его (ulimit -n в оболочке, LimitNOFILE= для службы) и запустите команду снова
