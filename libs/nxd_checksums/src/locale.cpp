/*
 * Holds the library's message texts in English and Russian and registers them with Tolmen. Each
 * text has a key, and code that reports an error names the key and its arguments, as
 * checksum_block does with checksum_mismatch_err. The tests that compare message texts run
 * setup_tolmen first.
 */
#include "nxd_checksums/locale.hpp"

namespace nxd_checksums::locale {

namespace {

// The names in braces must match the argument names given where an error is built: checksum_block
// passes calculated and contains. It also passes old_checksum and new_checksum, which this text
// does not use but which can be read from the error. In a raw string the quotes around {$path}
// need no escapes.
constexpr std::string_view k_en = R"(wrong_state = Wrong database state: {$state}. Cluster must be shut down
map_file_err = Could not map file: {$path}
db_state = DB is {$state}
checksum_ver = Data checksum version: {$ver}
not_enabled = Data checksums are not enabled in cluster
enabled = Checksums enabled in the cluster
already_enabled = Data checksums are already enabled in the cluster
disabled = Checksums disabled in the cluster
already_disabled = Data checksums are already disabled in the cluster

read_file_err = Could not read file {$path}
short_checksum_block = Block #{$num} is too short to calculate checksum
write_file_err = Could not write file {$path} to the disk

checksum_mismatch_err = Calculated checksum ({$calculated}) does not match the checksum of the block ({$contains})
new_page_reached = New Page reached
unexpected_err = Unexpected error happened
checksum_calc_done = Checksum calculation completed
checksum_mismatch_err_in_file = Checksum verification failed in file {$file}, block {$block}: calculated checksum ({$calculated}) does not match the checksum of the block ({$contains})
possibly_encrypted_block = Possibly encrypted block {$block} in file: {$path}
could_not_read_block = Could not read block {$block} in file "{$path}": read {$curr_size} of {$size}
checksums_enabled_in_file = Checksums are enabled in file "{$path}"
checksums_verified_in_file = Checksums are verified in file "{$path}"
incorrect_file_extension = Incorrect file extension: "{$path}"

files_scanned = Files scanned: {$files}
blocks_scanned = Blocks scanned: {$blocks}
bad_blocks = Bad blocks: {$bad_blocks}
)";

// Carries the same keys and argument names as k_en, so a key added, renamed or removed there needs
// the same change here. Only the wording around the placeholders may differ.
constexpr std::string_view k_ru = R"(wrong_state = Некорректное состояние БД: {$state}. Кластер должен быть выключен
map_file_err = Невозможно разметить файл: {$path}
db_state = БД находится в состоянии: {$state}
checksum_ver = Версия контрольных сумм: {$ver}
not_enabled = Контрольные суммы не включены в кластере
enabled = Контрольные суммы включены в кластере
already_enabled = Контрольные суммы уже включены в кластере
disabled = Контрольные суммы выключены в кластере
already_disabled = Контрольные суммы уже выключены в кластере

read_file_err = Невозможно прочесть файл {$path}
short_checksum_block = Блок #{$num} слишком короткий для подсчёта контрольной суммы
write_file_err = Невозможно записать файл {$path} на диск

checksum_mismatch_err = Подсчитанная контрольные сумма {$calculated}, однако блок содержит {$contains}
new_page_reached = Новая станица достигнута
unexpected_err = Произошла неожиданная ошибка
checksum_calc_done = Вычисление контрольных сумм завершено
checksum_mismatch_err_in_file = Проверка контрольной суммы завершилась с ошибкой в файле {$file}, блок {$block}: подсчитанная контрольные сумма {$calculated}, но блок содержит {$contains}
possibly_encrypted_block = Возможно зашифрованный блок {$block} в файле: {$path}
could_not_read_block = Невозможно прочесть блок {$block} в файле "{$path}": прочитано {$curr_size} из {$size}
checksums_enabled_in_file = Контрольные суммы включены для файла "{$path}"
checksums_verified_in_file = Контрольные суммы проверены в файле "{$path}"
incorrect_file_extension = Неверное расширение файла: "{$path}"

files_scanned = Файлов просканировано: {$files}
blocks_scanned = Блоков просканировано: {$blocks}
bad_blocks = Плохие блоки: {$bad_blocks}
)";

}  // namespace

// Both views point at constants with static storage, so they stay valid for the whole run.
std::string_view catalog_en() { return k_en; }
std::string_view catalog_ru() { return k_ru; }

std::expected<void, tolmen::TOLMENError> setup_tolmen() {
    auto en = tolmen::Tolmen::add_resource_lazily("en", k_en);
    // An English failure is returned at once and Russian is not tried. If only Russian fails, the
    // caller gets that error although the English call has already succeeded.
    if (!en) {
        return en;
    }
    return tolmen::Tolmen::add_resource_lazily("ru", k_ru);
}

}  // namespace nxd_checksums::locale
