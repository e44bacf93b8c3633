/*
 * Keeps the menu's state on the main thread and turns each poll tick or user choice into one
 * background run of `tessaron`, whose result comes back through a queued call. Three flags gate
 * the runs: reading_ for a status read, busy_ for an action, and stopped_ once stop() is called.
 * revision_ keeps a read begun before an action from overwriting what the action learned. render()
 * rebuilds rows_ after every change, and start() must be called before any polling happens.
 */
#include "model/menu_controller.h"

#include "host/agent_configuration.h"

#include <QUrl>

#include <chrono>

namespace tessaron::menubar {

namespace {

double systemNowMilliseconds() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

MenuController::MenuController(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {
    if (!dependencies_.nowMilliseconds) dependencies_.nowMilliseconds = systemNowMilliseconds;
    // Single-shot, because pollOnce rearms it only after a read ends, so reads never overlap and
    // the interval counts from a read's end.
    pollTimer_.setSingleShot(true);
    connect(&pollTimer_, &QTimer::timeout, this, &MenuController::pollOnce);
}

MenuController::~MenuController() {
    stop();
    // waitForDone blocks until every pooled run has returned, and stop()'s cancelled token keeps
    // that short.
    pool_.waitForDone();
}

void MenuController::start() {
    if (polling_) return;
    polling_ = true;
    stopped_ = false;
    // A stop_source cannot be un-requested, so a start after stop() needs a fresh one, while runs
    // still holding the old token stay cancelled.
    if (stopRuns_.stop_requested()) stopRuns_ = std::stop_source();
    pollOnce();
}

void MenuController::stop() {
    polling_ = false;
    stopped_ = true;
    pollTimer_.stop();
    stopRuns_.request_stop();
}

void MenuController::pollOnce() {
    if (!polling_) return;
    // The timer is rearmed from the read's completion even when the read was skipped because
    // another run was under way, so polling keeps going. polling_ is checked again there because
    // stop() may have come in the meantime.
    refreshStatus([this] {
        if (polling_) pollTimer_.start(dependencies_.pollIntervalMilliseconds);
    });
}

void MenuController::runInBackground(std::vector<std::string> arguments, std::chrono::milliseconds timeout,
                                     OnStop atStop, std::function<void(const MenuCommandResult&)> then) {
    std::shared_ptr<MenuCommandRunning> runner = dependencies_.runner;
    // The run keeps the token of this moment, and a fresh source made by a later start() does not
    // reach it.
    pool_.start([this, runner, arguments = std::move(arguments), timeout, stop = stopRuns_.get_token(), atStop,
                 then = std::move(then)] {
        MenuCommandResult result = runner->run(arguments, timeout, stop, atStop);
        // Posted to this object: dropped with it if it is gone by then.
        QMetaObject::invokeMethod(
            this, [then, result = std::move(result)] { then(result); }, Qt::QueuedConnection);
    });
}

void MenuController::refreshStatus(std::function<void()> done) {
    // A read is skipped while busy_ so that it cannot land in the middle of an action, but `done`
    // still runs so the poll timer is rearmed.
    if (busy_ || reading_ || stopped_) {
        if (done) done();
        return;
    }
    reading_ = true;
    render();
    // For example, a read starts at revision 3 and the user restarts, making it 4, before the read
    // ends. That read's result is then thrown away, and the read from finishAction reports the new
    // state.
    const long startedUnder = revision_;
    runInBackground({"server", "status"}, statusTimeout, OnStop::end, [this, startedUnder, done](const MenuCommandResult& result) {
        reading_ = false;
        if (!stopped_ && revision_ == startedUnder) {
            // Any run error clears state_ rather than keeping a stale one.
            state_ = result.error ? std::nullopt : decodeConnection(result.output);
            render();
        }
        if (done) done();
    });
}

void MenuController::togglePublicAccess() {
    if (!rows_.access.enabled) return;
    switch (rows_.accessAction) {
    case PublicAccessPresentation::Action::disconnect: perform("disconnect"); break;
    case PublicAccessPresentation::Action::connect: perform("connect"); break;
    case PublicAccessPresentation::Action::check: refreshStatus(); break;
    case PublicAccessPresentation::Action::wait: break;
    }
}

void MenuController::keepPublicAccessOff() {
    if (rows_.keepOff.enabled && rows_.keepOff.visible) perform("disconnect");
}

void MenuController::confirmRestart() {
    if (!rows_.restart.enabled) return;
    // The alert is modal: reads may finish while it is open and disable the row.
    if (dependencies_.confirmer->confirm(restartAlert) && rows_.restart.enabled) perform("restart");
}

void MenuController::togglePower() {
    if (!rows_.power.enabled) return;
    // Starting needs no confirmation, while any other state, including an unknown one, asks before
    // turning off.
    if (state_ && state_->vmState == "Stopped") {
        power("start");
        return;
    }
    if (dependencies_.confirmer->confirm(turnOffAlert) && rows_.power.enabled) power("stop");
}

void MenuController::perform(const std::string& action) {
    // Lifecycle actions need a read state whose publishingPaused is known, which a failed action
    // resets, and no control error.
    if (busy_ || !state_ || !state_->publishingPaused || state_->controlError) return;
    if (action == "restart" && !rows_.restart.enabled) return;
    busy_ = true;
    pendingAction_ = action;
    ++revision_;
    feedback_.clear();
    render();
    std::vector<std::string> arguments{"server", action};
    if (action == "restart") arguments.push_back("--confirm");
    runInBackground(std::move(arguments), lifecycleTimeout, OnStop::release, [this, action](const MenuCommandResult& result) {
        const std::optional<MenuLifecycle> answer =
            result.error ? std::nullopt : decodeLifecycle(result.output);
        if (answer) {
            if (state_) {
                // Only the four lifecycle fields come from the answer, and the rest of state_
                // waits for the next read.
                state_->publishingPaused = answer->publishingPaused;
                state_->publicAccess = answer->publicAccess;
                state_->canRestart = answer->canRestart;
                state_->restart = answer->restart;
            }
            feedback_ = action == "restart" ? "Restart requested. Waiting for your Mac." : "";
        } else {
            feedback_ = result.error ? *result.error : "Could not confirm the request. Checking status\u2026";
            // Until the next read, nothing about the panel's side is trusted.
            if (state_) {
                state_->publishingPaused.reset();
                state_->publicAccess.reset();
                state_->canRestart = false;
            }
        }
        finishAction();
    });
}

void MenuController::power(const std::string& action) {
    if (busy_) return;
    busy_ = true;
    pendingAction_ = action;
    ++revision_;
    feedback_.clear();
    render();
    runInBackground({"vm", action}, powerTimeout, OnStop::release, [this, action](const MenuCommandResult& result) {
        if (result.error) feedback_ = *result.error;
        else if (action == "stop") feedback_ = "Linux is off and using none of your Mac. Your files are kept.";
        else feedback_ = "Linux started. Give it a moment, then check your apps.";
        finishAction();
    });
}

void MenuController::finishAction() {
    busy_ = false;
    pendingAction_.reset();
    render();
    // busy_ is cleared just above so that this read is not skipped, and it replaces whatever the
    // action guessed.
    refreshStatus();
}

void MenuController::openTessaron() {
    dependencies_.opener->open(QUrl::fromLocalFile(QString::fromStdString(dependencies_.application.string())));
}

void MenuController::openConsole() {
    Url control = TessaronEndpoints::defaultControl();
    try {
        control = AgentConfigurationStore::load().controlURL;
    } catch (const std::exception&) {
        // Not paired, or the file cannot be read: the default panel.
    }
    dependencies_.opener->open(QUrl(QString::fromStdString(control.appendingPathComponent("console").absoluteString())));
}

void MenuController::render() {
    // Each render takes the clock afresh and rebuilds every row from the current fields.
    rows_ = renderMenu({state_, busy_, reading_, pendingAction_, feedback_, dependencies_.nowMilliseconds()});
    emit rowsChanged();
}

}  // namespace tessaron::menubar
