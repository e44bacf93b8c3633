// The model's state: construction, the refresh loop, the status read and the getters that
// decide whether an action may start.

#include "model/desktop_model.h"

#include "host/agent_configuration.h"
#include "host/launchd_services.h"
#include "host/lima_manager.h"
#include "host/paths.h"

#include <QCoreApplication>
#include <QLocale>
#include <QProcess>
#include <QSettings>

#include <cmath>

namespace tessaron::desktop {
namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }

// The VM's status and size as Lima reports them; each is none when its query failed.
struct LimaReading {
    std::optional<std::string> status;
    std::optional<ResourceAllocation> allocation;
};

// Maps the tunnel state from the status read to the window's headline; any other value, including
// the "unknown" the model starts with, reads "Connection unknown".
QString connectionHeadline(const QString& tunnelState) {
    if (tunnelState == "connected") return "Connected";
    if (tunnelState == "connecting") return "Connecting\u2026";
    if (tunnelState == "offline") return "Offline";
    if (tunnelState == "not-configured") return "Not connected";
    return "Connection unknown";
}

}  // namespace

DesktopModel::DesktopModel(std::filesystem::path program, Opener& opener, DesktopModelOptions options,
                           QObject* parent)
    : QObject(parent), program_(std::move(program)), opener_(opener), options_(std::move(options)) {
    // The program sits at <bundle>/Contents/MacOS/tessaron, so three parent steps go MacOS,
    // Contents, then the bundle: /x/Tessaron.app/Contents/MacOS/tessaron gives /x/Tessaron.app.
    bundle_ = options_.bundle.empty() ? program_.parent_path().parent_path().parent_path() : options_.bundle;
    // When no home folder is found, home_ becomes an empty path and construction goes on.
    home_ = options_.home.empty() ? paths::home().value_or(std::filesystem::path()) : options_.home;
    // A settings file given in the options is read as INI; otherwise the application's default
    // store is used.
    settings_ = options_.settingsFile.isEmpty() ? std::make_unique<QSettings>()
                                                : std::make_unique<QSettings>(options_.settingsFile, QSettings::IniFormat);

    control_ = qText(TessaronEndpoints::defaultControlText());
    // Runs after bundle_ and home_ are set, since the running bundle and the default install
    // candidates come from them; computed once.
    durablyInstalled_ = runsFromInstallCandidate();
    onboardingSkipped_ = settings_->value(onboardingSkippedKey, false).toBool();
    // Placeholder texts and states until the first refresh cycle and status read replace them.
    vmStatus_ = "Checking this Mac\u2026";
    connection_ = "Checking connection\u2026";
    tunnelState_ = "unknown";
    serverState_ = "Unknown";
    agentState_ = "unknown";
    setupStage_ = "unknown";
    capacity_ = options_.capacity ? *options_.capacity : HostCapacity::current();
    support_ = options_.support ? *options_.support : HardwareSupport::evaluate(HardwareSnapshot::current());

    try {
        // The form starts at the balanced profile for this host. The byte count is shifted to
        // whole GiB, rounding down, so 6.5 GiB shows as 6. If the policy throws, cpu_ and memory_
        // keep their declared 2 and 4.
        const ResourceAllocation balanced = ResourcePolicy::allocation(ResourceProfile::balanced, capacity_);
        cpu_ = static_cast<int>(balanced.virtualCPUCount);
        memory_ = static_cast<int>(balanced.memoryBytes >> 30);
    } catch (const std::exception&) {
        // A host too small for any VM keeps the form's 2 CPUs and 4 GiB.
    }

    // Both timers are single-shot. The refresh timer is restarted only after a cycle has finished,
    // so loop cycles never overlap and refreshInterval is the pause between them, not a period.
    logTimer_.setSingleShot(true);
    QObject::connect(&logTimer_, &QTimer::timeout, this, &DesktopModel::flushLog);
    refreshTimer_.setSingleShot(true);
    QObject::connect(&refreshTimer_, &QTimer::timeout, this, &DesktopModel::runCycle);
    // The release is asked of the address the form starts with, before the first refresh cycle
    // puts the saved panel's address there.
    if (options_.checkForUpdates) checkForNewerRelease();
    // The first cycle starts now, but its reads run on worker threads, so construction does not
    // wait for them.
    if (options_.startRefreshLoop) {
        refreshLoopActive_ = true;
        runCycle();
    }
}

// The destructor gives up the runs as shutdown() does and blocks for at most the same bounded
// wait.
DesktopModel::~DesktopModel() { endRuns(); }

void DesktopModel::shutdown() {
    // Cleared first: a cycle still in flight checks this flag when it finishes, and then does not
    // restart the timer.
    refreshLoopActive_ = false;
    refreshTimer_.stop();
    // Read before endRuns, so the setup-child signals are emitted only when there was a child to
    // end.
    const bool hadChild = child_ != nullptr;
    endRuns();
    if (hadChild) {
        emit setupChildChanged();
        emit changed();
    }
}

void DesktopModel::endRuns() {
    // With the default grace of 1000 ms, the wait below is 2 × 1000 ms + 1 s = 3 s. stopAll
    // returns sooner once every counted run has ended.
    endSetupChild();
    // A run notices the request at once and then takes at most its grace to end (a run let go
    // returns at once); the update check and the move to Applications notice it within a second.
    runs_->stopAll(2 * options_.timeouts.grace + std::chrono::seconds(1));
}

// ---- Editable fields --------------------------------------------------------------------------

void DesktopModel::setCpu(int value) { set(cpu_, value, &DesktopModel::cpuChanged); }
void DesktopModel::setMemory(int value) { set(memory_, value, &DesktopModel::memoryChanged); }
void DesktopModel::setControl(const QString& value) { set(control_, value, &DesktopModel::controlChanged); }
void DesktopModel::setOnboardingStep(OnboardingStep value) {
    set(onboardingStep_, value, &DesktopModel::onboardingStepChanged);
}
void DesktopModel::setOnboardingSkipped(bool value) {
    // The default is written and flushed even when the value is unchanged, before the field and
    // its signals are updated.
    settings_->setValue(onboardingSkippedKey, value);
    settings_->sync();
    set(onboardingSkipped_, value, &DesktopModel::onboardingSkippedChanged);
}
void DesktopModel::setShowResources(bool value) { set(showResources_, value, &DesktopModel::showResourcesChanged); }
void DesktopModel::setResourceCPU(int value) { set(resourceCPU_, value, &DesktopModel::resourceCPUChanged); }
void DesktopModel::setResourceMemory(int value) { set(resourceMemory_, value, &DesktopModel::resourceMemoryChanged); }
void DesktopModel::setShowingSetup(bool value) { set(showingSetup_, value, &DesktopModel::showingSetupChanged); }

// ---- Running tessaron -------------------------------------------------------------------------

void DesktopModel::runProgram(std::vector<std::string> arguments, std::chrono::milliseconds timeout,
                              const char* timedOutText, OnStop atQuit,
                              std::function<void(const ProgramOutcome&)> done) {
    // The worker lambda copies the program path, the shared ProgramRuns and the bound, so it reads
    // no member of the model on its own thread. The model is touched only in the done callback,
    // which runInBackground delivers on this object's thread or drops once the object is gone.
    runInBackground<ProgramOutcome>(
        this,
        [program = program_, arguments = std::move(arguments), runs = runs_,
         bound = RunBound{timeout, timedOutText, options_.timeouts.grace, atQuit}] {
            // Held until runCaptured returns, so stopAll waits for this run, which also sees the
            // shared stop token.
            const auto counted = runs->enter();
            return runCaptured(program, arguments, bound, runs->token());
        },
        [done = std::move(done)](const ProgramOutcome& outcome) {
            if (!outcome.stopped) done(outcome);  // stopped: the application quits
        });
}

// ---- The refresh loop -------------------------------------------------------------------------

void DesktopModel::runCycle() {
    // Guards against a timer or call that arrives after the loop was stopped.
    if (!refreshLoopActive_) return;
    refreshThen([this] {
        if (refreshLoopActive_) refreshTimer_.start(options_.refreshInterval);
    });
}

// A one-off cycle: the same reads and refreshCompleted, but no next cycle is scheduled.
void DesktopModel::refresh() {
    refreshThen([] {});
}

void DesktopModel::refreshThen(std::function<void()> done) {
    // Each path that completes ends by calling finish, also when the cycle is skipped. A run given
    // up at quit never reaches it.
    auto finish = [this, done = std::move(done)] {
        emit refreshCompleted();
        done();
    };
    // While a resize runs, no configuration or VM read is made; the cycle only reports completion.
    if (resizingResources_) return finish();

    try {
        // A configuration that loads marks the Mac as paired and replaces the form's address with
        // the saved panel's. When loading throws, the Mac counts as unpaired and the form keeps
        // its address.
        const AgentConfiguration configuration = AgentConfigurationStore::load();
        set(paired_, true, &DesktopModel::pairedChanged);
        set(control_, qText(configuration.controlURL.absoluteString()), &DesktopModel::controlChanged);
    } catch (const std::exception&) {
        set(paired_, false, &DesktopModel::pairedChanged);
    }

    const std::string limactl = options_.limactl;
    runInBackground<LimaReading>(
        this,
        [limactl, runs = runs_, timeout = options_.timeouts.vmRead] {
            const auto counted = runs->enter();
            // Each limactl query is bounded by vmRead and the capture limit, and stops early once
            // the shared stop token is raised.
            LimaManager lima(instanceName, limactl.empty() ? LimaManager::defaultExecutable() : limactl,
                             std::make_shared<BoundedCommandRunner>(timeout, capturedOutputLimit, runs->token()));
            LimaReading reading;
            // The two queries fail independently: a failed one leaves its part of the reading
            // empty, and the other still runs.
            try {
                reading.status = lima.status();
            } catch (const std::exception&) {
            }
            try {
                reading.allocation = lima.allocation();
            } catch (const std::exception&) {
            }
            return reading;
        },
        [this, finish](LimaReading reading) {
            // Checked again, since a resize may have started while the worker read Lima.
            if (resizingResources_) return finish();
            set(vmExists_, reading.status.has_value(), &DesktopModel::vmExistsChanged);
            set(vmStatus_, reading.status ? qText(*reading.status) : QString("Not created yet"),
                &DesktopModel::vmStatusChanged);
            // vmExists_ follows whether the status query succeeded. The size fields change only on
            // a successful read; a failed one keeps the last values shown.
            if (reading.allocation) {
                const int cpus = static_cast<int>(reading.allocation->virtualCPUCount);
                // Multiplies by 2^-30 to get GiB without truncation: 8589934592 bytes gives 8.0,
                // and 8053063680 gives 7.5, shown as "7.5 GiB RAM".
                const double gib = static_cast<double>(reading.allocation->memoryBytes) * std::ldexp(1.0, -30);
                set(allocatedCPU_, std::optional<int>(cpus), &DesktopModel::allocatedCPUChanged);
                set(allocatedMemoryGiB_, std::optional<double>(gib), &DesktopModel::allocatedMemoryGiBChanged);
                set(allocation_, QString::number(cpus) + " CPUs \u00B7 " + memoryLabel(gib) + " GiB RAM",
                    &DesktopModel::allocationChanged);
            }
            // The status read follows the VM read and receives finish, so statusReadCompleted is
            // emitted before refreshCompleted.
            refreshConnectionThen(finish);
        });
}

// ---- The status read --------------------------------------------------------------------------

void DesktopModel::refreshConnection() {
    refreshConnectionThen([] {});
}

void DesktopModel::refreshConnectionThen(std::function<void()> done) {
    auto finish = [this, done = std::move(done)] {
        emit statusReadCompleted();
        done();
    };
    // Skipped while a server action runs or a read is already in flight. refreshingAccess_ is
    // raised next and lowered on each path that completes, so only one read runs at a time.
    if (lifecycleAction_ || refreshingAccess_) return finish();
    set(refreshingAccess_, true, &DesktopModel::refreshingAccessChanged);
    // The revision at launch; the outcome is dropped when the revision has changed by the time the
    // read ends.
    const int revision = controlRevision_;

    // OnStop::end because the read changes nothing, so quitting ends it rather than letting it
    // finish.
    runProgram({"server", "status"}, options_.timeouts.status, "The connection check did not respond in time.",
               OnStop::end, [this, revision, finish](const ProgramOutcome& outcome) {
        if (controlRevision_ != revision) {
            // A server action started meanwhile; its own read will follow.
            set(refreshingAccess_, false, &DesktopModel::refreshingAccessChanged);
            return finish();
        }
        std::optional<DesktopConnectionStatus> status;
        QString failure;
        // Three failure sources, in order: no result (the launch error or the time-out sentence),
        // a non-zero exit whose message comes from standard error, and standard output that does
        // not decode as a status.
        if (!outcome.result) {
            failure = qText(outcome.failure);
        } else if (outcome.result->exitCode != 0) {
            failure = qText(ResourceCommandError::fromStandardError(outcome.result->standardError).what());
        } else {
            try {
                status = DesktopConnectionStatus::decode(outcome.result->standardOutput);
            } catch (const std::exception& error) {
                failure = qText(error.what());
            }
        }
        // Both branches lower refreshingAccess_ before finish runs.
        if (status)
            applyStatus(*status);
        else
            applyStatusFailure(failure);
        finish();
    });
}

// Optional fields the status leaves out fall back to "Unknown", "unknown", empty text or false.
// The lifecycle note is cleared on every successful read.
void DesktopModel::applyStatus(const DesktopConnectionStatus& status) {
    const QString tunnel = qText(status.tunnelState);
    set(tunnelState_, tunnel, &DesktopModel::tunnelStateChanged);
    set(serverState_, qText(status.vmState.value_or("Unknown")), &DesktopModel::serverStateChanged);
    set(agentState_, qText(status.agentState.value_or("unknown")), &DesktopModel::agentStateChanged);
    set(connectionDetail_, qText(status.error.value_or("")), &DesktopModel::connectionDetailChanged);
    set(publishingPaused_, status.publishingPaused, &DesktopModel::publishingPausedChanged);
    // replace notifies even when the new value equals the old one.
    replace(publicAccess_, status.publicAccess, &DesktopModel::publicAccessChanged);
    set(lifecycleNote_, QString(), &DesktopModel::lifecycleNoteChanged);
    set(canRestartServer_, status.canRestart.value_or(false), &DesktopModel::canRestartServerChanged);
    set(restartRequest_, status.restart, &DesktopModel::restartRequestChanged);
    set(lifecycleError_, qText(status.controlError.value_or("")), &DesktopModel::lifecycleErrorChanged);
    set(connection_, connectionHeadline(tunnel), &DesktopModel::connectionChanged);
    set(refreshingAccess_, false, &DesktopModel::refreshingAccessChanged);
}

// Resets the connection fields to unknown, with the failure as detail. restartRequest_ and
// lifecycleNote_ are left as they were.
void DesktopModel::applyStatusFailure(const QString& detail) {
    set(tunnelState_, QString("unknown"), &DesktopModel::tunnelStateChanged);
    set(serverState_, QString("Unknown"), &DesktopModel::serverStateChanged);
    set(agentState_, QString("unknown"), &DesktopModel::agentStateChanged);
    set(connection_, QString("Connection unknown"), &DesktopModel::connectionChanged);
    set(connectionDetail_, detail, &DesktopModel::connectionDetailChanged);
    set(publishingPaused_, std::optional<bool>(), &DesktopModel::publishingPausedChanged);
    replace(publicAccess_, std::optional<PublicAccessStatus>(), &DesktopModel::publicAccessChanged);
    set(canRestartServer_, false, &DesktopModel::canRestartServerChanged);
    set(lifecycleError_, QString("Could not load server controls."), &DesktopModel::lifecycleErrorChanged);
    set(refreshingAccess_, false, &DesktopModel::refreshingAccessChanged);
}

// ---- Derived values ---------------------------------------------------------------------------

QString DesktopModel::memoryLabel(double gib) {
    // Formats with two fraction digits in the default locale, then strips trailing zero digits and
    // a bare decimal point. So 7.50 becomes 7.5 and 8.00 becomes 8; in a comma locale, 7,50
    // becomes 7,5. Stripping runs only when a decimal point is present, so the zeros of a whole
    // number are not cut.
    const QLocale locale;
    QString text = locale.toString(gib, 'f', 2);
    const QString point = locale.decimalPoint();
    if (text.contains(point)) {
        const QString zero = locale.zeroDigit();
        while (text.endsWith(zero)) text.chop(zero.size());
        if (text.endsWith(point)) text.chop(point.size());
    }
    return text;
}

// True while any action flag is set. refreshingAccess_ is not among them, so a status read alone
// blocks no action.
bool DesktopModel::resourceActionsBusy() const {
    return powerAction_ || loadingResources_ || resizingResources_ || settingUp_ || checkingConnection_ || running_ ||
           lifecycleAction_;
}

// running_ is already part of resourceActionsBusy; the agent must also report "stopped".
bool DesktopModel::canConnect() const { return !running_ && !resourceActionsBusy() && agentState_ == "stopped"; }

}  // namespace tessaron::desktop
