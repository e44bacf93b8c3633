/*
 * Carries out the `tessaron server` actions for this paired Mac against the control panel.
 * runServer checks the action, and for restart a bare --confirm, before anything is loaded. Status
 * goes to printStatus, which merges the panel's status into the local connection report. Every
 * other action sends one control request and prints the panel's answer escaped for the terminal.
 * Each client is built from the stored configuration and device credential and carries the
 * released run's time limit, so a released run that is told to end abandons its request.
 */
#include "cli/server_commands.h"

#include "cli/connection_status.h"
#include "cli/output.h"
#include "cli/released_run.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/json.h"
#include "host/private_file.h"
#include "panel/control_panel_client.h"

#include <exception>
#include <unistd.h>

namespace tessaron::cli {

namespace {

// The time-limit token is never stopped in a run typed by hand, so only a released run's end cuts
// the request short.
LifecycleClient pairedClient() {
    auto configuration = AgentConfigurationStore::load();
    auto token = DeviceCredentialStore::load(configuration.machineID);
    return LifecycleClient(std::move(configuration), std::move(token), released_run::timeLimit());
}

void printStatus() {
    json::Json report = connectionStatus();
    // An unpaired Mac prints its local report alone, and the panel is never asked.
    if (report["paired"] != json::Json(true)) {
        printJSON(report);
        return;
    }
    try {
        // A failure to load the pairing or to reach the panel lands in the outer catch, and the
        // local report is still printed with controlError added.
        const std::string answer = pairedClient().control("status", std::nullopt, false);
        json::Json panel;
        try {
            panel = json::parse(answer);
        } catch (const std::exception& error) {
            report["controlError"] = error.what();
            printJSON(report);
            return;
        }
        if (!panel.is_object()) {
            report["controlError"] = "Invalid panel status.";
        } else {
            // Panel keys overwrite local ones except vmState, which stays local. For example,
            // local {"vmState":"running"} and panel {"vmState":"off","state":"on"} give vmState
            // "running" and state "on". With no local vmState, a panel vmState is dropped.
            const json::Json localVMState = report.contains("vmState") ? report["vmState"] : json::Json();
            const bool hadVMState = report.contains("vmState");
            for (const auto& [key, value] : panel.items()) report[key] = value;
            if (hadVMState) {
                report["vmState"] = localVMState;
            } else {
                report.erase("vmState");
            }
        }
    } catch (const std::exception& error) {
        report["controlError"] = error.what();
    }
    printJSON(report);
}

}  // namespace

void runServer(const std::vector<std::string>& arguments, const CLIOptions& options) {
    const std::string action = arguments.empty() ? std::string() : arguments.front();
    if (action != "status" && action != "disconnect" && action != "connect" && action != "restart") {
        throw CLIError::pairing("Use `tessaron server status`, `disconnect`, `connect`, or `restart --confirm`.");
    }
    // Restart needs --confirm given as a flag; a --confirm that carries a value is refused like a
    // missing one.
    if (action == "restart" && !(options.hasFlag("confirm") && !options.values.count("confirm"))) {
        throw CLIError::pairing("Restart interrupts every workload in this Linux server. Use --confirm to continue.");
    }
    if (action == "status") {
        printStatus();
        return;
    }
    const LifecycleClient client = pairedClient();
    // Each request carries a new random UUID.
    const std::string answer = client.control(action, private_file::randomUUID(), action == "restart");
    // The panel's answer as received, but with nothing in it that could drive the terminal. Its
    // line feeds are kept only where they can be no more than white space between JSON tokens;
    // in any other answer they could forge a line of this program's own.
    bool isJSON = true;
    try {
        (void)json::parse(answer);
    } catch (const std::exception&) {
        isJSON = false;
    }
    writeAll(STDOUT_FILENO, escapedForTerminal(replacingInvalidUTF8(answer), /*keepLineFeeds=*/isJSON) + "\n");
}

}  // namespace tessaron::cli
