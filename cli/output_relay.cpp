#include "cli/output_relay.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaron::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Standard output and error: each has a link of its own at most.
constexpr std::size_t maxLinks = 2;

// How long the last delivery may go on once the program ends, whatever is still written.
constexpr std::chrono::milliseconds finalDrain{1000};

// The signals whose default action ends the program; the relay delivers before it does.
constexpr int endingSignals[] = {SIGABRT, SIGBUS,  SIGFPE,  SIGILL,  SIGSEGV, SIGTRAP, SIGSYS,  SIGHUP,
                                 SIGINT,  SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

int millisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

class OutputRelay {
public:
    // False when there is nothing to relay or the relay cannot run; the streams are then as
    // they were.
    bool start() {
        struct stat output {};
        for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat status {};
            if (::fstat(stream, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) continue;
            if (stream == STDERR_FILENO && !links_.empty() && status.st_dev == output.st_dev &&
                status.st_ino == output.st_ino) {
                // Both on one pipe (2>&1): one relay keeps their order.
                if (::dup2(STDOUT_FILENO, STDERR_FILENO) >= 0) links_.front().streams.push_back(STDERR_FILENO);
                continue;
            }
            output = status;
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) continue;
            const int original = ::fcntl(stream, F_DUPFD_CLOEXEC, 3);
            if (original < 0 || ::dup2(ends[1], stream) < 0) {
                closeAll({ends[0], ends[1], original});
                continue;
            }
            ::close(ends[1]);
            links_.push_back({ends[0], original, {stream}});
        }
        if (links_.empty()) return false;
        if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return giveUp();
        // The copier takes no signal: those are for the threads that expect them.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            copier_ = std::thread([this] { copy(); });
        } catch (...) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!copier_.joinable()) return giveUp();
        copierHandle_ = copier_.native_handle();
        return true;
    }

    // At the program's end: what was written reaches the original streams, which take over
    // again for whatever is written after. A program still running that holds a stream (one
    // it left behind) holds this up for finalDrain at most.
    void finish() {
        if (!copier_.joinable()) return;
        undo();
        wake();
        copier_.join();
    }

    // The same from a signal handler, with async-signal-safe calls only: the copier is told to
    // finish and waited for, bounded, and not joined (the process is about to end).
    void finishFromSignal() {
        if (copierHandle_ == pthread_t{} || ::pthread_equal(::pthread_self(), copierHandle_)) return;
        undo();
        wake();
        pollfd done = {done_[0], POLLIN, 0};
        const int waitMs = static_cast<int>(finalDrain.count()) + 500;
        while (::poll(&done, 1, waitMs) < 0 && errno == EINTR) {
        }
    }

private:
    struct Link {
        int from;  // the read end of this process's pipe
        int to;    // the original stream
        std::vector<int> streams;  // the standard streams that now lead to `from`
        bool delivering = true;
    };

    bool giveUp() {
        undo();
        for (const Link& link : links_) closeAll({link.from, link.to});
        links_.clear();
        closeAll({wake_[0], wake_[1], done_[0], done_[1]});
        return false;
    }

    // The standard streams lead to their originals again.
    void undo() {
        for (const Link& link : links_)
            for (int stream : link.streams) ::dup2(link.to, stream);
    }

    void wake() {
        const char byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

    // Copies until every stream is at its end, or, once finishing, until nothing more is
    // waiting or finalDrain has passed. It allocates nothing: a signal may end the program
    // while another thread holds the allocator, and the handler then waits for this copy. A
    // poll that fails stops the copy and closes the read ends, so that the program's writes
    // fail (it ignores SIGPIPE) rather than wait for a reader that is gone.
    void copy() {
        char buffer[16384];
        std::array<pollfd, maxLinks + 1> polled{};
        const std::size_t count = links_.size();
        for (std::size_t i = 0; i < count; ++i) polled[i] = {links_[i].from, POLLIN, 0};
        pollfd& woken = polled[count];
        woken = {wake_[0], POLLIN, 0};
        std::optional<Clock::time_point> until;  // set once the program ends
        for (;;) {
            const int ready = ::poll(polled.data(), count + 1, until ? 0 : -1);
            if (ready < 0 && errno != EINTR) {
                for (Link& link : links_) {
                    closeAll({link.from});
                    link.from = -1;
                }
                break;
            }
            if (ready > 0 && woken.revents != 0) programEnds(until, woken);
            bool open = false, moved = false;
            for (std::size_t i = 0; i < count; ++i) {
                Link& link = links_[i];
                if (link.from < 0) continue;
                open = true;
                if (ready <= 0 || polled[i].revents == 0) continue;
                const ssize_t n = ::read(link.from, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    ::close(link.from);
                    link.from = polled[i].fd = -1;
                    continue;
                }
                if (n > 0) {
                    moved = true;
                    deliver(link, buffer, static_cast<std::size_t>(n), until, woken);
                }
            }
            if (!open || (until && (!moved || Clock::now() >= *until))) break;
        }
        const char byte = 1;
        while (::write(done_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

    // The program ends: the last delivery's bound is set, once. The wake byte stays in its pipe,
    // so the pipe is watched no more.
    static void programEnds(std::optional<Clock::time_point>& until, pollfd& woken) {
        until = Clock::now() + finalDrain;
        woken.fd = -1;
    }

    // Writes `bytes` to the link's original stream, waiting for room while it is full (an
    // inherited non-blocking stream says EAGAIN then), but only until `until` once finishing.
    // Each write is at most PIPE_BUF bytes after the stream said it has room, so that a
    // blocking stream cannot hold the copier past its bound. A stream whose reader went away
    // takes nothing more.
    void deliver(Link& link, const char* bytes, std::size_t size, std::optional<Clock::time_point>& until,
                 pollfd& woken) {
        for (std::size_t done = 0; link.delivering && done < size;) {
            pollfd room[2] = {{link.to, POLLOUT, 0}, {woken.fd, POLLIN, 0}};
            const int ready = ::poll(room, 2, until ? millisecondsUntil(*until) : -1);
            if (ready < 0 && errno != EINTR) return;
            if (ready == 0) return;  // out of time: the rest is not delivered
            if (ready < 0) continue;
            if (room[1].revents != 0) programEnds(until, woken);
            if (room[0].revents == 0) continue;
            const ssize_t written = ::write(link.to, bytes + done, std::min<std::size_t>(size - done, PIPE_BUF));
            if (written > 0) done += static_cast<std::size_t>(written);
            else if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            else link.delivering = false;  // nobody reads any more: dropped
        }
    }

    std::vector<Link> links_;
    std::thread copier_;
    pthread_t copierHandle_{};
    int wake_[2] = {-1, -1};  // a byte here: the program is ending
    int done_[2] = {-1, -1};  // a byte here: the copier has delivered what it could
};

// Never destroyed: a signal may reach it while the program's statics are torn down.
OutputRelay* relay = nullptr;

void onEndingSignal(int signal) {
    const int savedErrno = errno;
    relay->finishFromSignal();
    errno = savedErrno;
    // Blocked while this handler runs, the signal ends the program with its default action
    // (restored on entry) once the handler returns.
    ::raise(signal);
}

void deliverAtEndingSignals() {
    for (int signal : endingSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // A signal the program handles or ignores (a sanitizer's, SIGPIPE) keeps its disposition.
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = onEndingSignal;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void relayPipedOutput() noexcept {
    if (relay) return;
    try {
        auto* candidate = new OutputRelay;
        if (std::atexit([] {
                if (relay) relay->finish();
            }) != 0 ||
            !candidate->start()) {
            delete candidate;
            return;
        }
        relay = candidate;
    } catch (...) {
        return;
    }
    deliverAtEndingSignals();
}

}  // namespace tessaron::cli
