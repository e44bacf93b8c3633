/*
 * Sets up background hosting, or runs one WireGuard provisioning pass, for the stored pairing.
 * runService accepts only `enable`, needs the installed executable's path, and then enables the
 * helper's login service and the menu bar's. Both get the same replace-existing choice and runner.
 */
#include "cli/service_commands.h"

#include "cli/output.h"
#include "cli/released_run.h"
#include "cli/wireguard_runner.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/launchd_services.h"
#include "host/paths.h"

namespace tessaron::cli {

void runService(const std::vector<std::string>& arguments, const CLIOptions& options) {
    if (arguments.empty() || arguments.front() != "enable") {
        throw CLIError::pairing("Use `tessaron service enable` to keep hosting after the app closes.");
    }
    const auto executable = bundle::executablePath();
    if (!executable) throw LoginServiceError::notInstalled();
    const AgentConfiguration configuration = AgentConfigurationStore::load();
    const bool replaceExisting = options.hasFlag("replace-existing");
    LoginServiceEnvironment environment;
    // This is null in a run typed by hand. In a released run it is a bounded runner that ends with
    // the run.
    environment.runner = released_run::commandRunner();
    LoginService::enable(*executable, configuration, replaceExisting, environment);
    // It runs only after the helper's service is enabled, so a throw there leaves the menu bar's
    // untouched.
    MenuBarLoginService::enable(*executable, replaceExisting, environment);
    printLine("Background hosting enabled. You can close the app; keep this Mac awake, online and signed in.");
}

// The guest's answer is escaped before it reaches the terminal.
void runNetwork() {
    const AgentConfiguration configuration = AgentConfigurationStore::load();
    const std::string token = DeviceCredentialStore::load(configuration.machineID);
    // The guest's answer, which may carry what the panel sent it.
    printLine(escapedForTerminal(WireGuardRunner(configuration, token).provisionOnce()));
}

}  // namespace tessaron::cli
