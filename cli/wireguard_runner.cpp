/*
 * Keeps the guest's WireGuard tunnel registered with the control panel and runs the periodic loop
 * that acts on the VM for the panel. Each pass of runForever calls provisionOnce, processCommands,
 * reportListeningPorts, reconcileSSH and processResources in that order, or only processCommands
 * while the saved power intent is "stopped", then pauses. Every step builds a fresh LimaManager
 * through vm() and its own panel client from the stored configuration and token, so no VM or HTTP
 * state carries over between steps. Steps that only read the VM hold VMResourceLockHold with a
 * first argument of false, and steps that change it pass true.
 */
#include "cli/wireguard_runner.h"

#include "cli/cli_options.h"
#include "cli/output.h"
#include "cli/pairing_client.h"
#include "cli/this_mac_removal.h"
#include "cli/vm_resource_lock.h"
#include "host/json.h"
#include "host/program_stop.h"
#include "panel/control_panel_client.h"
#include "panel/http_client.h"
#include "panel/lima_virtual_machine.h"
#include "panel/receipt_store.h"
#include "panel/resource_commands.h"
#include "panel/resource_executor.h"
#include "panel/restart_executor.h"

namespace tessaron::cli {
namespace {

// Bytes per GiB (2^30). For example, an allocation of 8589934592 bytes is sent as memoryGiB 8.0,
// and because the division is done in double a size like 1.5 GiB keeps its fraction.
constexpr double gibibyte = 1073741824.0;

// The saved power wish is "stopped"; an unreadable record counts as no wish.
bool turnedOffByRequest() {
    try {
        const auto intent = VMPowerIntentFileStore::forThisMac().load();
        // Only the exact text "stopped" counts as a request to stay off. Any other desired value,
        // or no record at all, lets provisioning start the VM.
        return intent && intent->desired == "stopped";
    } catch (const std::exception&) {
        return false;
    }
}

std::string description(const std::exception& error) { return error.what(); }

// Sends one of the helper's own reports (its WireGuard key, its listeners) to the panel;
// a stopping helper sends nothing more.
http::Response sendToPanel(const AgentConfiguration& configuration, const std::string& token, const std::string& path,
                           const json::Json& body, std::chrono::milliseconds timeout) {
    // The stop check comes before the request is built, so a stop request ends the call here,
    // before any connection is made.
    program_stop::throwIfRequested();
    http::Request request;
    request.method = "POST";
    request.url = configuration.controlURL.appendingPathComponent(path).absoluteString();
    request.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    request.body = json::encode(body);
    request.timeout = timeout;
    // Connecting gets the same bound as the request as a whole.
    request.connectTimeout = timeout;
    // Redirects are not followed, so the bearer token goes only to the configured control URL.
    // provisionOnce then treats a 3xx like any other answer that is not 200.
    request.followRedirects = false;
    return http::perform(request);
}

}  // namespace

WireGuardRunner::WireGuardRunner(AgentConfiguration configuration, std::string token, WireGuardRunnerSettings settings)
    : configuration_(std::move(configuration)), token_(std::move(token)), settings_(std::move(settings)) {}

bool WireGuardRunner::isAllowedControlURL(const Url& url) {
    const std::string& scheme = url.writtenScheme();
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string host = url.writtenHost();
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

LimaManager WireGuardRunner::vm() const {
    // vmName is dereferenced without a check. Every caller returns or throws when vmName is absent
    // before it reaches vm().
    const std::string& name = *configuration_.vmName;
    // When the hook is set, it alone builds the handle.
    if (settings_.makeVM) return settings_.makeVM(name);
    return LimaManager(name, LimaManager::defaultExecutable(), std::make_shared<ProcessCommandRunner>());
}

void WireGuardRunner::print(const std::string& text) const {
    // A line may quote the panel or the guest; nothing in it may drive the terminal.
    const std::string line = escapedForTerminal(text);
    // A hook receives the already escaped line, so it sees the same text the terminal would.
    if (settings_.printLine) {
        settings_.printLine(line);
    } else {
        try {
            printLine(line);
        } catch (const std::exception&) {
            // Standard output is gone (its reader ended); the loop goes on regardless.
        }
    }
}

// ---------------------------------------------------------------------------------------
// Provisioning

std::string WireGuardRunner::provisionOnce() const {
    // The hold lasts for the whole call, including the VM start and the panel round trip.
    VMResourceLockHold lock(false, true);
    if (!isAllowedControlURL(configuration_.controlURL)) throw CLIError::pairing(httpsRequiredMessage);
    if (!configuration_.vmName) throw CLIError::pairing(vmRequiredMessage);

    LimaManager manager = vm();
    bool running = false;
    try {
        // The status is lowercased, so "Running" and "running" both count. A status that cannot be
        // read leaves running false, which leads to a start attempt.
        running = lima_text::lowercased(manager.status()) == "running";
    } catch (const std::exception&) {
        // Unknown state: treated as not running.
    }
    // The intent is checked only for a VM that is not running, so a VM that is already up is
    // provisioned even when the intent says "stopped".
    if (!running) {
        if (turnedOffByRequest()) throw CLIError::pairing(turnedOffMessage);
        manager.start();
    }

    const std::string publicKey = manager.prepareWireGuard();
    const ResourceAllocation allocation = manager.allocation();
    const json::Json body = {
        {"machineId", configuration_.machineID},
        {"publicKey", publicKey},
        {"allocation",
         {{"cpu", allocation.virtualCPUCount}, {"memoryGiB", static_cast<double>(allocation.memoryBytes) / gibibyte}}},
    };
    const http::Response response =
        sendToPanel(configuration_, token_, "api/tessaron/agent/network", body, networkTimeout);
    // Only status 200 applies the body, and applyWireGuard's result is the status text runForever
    // prints. Any other status first tries the panel's JSON error text, then falls back to
    // rejectedMessage, for example for a 502 with an HTML body.
    if (response.status == 200) return manager.applyWireGuard(response.body);
    if (auto error = APIErrorResponse::decode(response.body)) throw CLIError::pairing(error->error);
    throw CLIError::pairing(rejectedMessage);
}

// ---------------------------------------------------------------------------------------
// The loop

void WireGuardRunner::runForever(std::stop_token stop) const {
    // There is one memory per kind of line, and each step's success calls forget only on its own
    // memory.
    control_plane::LineMemory statusLine, controlLine, resourceLine;
    // A step that a stop request cut short failed because of it: that is not worth a line.
    const auto write = [this, &stop](const std::string& line) {
        if (!stop.stop_requested()) print(line);
    };
    // This lambda must be called inside a catch block: the bare throw rethrows the exception being
    // handled, and outside a handler it would call std::terminate.
    const auto failureText = [](const std::string& prefix) {
        try {
            throw;
        } catch (const std::exception& error) {
            return prefix + description(error);
        } catch (...) {
            return prefix + "An unexpected error occurred.";
        }
    };

    // The server-command step; true when this Mac was removed.
    const auto commandStep = [&] {
        // No exception leaves this lambda, so a failing command poll costs only a line and the
        // pass goes on.
        try {
            if (processCommands(stop)) return true;
            controlLine.forget();
        } catch (...) {
            controlLine.show(failureText("Server control pending: "), write);
        }
        return false;
    };

    // A stop request is obeyed between steps too: a step that was running limactl when it
    // came has had that command ended, and the rest of the pass is not started.
    while (!stop.stop_requested()) {
        // The intent is reread on every pass, so a server turned off or on elsewhere changes the
        // loop's behaviour by the next pass.
        if (turnedOffByRequest()) {
            statusLine.show(control_plane::kStoppedLine, write);
            // While the server is off, server commands are still polled, so the panel can still
            // deliver a start.
            if (commandStep()) return;
        } else {
            try {
                const std::string guestStatus = provisionOnce();
                // The clock is read only after provisioning succeeded, so the line carries the
                // time the panel's answer was applied.
                const double now = settings_.now ? settings_.now() : control_plane::secondsSince1970();
                statusLine.show(control_plane::provisionedLine(guestStatus, now), write);
            } catch (...) {
                // A provisioning failure does not skip the remaining steps of the pass.
                statusLine.show(failureText("Network reconnect pending: "), write);
            }
            // A removal (commandStep returning true) ends the loop without the pause.
            if (stop.stop_requested() || commandStep()) return;
            if (stop.stop_requested()) return;
            try {
                // The last three steps each contain their own errors, so a failure in one still
                // lets the next run.
                reportListeningPorts();
            } catch (...) {
                // Reported again on the next pass.
            }
            if (stop.stop_requested()) return;
            try {
                reconcileSSH();
            } catch (...) {
                // The panel asks again on the next pass.
            }
            if (stop.stop_requested()) return;
            try {
                processResources();
                resourceLine.forget();
            } catch (...) {
                resourceLine.show(failureText("Resource change pending: "), write);
            }
        }
        // A true result from pause ends the loop during the wait, instead of after the full
        // interval.
        if (control_plane::pause(stop, settings_.passInterval)) return;
    }
}

// ---------------------------------------------------------------------------------------
// Server commands and removal

bool WireGuardRunner::processCommands(std::stop_token stop) const {
    if (!configuration_.vmName) return false;
    LimaManager manager = vm();

    // Any status other than running or stopped is reported as "Unknown" with no boot ID. A status
    // read that throws leaves this function and becomes the control line in runForever.
    std::string state = "Unknown";
    std::optional<std::string> bootId;
    {
        // The shared hold covers only the status read and ends before the panel poll.
        VMResourceLockHold lock(false, true);
        const std::string status = lima_text::lowercased(manager.status());
        if (status == "running") {
            state = "Running";
            bootId = manager.bootID();
        } else if (status == "stopped") {
            state = "Stopped";
        }
    }

    LifecycleClient client(configuration_, token_);
    std::optional<RestartCommand> command;
    try {
        command = client.poll(state, bootId);
    } catch (const MachineRemovedError& removed) {
        removeThisMac(removed.notice(), configuration_, manager, stop, [this](const std::string& line) { print(line); });
        return true;
    }
    if (!command) return false;

    // The exclusive hold is taken only once a command has arrived, and it covers the receipts, the
    // intent store and the executor.
    VMResourceLockHold lock(true, true);
    DiskOperationReceiptStore<RestartReceipt> receipts(configuration_, std::nullopt, false);
    VMPowerIntentFileStore intent = VMPowerIntentFileStore::forThisMac();
    LimaVirtualMachine machine(manager);
    RestartExecutor(client, receipts, machine, &intent).handle(*command);
    return false;
}

// ---------------------------------------------------------------------------------------
// Listener report, SSH, resources

void WireGuardRunner::reportListeningPorts() const {
    if (!configuration_.vmName) return;
    const Url& control = configuration_.controlURL;
    // Unlike provisionOnce, this step returns silently, without an error, for a control URL with
    // user info or a disallowed scheme.
    if (control.userInfo() || !isAllowedControlURL(control)) return;

    json::Json report = {{"available", false}, {"truncated", false}, {"listeners", json::Json::array()}};
    {
        VMResourceLockHold lock(false, true);
        LimaManager manager = vm();
        try {
            if (lima_text::lowercased(manager.status()) == "running") {
                json::Json guest = json::parse(manager.listeningPorts());
                // A guest answer that parses but is not an object keeps the empty report, and a
                // parse failure lands in the catch with the same result.
                if (guest.is_object()) report = std::move(guest);
            }
        } catch (const std::exception&) {
            // The empty report says that the list could not be read.
        }
    }
    // machineId is set last, so it overrides any value the guest put in its object.
    report["machineId"] = configuration_.machineID;
    (void)sendToPanel(configuration_, token_, "api/tessaron/agent/listeners", report, listenerReportTimeout);
}

void WireGuardRunner::reconcileSSH() const {
    if (!configuration_.vmName) return;
    LifecycleClient client(configuration_, token_);
    const std::string answer = client.ssh({{"action", "poll"}});
    json::Json request = json::parse(answer);
    if (!request.is_object()) return;
    const auto needsApply = request.find("needsApply");
    // needsApply must be the JSON value true. A missing key, the string "true" or an answer that
    // is not an object ends the step with no acknowledgement.
    if (needsApply == request.end() || !needsApply->is_boolean() || !needsApply->get<bool>()) return;

    VMResourceLockHold lock(true, true);
    std::string result;
    try {
        // The guest receives the panel's raw answer text, not the parsed object.
        result = vm().prepareSSH(answer);
    } catch (const std::exception&) {
        // On failure the acknowledgement echoes the panel's request with success set to false, so
        // the panel still hears back.
        request["success"] = false;
        result = json::encode(request);
    }
    const auto requestId = request.find("requestId");
    // A missing requestId is sent as JSON null rather than being left out.
    client.acknowledgeSSH(result, requestId == request.end() ? json::Json(nullptr) : *requestId);
}

void WireGuardRunner::processResources() const {
    if (!configuration_.vmName) return;
    LimaManager manager = vm();
    LimaVirtualMachine machine(manager);
    ResourceObservation observation;
    {
        VMResourceLockHold lock(false, true);
        // The observation is taken under the shared hold, which is released before the panel poll.
        observation = machine.resourceObservation();
    }
    LifecycleResourceClient client{LifecycleClient(configuration_, token_)};
    const std::optional<ResourceCommand> command = client.pollResources(observation);
    if (!command) return;

    // The exclusive hold is taken only when a resource command arrived.
    VMResourceLockHold lock(true, true);
    DiskOperationReceiptStore<ResourceReceipt> receipts(configuration_, std::nullopt, true);
    ResourceExecutor(client, receipts, machine).handle(*command);
}

}  // namespace tessaron::cli
