// The two step-by-step changes of a running system: the guarded restart and the resize.
// Both re-read the VM through limactl after every step and stop with a message when it
// is not what they expect; the resize also undoes its own change when a later step fails.

#include "host/lima_manager.h"

#include <charconv>
#include <exception>

namespace tessaron {
namespace {

// Reported when the VM is no longer running under the boot ID the caller saw, so a restart that
// was already carried out, or overtaken by another change, does not run a second time.
constexpr const char* changedState = "The server changed state since this restart was requested. It was not restarted again.";

// Compares case-insensitively by lower-casing the reported state only, so `expected` must already
// be lower-case or it never matches.
bool isState(const std::string& state, const char* expected) { return lima_text::lowercased(state) == expected; }

}  // namespace

// Formats bytes as GiB with at least one decimal for limactl's --memory: 4294967296 gives "4" from
// to_chars, then ".0" is appended to make "4.0"; 1610612736 gives "1.5". If to_chars fails,
// std::to_string's six-decimal form such as "4.000000" is used instead.
std::string LimaManager::memoryGiBText(std::uint64_t memoryBytes) {
    const double gib = static_cast<double>(memoryBytes) / static_cast<double>(1ULL << 30);
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, gib, std::chars_format::fixed);
    std::string text = error == std::errc() ? std::string(buffer, end) : std::to_string(gib);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Sets CPU count and memory in one non-interactive limactl edit on this instance; callers re-read
// resources() afterwards to confirm the edit took.
void LimaManager::editResources(const ResourceAllocation& allocation) {
    checkedRun({"edit", "--yes", "--cpus", std::to_string(allocation.virtualCPUCount), "--memory",
                memoryGiBText(allocation.memoryBytes), instanceName_},
               lima_bounds::lifecycle);
}

// Each step re-reads the VM before the next one runs: running with the expected boot ID, then
// stopped after stop, then running after start, then a different boot ID. Only a plain stop is
// attempted, never a forced one.
std::string LimaManager::restart(const std::string& expectedBootID) {
    if (!isState(status(), "running") || bootID() != expectedBootID)
        throw LimaManagerError::commandFailed(changedState);

    checkedRun({"stop", "--yes", instanceName_}, lima_bounds::lifecycle);
    if (!isState(status(), "stopped"))
        throw LimaManagerError::commandFailed("The server did not stop cleanly. It was not force-stopped.");

    checkedRun({"start", "--yes", instanceName_}, lima_bounds::lifecycle);
    if (!isState(status(), "running"))
        throw LimaManagerError::commandFailed("The server has not reached its running state.");

    std::string newBootID = bootID();
    // An unchanged boot ID means the guest never rebooted, so the restart is not reported as done.
    if (newBootID == expectedBootID) throw LimaManagerError::commandFailed("A new Linux boot could not be verified.");
    return newBootID;
}

VMResourceState LimaManager::resize(const ResourceAllocation& to, const HostCapacity& host, bool allowRestart) {
    // Validation runs first, so a target the host cannot hold throws before the VM is touched.
    const ResourceAllocation target = ResourcePolicy::validatedAllocation(to.virtualCPUCount, to.memoryBytes, host);

    const VMResourceState initial = resources();
    const bool running = isState(initial.state, "running");
    // Any state other than running or stopped, for example one in transition, is refused outright.
    if (!running && !isState(initial.state, "stopped"))
        throw LimaManagerError::commandFailed("The VM is " + initial.state +
                                              ". Wait until it is running or stopped before changing resources.");
    // An allocation that already matches returns without stopping anything, even when restarts are
    // not allowed.
    if (initial.allocation == target) return VMResourceState{initial.state, target};
    if (running && !allowRestart) throw LimaManagerError::restartRequired();

    const bool wasRunning = running;
    if (wasRunning) checkedRun({"stop", "--yes", instanceName_}, lima_bounds::lifecycle);
    // A VM that was already stopped is still re-read here, so nothing is edited unless it is
    // confirmed stopped.
    if (!isState(resources().state, "stopped"))
        throw LimaManagerError::commandFailed("The VM did not stop cleanly. No resource edit was attempted.");

    // From here on a failure is undone before it is reported.
    std::string changeFailure;
    // Success returns from inside this block; every failure lands in the catch and falls through
    // to the recovery below.
    try {
        editResources(target);
        if (resources().allocation != target)
            throw LimaManagerError::commandFailed("The VM configuration did not retain the selected CPU and RAM.");
        if (wasRunning) checkedRun({"start", "--yes", instanceName_}, lima_bounds::lifecycle);
        VMResourceState final = resources();
        // The final state must match both the target allocation and the original running or
        // stopped state.
        if (final.allocation == target && isState(final.state, wasRunning ? "running" : "stopped")) return final;
        throw LimaManagerError::commandFailed("The VM did not reach its expected state after changing resources.");
    } catch (const std::exception& error) {
        changeFailure = error.what();
    }

    // Recovery repeats the same stop, edit, start sequence with the initial allocation and then
    // checks the state case-insensitively.
    try {
        if (isState(resources().state, "running"))
            checkedRun({"stop", "--yes", instanceName_}, lima_bounds::lifecycle);
        if (!isState(resources().state, "stopped"))
            throw LimaManagerError::commandFailed("The VM must stop cleanly before its old allocation can be restored.");
        editResources(initial.allocation);
        if (wasRunning) checkedRun({"start", "--yes", instanceName_}, lima_bounds::lifecycle);
        const VMResourceState restored = resources();
        if (restored.allocation != initial.allocation ||
            lima_text::lowercased(restored.state) != lima_text::lowercased(initial.state))
            throw LimaManagerError::commandFailed("Could not verify the original VM state.");
    } catch (const std::exception& error) {
        // Both messages are combined so the caller sees the first failure and why the restore
        // failed.
        throw LimaManagerError::commandFailed("Resource change failed: " + changeFailure + " Recovery also failed: " +
                                              error.what() + " Your VM was not deleted; inspect its state before retrying.");
    }
    // Even after a successful restore the call still throws, so a failed resize is never reported
    // as done.
    throw LimaManagerError::commandFailed("Resource change failed: " + changeFailure +
                                          " The previous CPU/RAM and running state were restored.");
}

}  // namespace tessaron
