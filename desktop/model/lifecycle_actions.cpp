// Public access and restart through the control panel (`tessaron server connect|disconnect|
// restart --confirm`), and the VM's power on this Mac (`tessaron vm start|stop`).

#include "model/desktop_model.h"

#include <QDateTime>

#include <cmath>

namespace tessaron::desktop {
namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }

// A server action that failed without saying why, or did not end in time.
constexpr const char* unconfirmedText = "Could not confirm the request. Check status before trying again.";
// Likewise for turning the VM on or off.
constexpr const char* noPowerAnswerText = "The server did not respond. Check its status before trying again.";

}  // namespace

// A restart counts as pending only while its status is "queued" or "running"; with no request the
// status is empty, so this is false. canPowerServer and performLifecycle use it to block power
// changes and a second restart while one is under way.
bool DesktopModel::restartPending() const {
    const std::string status = restartRequest_ ? restartRequest_->status : "";
    return status == "queued" || status == "running";
}

// Converts the current time from milliseconds since the epoch to seconds and defers to the
// overload, which takes the moment as an argument.
QString DesktopModel::restartMessage() const {
    return restartMessage(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

// Queued and running requests always get a message; a finished one is reported only while it is
// recent, so an old success or failure stops showing by itself.
QString DesktopModel::restartMessage(double nowSeconds) const {
    if (!restartRequest_) return "";
    const DesktopRestart& request = *restartRequest_;
    if (request.status == "queued") return "Restart queued. Waiting for your Mac.";
    if (request.status == "running") return "Restarting Linux. Apps and SSH sessions will be interrupted.";
    // nowSeconds is turned back into milliseconds and compared with requestedAt, so requestedAt is
    // taken as milliseconds. For example, at 1000 s with requestedAt 800,000 the age is 200,000 ms
    // and the outcome shows; with requestedAt 600,000 it is 400,000 ms and nothing shows.
    const double age = nowSeconds * 1000.0 - request.requestedAt;
    // A request time later than now gives a negative age, which still passes this test.
    if (!(age < 300'000.0)) return "";  // five minutes old, or not comparable
    if (request.status == "succeeded") return "Linux restarted. Check that your apps are running.";
    // Any status other than queued, running or succeeded is treated as a failure: the request's
    // own error text if it has one, else the fixed message.
    if (request.error) return qText(*request.error);
    return "The restart did not complete. Try again.";
}

// Counts as connected only when the tunnel is "connected" and the agent "running" together.
// Control is available once publishingPaused_ is known and no lifecycle error is set. An action in
// progress is passed on as pending.
PublicAccessPresentation DesktopModel::accessPresentation() const {
    const bool connected = tunnelState_ == "connected" && agentState_ == "running";
    const bool controlAvailable = publishingPaused_.has_value() && lifecycleError_.isEmpty();
    std::optional<std::string> pending;
    if (lifecycleAction_) pending = lifecycleAction_->toStdString();
    return PublicAccessPresentation::make(publicAccess_, connected, controlAvailable, pending);
}

// Comparing the optional with false is false when it is empty, so this needs a known, unpaused
// publishing state, no error, and a presentation whose action is check.
bool DesktopModel::canKeepAccessOff() const {
    return publishingPaused_ == false && lifecycleError_.isEmpty() &&
           accessPresentation().action == PublicAccessPresentation::Action::check;
}

// Power can change only in the exact states "Running" or "Stopped". Any other state, a power or
// resource action in flight, or a pending restart blocks it.
bool DesktopModel::canPowerServer() const {
    return vmExists_ && !powerAction_ && !resourceActionsBusy() && !restartPending() &&
           (serverState_ == "Running" || serverState_ == "Stopped");
}

// An action in flight decides the label before the server state does. Any state other than
// "Stopped" offers turning off.
QString DesktopModel::powerLabel() const {
    if (powerAction_ == QString("stop")) return "Turning off\u2026";
    if (powerAction_ == QString("start")) return "Starting\u2026";
    if (serverState_ == "Stopped") return "Start server";
    return "Turn off server";
}

// Only connect and disconnect run a command. Check rereads the connection instead, and wait does
// nothing.
void DesktopModel::changePublicAccess() {
    switch (accessPresentation().action) {
    case PublicAccessPresentation::Action::disconnect:
        return performLifecycle("disconnect");
    case PublicAccessPresentation::Action::connect:
        return performLifecycle("connect");
    case PublicAccessPresentation::Action::check:
        return refreshConnection();
    case PublicAccessPresentation::Action::wait:
        return;
    }
}

void DesktopModel::keepPublicAccessOff() {
    if (canKeepAccessOff()) performLifecycle("disconnect");
}

// Nothing runs while resource actions are busy or before publishingPaused_ is known. A restart
// also needs canRestartServer_ and no pending restart, and any action other than connect,
// disconnect or restart is ignored.
void DesktopModel::performLifecycle(const QString& action) {
    if (resourceActionsBusy() || !publishingPaused_) return;
    const bool restart = action == "restart";
    if (restart && (!canRestartServer_ || restartPending())) return;
    if (!restart && action != "connect" && action != "disconnect") return;

    // Clears the last error and note and marks the action pending, so accessPresentation reports
    // it while the program runs.
    controlRevision_ += 1;  // status reads in flight drop their results
    set(lifecycleAction_, std::optional<QString>(action), &DesktopModel::lifecycleActionChanged);
    set(lifecycleError_, QString(), &DesktopModel::lifecycleErrorChanged);
    set(lifecycleNote_, QString(), &DesktopModel::lifecycleNoteChanged);

    // For example, "restart" runs `server restart --confirm` and "connect" runs `server connect`.
    std::vector<std::string> arguments{"server", action.toStdString()};
    if (restart) arguments.push_back("--confirm");
    runProgram(std::move(arguments), options_.timeouts.serverAction, unconfirmedText, OnStop::release,
               [this, restart](const ProgramOutcome& outcome) {
        // answer is set only when the program ran, exited 0 and its output decoded. Otherwise
        // failure holds the text from whichever of those steps failed.
        std::optional<DesktopLifecycle> answer;
        QString failure;
        if (!outcome.result) {
            failure = qText(outcome.failure);
        } else if (outcome.result->exitCode != 0) {
            failure =
                qText(ResourceCommandError::fromStandardError(outcome.result->standardError, unconfirmedText).what());
        } else {
            try {
                answer = DesktopLifecycle::decode(outcome.result->standardOutput);
            } catch (const std::exception& error) {
                failure = qText(error.what());
            }
        }
        // A decoded answer replaces the whole control state. The waiting note is set only after a
        // restart request.
        if (answer) {
            set(publishingPaused_, std::optional<bool>(answer->publishingPaused), &DesktopModel::publishingPausedChanged);
            replace(publicAccess_, answer->publicAccess, &DesktopModel::publicAccessChanged);
            set(canRestartServer_, answer->canRestart, &DesktopModel::canRestartServerChanged);
            set(restartRequest_, answer->restart, &DesktopModel::restartRequestChanged);
            set(lifecycleNote_, restart ? QString("Restart requested. Waiting for your Mac.") : QString(),
                &DesktopModel::lifecycleNoteChanged);
        } else {
            set(lifecycleError_, failure, &DesktopModel::lifecycleErrorChanged);
            set(publishingPaused_, std::optional<bool>(), &DesktopModel::publishingPausedChanged);
            // After a failure the control state becomes unknown: with publishingPaused_ empty,
            // performLifecycle refuses further actions and control shows as unavailable.
            replace(publicAccess_, std::optional<PublicAccessStatus>(), &DesktopModel::publicAccessChanged);
            set(canRestartServer_, false, &DesktopModel::canRestartServerChanged);
        }
        set(lifecycleAction_, std::optional<QString>(), &DesktopModel::lifecycleActionChanged);
        // The action is cleared and the connection reread whatever the outcome.
        refreshConnection();
    });
}

// Only "start" and "stop" run, and only while canPowerServer holds.
void DesktopModel::performPower(const QString& action) {
    if (!canPowerServer()) return;
    if (action != "start" && action != "stop") return;
    set(powerAction_, std::optional<QString>(action), &DesktopModel::powerActionChanged);
    set(lifecycleError_, QString(), &DesktopModel::lifecycleErrorChanged);
    set(lifecycleNote_, QString(), &DesktopModel::lifecycleNoteChanged);

    // Runs `vm start` or `vm stop`. The lambda keeps only whether it was a stop.
    runProgram({"vm", action.toStdString()}, options_.timeouts.power, noPowerAnswerText, OnStop::release,
               [this, stop = action == "stop"](const ProgramOutcome& outcome) {
        // The program's output is not read here: success only sets a note, and the server's new
        // state comes from the connection read that follows.
        if (!outcome.result) {
            set(lifecycleError_, qText(outcome.failure), &DesktopModel::lifecycleErrorChanged);
        } else if (outcome.result->exitCode == 0) {
            set(lifecycleNote_,
                stop ? QString("Linux is off and using none of your Mac. Your files, databases and installed software "
                               "are kept.")
                     : QString("Linux started. Give it a moment, then check that your apps are running."),
                &DesktopModel::lifecycleNoteChanged);
        } else {
            set(lifecycleError_,
                qText(ResourceCommandError::fromStandardError(outcome.result->standardError, noPowerAnswerText).what()),
                &DesktopModel::lifecycleErrorChanged);
        }
        set(powerAction_, std::optional<QString>(), &DesktopModel::powerActionChanged);
        refreshConnection();
    });
}

}  // namespace tessaron::desktop
