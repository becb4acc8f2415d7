// The control-file module's own message catalogs.
#include <mutex>

#include "nxdx/pure/control_file.hpp"

namespace nxdx::pure::control_file::locale {

namespace {

// One message per line, as key = text. The keys are those passed to path_error and returned by
// db_state_key, so renaming one there means renaming it in both catalogs. {$path} is filled from
// the message argument named path.
constexpr std::string_view k_en = R"(control_file__write_file_err = Could not write file {$path} to the disk
control_file__read_control_file_err = Could not read control file from {$path}
control_file__wrong_control_file = Wrong Control File: {$path}
control_file__map_file_err = Could not map file: {$path}

control_file__on_startup = starting up
control_file__shutdowned = shutdown
control_file__shutdowned_in_recovery = shutdown in recovery
control_file__shutdowning = shutdowning
control_file__in_crash_recovery = in crash recovery
control_file__in_archive_recovery = in archive recovery
control_file__in_production = in production
control_file__unknown_db_state = unrecognized database state
)";

// Has the same set of keys as the English catalog; a key added to one belongs in the other too.
constexpr std::string_view k_ru = R"(control_file__write_file_err = Невозможно записать файл {$path} на диск
control_file__read_control_file_err = Невозможно прочесть управляющий файл по пути {$path}
control_file__wrong_control_file = Неверный управляющий файл: {$path}
control_file__map_file_err = Невозможно разметить файл: {$path}

control_file__on_startup = запуск
control_file__shutdowned = выключен
control_file__shutdowned_in_recovery = выключен в восстановлении
control_file__shutdowning = выключение
control_file__in_crash_recovery = восстановление после сбоя
control_file__in_archive_recovery = восстановление из архива
control_file__in_production = в работе
control_file__unknown_db_state = нераспознанное состояние
)";

// Held during the whole registration, so two threads calling at once cannot both add the catalogs.
std::mutex g_mutex;
bool g_registered = false;

}  // namespace

std::string_view catalog_en() { return k_en; }
std::string_view catalog_ru() { return k_ru; }

// May be called any number of times: after one success, later calls return at once without
// touching the catalogs.
std::expected<void, tolmen::TOLMENError> setup_tolmen() {
    std::lock_guard lock(g_mutex);
    if (g_registered) {
        return {};
    }
    auto en = tolmen::Tolmen::add_resource_lazily("en", k_en);
    if (!en) {
        return en;
    }
    auto ru = tolmen::Tolmen::add_resource_lazily("ru", k_ru);
    if (!ru) {
        return ru;
    }
    // Set only after both catalogs were added, so a call that failed does not count and the next
    // one tries again.
    g_registered = true;
    return {};
}

}  // namespace nxdx::pure::control_file::locale
