#include "cli/released_run.h"

#include "cli/output_relay.h"
#include "host/lima_manager.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tessaron::cli::released_run {
namespace {

using Clock = std::chrono::steady_clock;

// How long what the run started has, after its SIGTERM, before the group is killed: the
// application's own grace.
constexpr std::chrono::seconds grace{1};

// How long a program the run started (limactl, launchctl) has after the SIGTERM that its runner
// sends it at the run's end, before that runner kills it. What is left of the grace is the run's
// own end: the program reaped, the VM's lock let go, "… did not respond in time." written and
// delivered, all before the group's SIGKILL.
constexpr std::chrono::milliseconds programGrace{700};

// The longest limit taken: a day. Anything else is not a limit this program was given.
constexpr long long longestLimitMs = 24LL * 60 * 60 * 1000;

// The end of a released run. Set once by begin() and never freed: its watcher may still run
// while the program's statics are torn down.
struct Ending {
    std::stop_source source;
    std::atomic<Clock::rep> since{0};  // when the run was told to end (time since the clock's epoch)
    sigset_t signals{};                // the signals that end it, blocked in every thread
};
Ending* ending = nullptr;

Clock::time_point graceEnds() { return Clock::time_point(Clock::duration(ending->since.load())) + grace; }

// Whatever is left of the run's group, the run included, once the grace has passed.
[[noreturn]] void killGroupAfterGrace() {
    std::this_thread::sleep_until(graceEnds());
    ::kill(0, SIGKILL);
    ::_exit(1);  // not reached: the run leads its group
}

// Waits for a signal that ends the run or for its time limit. Either way the run sends its
// group SIGTERM itself, as the application would: a signal sent to the run's pid alone (a
// `kill`, a Quit) reaches whatever the run's programs started as well, and one sent to the
// group already is only repeated. The run's stop is requested, and the group is killed when
// the grace is over.
void watch(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<std::time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
        if (::sigtimedwait(&ending->signals, nullptr, &wait) > 0) break;
    }
    ending->since.store(Clock::now().time_since_epoch().count());
    ::kill(0, SIGTERM);
    ending->source.request_stop();
    killGroupAfterGrace();
}

// A released run that was told to end, leaving by itself: what it wrote has been delivered (the
// relay's handler, registered after this one, ran first), and it waits for the grace to kill
// what is left of its group, itself included.
void leaveWhole() {
    if (ending && ending->source.stop_requested()) killGroupAfterGrace();
}

std::chrono::milliseconds parsedLimit(const std::string& text) {
    long long limitMs = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || limitMs > longestLimitMs) return {};
        limitMs = limitMs * 10 + (c - '0');
    }
    if (limitMs > longestLimitMs) return {};
    return std::chrono::milliseconds(limitMs);
}

}  // namespace

void begin() noexcept {
    const Clock::time_point started = Clock::now();
    const char* value = std::getenv(releasedTimeLimitVariable);
    if (!value) return;
    const std::string text = value;
    ::unsetenv(releasedTimeLimitVariable);
    if (::getsid(0) != ::getpid()) return;  // not started as the application starts a released action
    const std::chrono::milliseconds limit = parsedLimit(text);
    try {
        if (limit.count() > 0) {
            auto* run = new Ending;
            sigemptyset(&run->signals);
            sigaddset(&run->signals, SIGTERM);
            sigaddset(&run->signals, SIGINT);
            // Blocked before any thread starts, the relay's among them, so that only the watcher
            // takes them; children start with none blocked (the process runner sees to that).
            ::pthread_sigmask(SIG_BLOCK, &run->signals, nullptr);
            if (std::atexit(leaveWhole) != 0) throw std::runtime_error("no exit handler");
            ending = run;
            try {
                std::thread(watch, started + limit).detach();
            } catch (...) {
                ending = nullptr;
                throw;
            }
        }
    } catch (...) {
        // No limit can be kept: the signals end the run as they would any program.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
    relayPipedOutput();
}

std::stop_token timeLimit() { return ending ? ending->source.get_token() : std::stop_token(); }

std::shared_ptr<CommandRunning> limactlRunner() {
    if (!ending) return std::make_shared<ProcessCommandRunner>();
    return LimaManager::boundedRunner(timeLimit(), ChildGroup::caller, programGrace);
}

CommandRunning* commandRunner() {
    if (!ending) return nullptr;
    // The run's limit is its bound; the output kept is what its readers take.
    static BoundedCommandRunner runner(std::chrono::hours(24), 1 << 20, timeLimit(), ChildGroup::caller,
                                       programGrace);
    return &runner;
}

}  // namespace tessaron::cli::released_run
