/*
 * Carries out `tessaron vm` actions on the default Lima instance. runVM builds one LimaManager
 * from an optional non-empty --limactl path and the released_run runner, then picks the lock by
 * action: exclusive with the user wait and time limit for start, stop and resize; shared and
 * non-waiting for listeners; none for status, shell and resources. Lock-holding actions release it
 * before printing, and printResources turns a resource state into a JSON report together with the
 * host's bounds.
 */
#include "cli/vm_commands.h"

#include "cli/cli_options.h"
#include "cli/output.h"
#include "cli/released_run.h"
#include "cli/vm_resource_lock.h"
#include "host/resource_policy.h"
#include "panel/receipt_store.h"

#include <algorithm>
#include <unistd.h>

namespace tessaron::cli {

namespace {

// Records the user's wish before the VM is touched. One that cannot be recorded is said
// on standard error and the command goes on: the VM is started or stopped as asked, but
// the helper will not know to keep it so.
void recordPowerIntent(const std::string& desired) {
    try {
        VMPowerIntentFileStore::forThisMac().want(desired);
    } catch (const std::exception& error) {
        printError(error.what());
    }
}

// ASCII-only and locale-independent: bytes outside A to Z, including non-ASCII ones, pass through
// unchanged.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

}  // namespace

// Bounds are whole GiB, truncated by integer division, while the current memory is a fraction:
// 1610612736 bytes prints as 1.5 for memoryGiB but as 1 if it were a bound.
void printResources(const VMResourceState& state) {
    const ResourceBounds limits = ResourcePolicy::bounds(HostCapacity::current());
    constexpr std::uint64_t gib = ResourcePolicy::gibibyte;
    const json::Json report = {
        {"bounds",
         {{"maxCPU", limits.maximum.virtualCPUCount},
          {"maxMemoryGiB", limits.maximum.memoryBytes / gib},
          {"minCPU", limits.minimum.virtualCPUCount},
          {"minMemoryGiB", limits.minimum.memoryBytes / gib}}},
        {"cpu", state.allocation.virtualCPUCount},
        {"memoryGiB", static_cast<double>(state.allocation.memoryBytes) / static_cast<double>(gib)},
        {"state", state.state},
    };
    printJSON(report);
}

void runVM(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        throw CLIError::pairing("Use `tessaron vm start`, `stop`, `status`, `shell`, `resources`, `listeners`, or `resize`.");
    }
    const std::string& action = arguments.front();
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    const CLIOptions options(rest);
    // An empty --limactl value counts as absent here and falls back to the default executable.
    const auto limactl = options.values.find("limactl");
    const std::string executable =
        limactl != options.values.end() && !limactl->second.empty() ? limactl->second : LimaManager::defaultExecutable();
    LimaManager vm(LimaManager::defaultInstanceName, executable, released_run::limactlRunner());

    if (action == "start" || action == "stop") {
        // The wish is saved before the lock is waited for, so it is kept even when the lock cannot
        // be had.
        recordPowerIntent(action == "start" ? "running" : "stopped");
        VMResourceLockHold lock(/*exclusive=*/true, /*create=*/true, VMResourceOperationLock::userCommandWait,
                                released_run::timeLimit());
        if (action == "start") {
            vm.start();
        } else {
            vm.stop();
        }
        return;
    }
    if (action == "status") {
        printLine(escapedForTerminal(vm.status()));
        return;
    }
    if (action == "shell") {
        vm.shell(rest);
        return;
    }
    if (action == "resources") {
        printResources(vm.resources());
        return;
    }
    if (action == "listeners") {
        // Shared and without a wait: a concurrent exclusive holder makes this fail at once rather
        // than delay the listing.
        VMResourceLockHold lock(/*exclusive=*/false, /*create=*/true);
        if (lowercased(vm.status()) != "running") {
            throw CLIError::pairing("Your Linux server is not running. Start it to check its app list.");
        }
        const std::string report = vm.listeningPorts();
        // Released before printing so that a slow terminal does not keep other VM operations
        // waiting.
        lock.release();
        printLine(replacingInvalidUTF8(report));
        return;
    }
    if (action == "resize") {
        const std::string cpu = options.value("cpus");
        const std::string memory = options.value("memory-gib");
        const ResourceAllocation target = ResourcePolicy::selectedAllocation(cpu, memory, HostCapacity::current());
        // Checked after the allocation is validated; an entry in values means --restart was given
        // a value, and only the bare flag is honored below.
        if (options.values.count("restart")) throw CLIError::invalidOption("restart", "is a flag, without a value.");
        VMResourceLockHold lock(/*exclusive=*/true, /*create=*/true, VMResourceOperationLock::userCommandWait,
                                released_run::timeLimit());
        const VMResourceState result = vm.resize(target, HostCapacity::current(), options.hasFlag("restart"));
        // The lock covers only the resize itself; reporting the result happens unlocked.
        lock.release();
        printResources(result);
        return;
    }
    throw CLIError::pairing("Unknown VM action `" + escapedForTerminal(action) + "`. ");
}

}  // namespace tessaron::cli
