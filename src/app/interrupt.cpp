#include "app/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "app/log_builder.hpp"
#include "logging/logging.hpp"
#include "progressbar.hpp"
#include "prompt/prompt.hpp"

namespace dorvane::app::interrupt {

namespace {

// A program started with SIGINT ignored (in the background of a shell, or by a server
// that runs it as its archive or restore command) keeps it ignored.
bool inherited_ignore = false;

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void block() {
    struct ::sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        inherited_ignore = true;
        return;
    }
    const sigset_t set = interrupt_set();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch(std::string message) {
    if (inherited_ignore) {
        return;
    }
    std::thread([message = std::move(message)] {
        const sigset_t set = interrupt_set();
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        prompt::restore_terminal();
        progressbar::abandon_attached();
        if (logging::enabled(logging::Level::Error)) {
            logging::error("dorvane", "{}", message);
        } else {
            log_builder::write_to_stderr(message);
        }
        // Nothing else runs down: the other threads are in the middle of their work.
        std::_Exit(1);
    }).detach();
}

}  // namespace dorvane::app::interrupt
