#include "cli/output_relay.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

class OutputRelay {
public:
    static OutputRelay& instance() {
        static OutputRelay relay;
        return relay;
    }

    void start() {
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
                for (int fd : {ends[0], ends[1], original})
                    if (fd >= 0) ::close(fd);
                continue;
            }
            ::close(ends[1]);
            links_.push_back({ends[0], original, {stream}});
        }
        if (links_.empty() || ::pipe2(wake_, O_CLOEXEC) != 0) {
            undo();
            return;
        }
        // The copier takes no signal: those are for the threads that expect them.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        copier_ = std::thread([this] { copy(); });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::atexit([] { instance().finish(); });
    }

private:
    struct Link {
        int from;  // the read end of this process's pipe
        int to;    // the original stream
        std::vector<int> streams;  // the standard streams that now lead to `from`
        bool delivering = true;
    };

    // The standard streams lead to their originals again.
    void undo() {
        for (const Link& link : links_)
            for (int stream : link.streams) ::dup2(link.to, stream);
    }

    // Copies until every stream is at its end, or, once finishing, until nothing more is waiting.
    void copy() {
        char buffer[16384];
        bool finishing = false;
        for (;;) {
            std::vector<pollfd> polled;
            for (const Link& link : links_) polled.push_back({link.from, POLLIN, 0});
            polled.push_back({finishing ? -1 : wake_[0], POLLIN, 0});
            int ready = ::poll(polled.data(), polled.size(), finishing ? 0 : -1);
            if (ready < 0 && errno != EINTR) return;
            if (polled.back().revents != 0) {
                finishing = true;
                --ready;
            }
            bool open = false;
            for (std::size_t i = 0; i < links_.size(); ++i) {
                Link& link = links_[i];
                if (link.from < 0) continue;
                open = true;
                if (polled[i].revents == 0) continue;
                const ssize_t n = ::read(link.from, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    ::close(link.from);
                    link.from = -1;
                    continue;
                }
                for (ssize_t done = 0; n > 0 && link.delivering && done < n;) {
                    const ssize_t written = ::write(link.to, buffer + done, static_cast<std::size_t>(n - done));
                    if (written < 0 && errno == EINTR) continue;
                    if (written <= 0) link.delivering = false;  // nobody reads any more: dropped
                    else done += written;
                }
            }
            if (!open || (finishing && ready == 0)) return;
        }
    }

    // At the program's end: what was written reaches the original streams, which take over
    // again for whatever is written after. A program still running that holds a stream (one
    // it left behind) does not hold this up.
    void finish() {
        if (!copier_.joinable()) return;
        undo();
        const char byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        copier_.join();
    }

    std::vector<Link> links_;
    std::thread copier_;
    int wake_[2] = {-1, -1};  // a byte here: the program is ending
};

}  // namespace

void relayPipedOutput() { OutputRelay::instance().start(); }

}  // namespace tessaron::cli
