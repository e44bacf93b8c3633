#pragma once
// The model's one way of doing blocking work: run it on a worker thread and hand its result to
// a callback on the thread of a context object (the GUI thread for the model). When the context
// object is gone by then, the result is dropped, so late results never touch a destroyed model.
// Runs of `tessaron` are bounded in time and output. On quit they are all given up at once: a
// run that only reads is ended, one that changes something is let go to finish on its own.

#include "host/process_runner.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPromise>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaron::desktop {

// `work` must not throw; it runs on a thread of its own. Work that may outlast the model counts
// itself with ProgramRuns::enter, so that quitting waits for it.
template <typename T>
void runInBackground(QObject* context, std::function<T()> work, std::function<void(T)> done) {
    auto promise = std::make_shared<QPromise<T>>();
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        if (watcher->future().resultCount() > 0) done(watcher->result());
    });
    watcher->setFuture(promise->future());
    promise->start();
    std::thread([promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    }).detach();
}

// How much of each output stream of a run is kept (standard output's start, standard error's
// end); the rest is read and dropped.
inline constexpr std::size_t capturedOutputLimit = 64 * 1024;

// The bounds of one kind of run: how long it may take, and the sentence the user sees when it
// did not end in time (the run's child and everything it started are then ended).
struct RunBound {
    std::chrono::milliseconds timeout;
    std::string timedOutText;
    // Between SIGTERM and SIGKILL, for a run that is ended.
    std::chrono::milliseconds grace{1000};
    // What quitting does to the run: `end` for a read, `release` for a change the user asked
    // for, which then finishes in a session of its own whether or not the application is there,
    // and still within `timeout` (the program keeps to it itself).
    OnStop atQuit = OnStop::end;
};

// The runs and other background work (the update check, the move to Applications) a model has
// in flight, so that quitting can give them all up and wait for them. Shared with the worker
// threads.
class ProgramRuns : public std::enable_shared_from_this<ProgramRuns> {
public:
    std::stop_token token() const { return stop_.get_token(); }
    // Counts a run for as long as the returned value lives.
    std::shared_ptr<void> enter();
    // Asks every run and piece of work (and every later one) to stop, then waits at most `wait`
    // until none runs; true when none does.
    bool stopAll(std::chrono::milliseconds wait);

private:
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable ended_;
    int active_ = 0;
};

// One captured run of a program: its result, or why there is none.
struct ProgramOutcome {
    // The run's exit status and output (each stream cut to capturedOutputLimit bytes as
    // runBounded cuts it, invalid UTF-8 replaced by U+FFFD); none when the program could not
    // start, did not end in time or was stopped.
    std::optional<CommandResult> result;
    // Why there is no result: the launch error, or the bound's time-out sentence.
    std::string failure;
    bool stopped = false;  // given up early (ended or let go) because every run was asked to stop
};

// Runs `program` with `arguments` within `bound`; returns early, with `stopped`, once `stop` is
// requested (at once when it already is), as `bound.atQuit` says. Never throws.
ProgramOutcome runCaptured(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const RunBound& bound, std::stop_token stop = {});

}  // namespace tessaron::desktop
