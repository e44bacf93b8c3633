#include "cli/released_run.h"

#include "cli/output_relay.h"
#include "host/lima_manager.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tessaron::cli::released_run {
namespace {

using Clock = std::chrono::steady_clock;

// After the limit, how long what it ended (limactl: SIGTERM, a second's grace, SIGKILL) and this
// run (saying so, releasing the VM's lock) have to end before the rest is killed.
constexpr std::chrono::seconds endingGrace{3};

// The longest limit taken: a day. Anything else is not a limit this program was given.
constexpr long long longestLimitMs = 24LL * 60 * 60 * 1000;

// Set once by begin() and never freed: its timer may still run while the program's statics
// are torn down.
std::stop_source* expiry = nullptr;

// Ends what runs when the time is up: first by the stop (bounded runs end their programs and
// fail as ones that did not respond), then, when the run has still not ended, by killing its
// process group (it leads one: the application starts it so), itself included.
void keepTo(Clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
    expiry->request_stop();
    std::this_thread::sleep_for(endingGrace);
    if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
    ::_exit(1);
}

}  // namespace

void begin() noexcept {
    const Clock::time_point started = Clock::now();
    const char* value = std::getenv(releasedTimeLimitVariable);
    if (!value) return;
    const std::string text = value;
    ::unsetenv(releasedTimeLimitVariable);
    relayPipedOutput();

    long long limitMs = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || limitMs > longestLimitMs) return;
        limitMs = limitMs * 10 + (c - '0');
    }
    if (text.empty() || limitMs <= 0 || limitMs > longestLimitMs) return;
    try {
        auto* source = new std::stop_source;
        // The timer takes no signal: those are for the threads that expect them.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        expiry = source;
        try {
            std::thread(keepTo, started + std::chrono::milliseconds(limitMs)).detach();
        } catch (...) {
            expiry = nullptr;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    } catch (...) {
    }
}

std::stop_token timeLimit() { return expiry ? expiry->get_token() : std::stop_token(); }

std::shared_ptr<CommandRunning> limactlRunner() {
    if (!expiry) return std::make_shared<ProcessCommandRunner>();
    return LimaManager::boundedRunner(timeLimit());
}

}  // namespace tessaron::cli::released_run
