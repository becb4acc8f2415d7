// The entry point: registers the message catalogs, reads the command line, runs one
// subcommand and turns its failure into a logged error chain and exit status 1.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/interrupt.hpp"
#include "app/opt.hpp"
#include "app/open_files_hint.hpp"
#include "app/permission_hint.hpp"
#include "client/libpq_environment.hpp"
#include "errors/chain.hpp"
#include "errors/error.hpp"
#include "locale.hpp"
#include "nxd_checksums/locale.hpp"
#include "nxdx/pure/control_file.hpp"
#include "progressbar.hpp"
#include "tolmen/tolmen.hpp"
#include "logging/logging.hpp"

namespace {

void write_fd(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Sets up the App and runs it; the App, and with it the catalog lock, is released
// before the caller reports a failure.
std::expected<void, dorvane::app::Error> run(dorvane::app::opt::Opt opt) {
    auto app = dorvane::app::App::new_(std::move(opt));
    if (!app) {
        return std::unexpected(std::move(app).error());
    }
    return std::move(*app).execute();
}

// The program's own catalogs, then the control-file module's, then the page-checksum
// module's; the first failure stops the registration.
std::expected<void, tolmen::TOLMENError> register_catalogs() {
    for (auto setup : {&dorvane::locale::setup_tolmen, &nxdx::pure::control_file::locale::setup_tolmen,
                       &nxd_checksums::locale::setup_tolmen}) {
        if (auto registered = setup(); !registered) {
            return registered;
        }
    }
    return {};
}

// The command's name in the line that ends a run a signal stopped.
std::string command_name(const dorvane::app::opt::Opt& opt) {
    // In the order of the command variants.
    static constexpr const char* k_commands[] = {"backup",   "replica",    "restore",     "remove",   "list",
                                                 "validate", "backup-wal", "restore-wal", "apply-inc"};
    return k_commands[opt.command.index()];
}

// The commands whose stopped run leaves work to take back: a partial target, a backup
// record in progress with its partial files.
bool leaves_work_behind(const dorvane::app::opt::Opt& opt) {
    return std::holds_alternative<dorvane::subcommands::backup::BackupOpt>(opt.command) ||
           std::holds_alternative<dorvane::subcommands::backup::replica::ReplicaBackupOpt>(opt.command) ||
           std::holds_alternative<dorvane::subcommands::restore::RestoreOpt>(opt.command);
}

// The commands that may connect to a server, and so load libpq.
bool connects_to_server(const dorvane::app::opt::Opt& opt) {
    return std::holds_alternative<dorvane::subcommands::backup::BackupOpt>(opt.command) ||
           std::holds_alternative<dorvane::subcommands::backup::replica::ReplicaBackupOpt>(opt.command);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits it: Ctrl-C, Ctrl-\, SIGTERM
    // and SIGHUP are taken by the watcher started below (or by the supervising parent),
    // never by a worker in the middle of a write.
    dorvane::app::interrupt::block();
    // libpq's own variables (PGHOST, PGOPTIONS, PGPASSWORD, ...) are not read: the
    // server is named by this program's options only. Changing the environment is
    // safe only while no other thread can read it.
    dorvane::client::forget_libpq_environment();
    // A reader that goes away (`dorvane list | head`) must not kill the process in the
    // middle of its work: writes then fail with EPIPE, which each writer handles.
    ::signal(SIGPIPE, SIG_IGN);
    // A stream's buffers are allocated on the receiving thread and freed on another by
    // the ten thousand: memory freed at the top of the heap is kept for the next ones
    // rather than given back and faulted in again each time.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Nothing can be logged yet: a failed registration ends the program silently.
    if (auto registered = register_catalogs(); !registered) {
        [[maybe_unused]] const auto error = dorvane::app::tolmen_error(std::move(registered).error());
        return 1;
    }

    auto parsed = dorvane::app::opt::parse(std::vector<std::string>(argv, argv + argc));
    dorvane::app::opt::hide_passwords(argc, argv);
    if (!parsed) {
        write_fd(STDOUT_FILENO, parsed.error().out);
        write_fd(STDERR_FILENO, parsed.error().err);
        return parsed.error().status;
    }
    const std::string command = command_name(*parsed);
    if (connects_to_server(*parsed)) {
        // And those the loaded libpq reads beyond them, which only the library itself
        // can name; still before any thread starts. The library stays loaded for the
        // connections, in the child that runs the command too.
        dorvane::client::forget_loaded_libpq_environment();
    }
    if (leaves_work_behind(*parsed)) {
        // Returns in the child that runs the command.
        const auto* restore = std::get_if<dorvane::subcommands::restore::RestoreOpt>(&parsed->command);
        dorvane::app::interrupt::supervise(command, parsed->param().verbose,
                                           restore != nullptr ? restore->connection : std::nullopt);
    }
    dorvane::app::interrupt::watch([command](const std::string& signal) {
        return tolmen::Tolmen::tolmen("run_interrupted", {{"command", command}, {"signal", signal}});
    });

    if (auto result = run(std::move(*parsed)); !result) {
        // The failure is the last line: no bar is drawn below it.
        dorvane::progressbar::abandon_attached();
        if (result.error().kind() == dorvane::app::ErrorKind::WalNotInArchive) {
            logging::info("dorvane", "{}", errors::chain_text(result.error()));
        } else {
            std::string text = errors::chain_text(result.error());
            if (const auto hint = dorvane::app::permission_hint(result.error())) {
                text += "\n" + *hint;
            }
            if (const auto hint = dorvane::app::open_files_hint(result.error())) {
                text += "\n" + *hint;
            }
            logging::error("dorvane", "{}", text);
        }
        return 1;
    }
    return 0;
}
