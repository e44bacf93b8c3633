// Background hosting (`tessaron service enable` when the connection helper is stopped) and the
// VM's resources (`tessaron vm resources`, `tessaron vm resize`).

#include "model/desktop_model.h"

#include <algorithm>
#include <cmath>

namespace tessaron::desktop {
namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }

// A run that failed without saying why, or did not end in time.
constexpr const char* hostingFailedText = "Could not enable background hosting. Try again.";
// Shared by reading the resources and by resizing, as the fallback text for a run that gives no
// reason.
constexpr const char* resourcesFailedText = "Could not update server resources. Try again.";

// Raised to `low` first, then lowered to `high`, so `high` wins when the two cross.
int clamped(std::int64_t value, std::int64_t low, std::int64_t high) {
    // For example, clamped(10, 2, 8) is 8, and with crossed bounds clamped(5, 6, 4) is raised to
    // 6, then lowered to 4. The result is narrowed to int only after clamping.
    return static_cast<int>(std::min(std::max(value, low), high));
}

}  // namespace

// Refuses while a child program runs, resources are loading, resizing or being edited, or a check
// is already under way. checkingConnection_ stays set until the reread ends.
void DesktopModel::connect() {
    if (child_ || loadingResources_ || resizingResources_ || showResources_ || checkingConnection_) return;
    set(checkingConnection_, true, &DesktopModel::checkingConnectionChanged);
    refreshConnectionThen([this] {
        set(checkingConnection_, false, &DesktopModel::checkingConnectionChanged);
        // Hosting is enabled only when the fresh read reports the agent as "stopped".
        if (agentState_ == "stopped") enableBackgroundHosting();
    });
}

// Marks the model as running and shows the connecting text before the program starts. running_ is
// cleared again whatever the outcome.
void DesktopModel::enableBackgroundHosting() {
    set(running_, true, &DesktopModel::runningChanged);
    set(connection_, QString("Connecting\u2026"), &DesktopModel::connectionChanged);
    set(error_, QString(), &DesktopModel::errorChanged);
    runProgram({"service", "enable"}, options_.timeouts.service, hostingFailedText, OnStop::release,
               [this](const ProgramOutcome& outcome) {
        if (!outcome.result) {
            set(error_, qText(outcome.failure), &DesktopModel::errorChanged);
        } else {
            // The program's standard output goes to the log even when it exits with an error.
            appendToLog(qText(outcome.result->standardOutput));
            if (outcome.result->exitCode != 0)
                set(error_,
                    qText(ResourceCommandError::fromStandardError(outcome.result->standardError, hostingFailedText)
                              .what()),
                    &DesktopModel::errorChanged);
        }
        set(running_, false, &DesktopModel::runningChanged);
        // A full refresh follows either outcome.
        refresh();
    });
}

// False while no reading exists, which also blocks applyResources. Memory is compared as a double,
// so a reading of 7.5 GiB against an editor value of 7 counts as changed.
bool DesktopModel::resourcesChanged() const {
    if (!resources_) return false;
    if (resourceCPU_ != resources_->cpu) return true;
    return static_cast<double>(resourceMemory_) != resources_->memoryGiB;
}

// Calls done with either the decoded resources and empty text, or no resources and the failure
// text: from the run itself, from standard error on a nonzero exit, or from a decoding error.
void DesktopModel::resourceCommand(std::vector<std::string> arguments, std::chrono::milliseconds timeout,
                                   OnStop atQuit,
                                   std::function<void(const std::optional<DesktopResources>&, const QString&)> done) {
    runProgram(std::move(arguments), timeout, resourcesFailedText, atQuit,
               [done = std::move(done)](const ProgramOutcome& outcome) {
        if (!outcome.result) return done(std::nullopt, qText(outcome.failure));
        if (outcome.result->exitCode != 0)
            return done(std::nullopt, qText(ResourceCommandError::fromStandardError(outcome.result->standardError,
                                                                                    resourcesFailedText)
                                                .what()));
        try {
            done(DesktopResources::decode(outcome.result->standardOutput), {});
        } catch (const std::exception& error) {
            done(std::nullopt, qText(error.what()));
        }
    });
}

// Stores the reading and the values derived from it; the allocation text reads, for example, "4
// CPUs · " followed by memoryLabel's text and " GiB RAM".
void DesktopModel::applyResourcesRead(const DesktopResources& read) {
    set(resources_, std::optional<DesktopResources>(read), &DesktopModel::resourcesChanged_);
    set(allocatedCPU_, std::optional<int>(static_cast<int>(read.cpu)), &DesktopModel::allocatedCPUChanged);
    set(allocatedMemoryGiB_, std::optional<double>(read.memoryGiB), &DesktopModel::allocatedMemoryGiBChanged);
    set(allocation_, QString::number(read.cpu) + " CPUs \u00B7 " + memoryLabel(read.memoryGiB) + " GiB RAM",
        &DesktopModel::allocationChanged);
    set(vmStatus_, qText(read.state), &DesktopModel::vmStatusChanged);
}

// The earlier reading is dropped, so resourcesChanged is false and applying is refused until the
// new read arrives.
void DesktopModel::editResources() {
    if (!vmExists_ || resourceActionsBusy()) return;
    set(showResources_, true, &DesktopModel::showResourcesChanged);
    set(resources_, std::optional<DesktopResources>(), &DesktopModel::resourcesChanged_);
    set(resourceError_, QString(), &DesktopModel::resourceErrorChanged);
    set(loadingResources_, true, &DesktopModel::loadingResourcesChanged);
    resourceCommand({"vm", "resources"}, options_.timeouts.resources, OnStop::end,
                    [this](const std::optional<DesktopResources>& read, const QString& failure) {
        if (read) {
            const auto& bounds = read->bounds;
            // The editor shows the size clamped into the bounds; the fields below keep the VM's own.
            set(resources_, read, &DesktopModel::resourcesChanged_);
            setResourceCPU(clamped(read->cpu, bounds.minCPU, bounds.maxCPU));
            // Memory is rounded down to whole GiB: a reading of 7.9 with bounds 2 to 6 gives 7,
            // then 6. A non-finite reading falls back to the minimum, and the value is limited to
            // ±1e15 before conversion because converting a double outside the int64 range is
            // undefined.
            const double memory = std::floor(read->memoryGiB);
            const std::int64_t whole =
                std::isfinite(memory) ? static_cast<std::int64_t>(std::clamp(memory, -1e15, 1e15)) : bounds.minMemoryGiB;
            setResourceMemory(clamped(whole, bounds.minMemoryGiB, bounds.maxMemoryGiB));
            // The stored reading and allocation fields keep the VM's unclamped values.
            applyResourcesRead(*read);
        } else {
            set(resourceError_, failure, &DesktopModel::resourceErrorChanged);
        }
        set(loadingResources_, false, &DesktopModel::loadingResourcesChanged);
    });
}

// Refuses while resource actions are busy or when the editor's values match the reading.
void DesktopModel::applyResources(bool restart) {
    if (resourceActionsBusy() || !resourcesChanged()) return;
    set(resizingResources_, true, &DesktopModel::resizingResourcesChanged);
    set(resourceError_, QString(), &DesktopModel::resourceErrorChanged);
    // With 4 CPUs and 8 GiB this runs `vm resize --cpus 4 --memory-gib 8`, and `--restart` is
    // added when asked.
    std::vector<std::string> arguments{"vm", "resize", "--cpus", std::to_string(resourceCPU_), "--memory-gib",
                                       std::to_string(resourceMemory_)};
    if (restart) arguments.push_back("--restart");
    resourceCommand(std::move(arguments), options_.timeouts.resize, OnStop::release,
                    [this](const std::optional<DesktopResources>& read, const QString& failure) {
        // On success the returned reading becomes the model's state and the editor closes. On
        // failure the editor stays open and shows the error.
        if (read) {
            applyResourcesRead(*read);
            set(showResources_, false, &DesktopModel::showResourcesChanged);
        } else {
            set(resourceError_, failure, &DesktopModel::resourceErrorChanged);
        }
        set(resizingResources_, false, &DesktopModel::resizingResourcesChanged);
        // A full refresh follows either outcome.
        refresh();
    });
}

}  // namespace tessaron::desktop
