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

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void block() {
    const sigset_t set = interrupt_set();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch(std::string message) {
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
