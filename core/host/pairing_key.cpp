/*
 * Derives the pairing key as the lower-case SHA-256 hex digest of the control URL's absolute
 * string, a newline and the machine ID, and builds the PairingName that compares a configuration
 * with a saved one.
 */
#include "host/pairing_key.h"

#include "host/agent_configuration.h"
#include "host/sha256.h"

namespace tessaron {

std::string pairingKey(const Url& controlURL, std::string_view machineID) {
    std::string text = controlURL.absoluteString();
    text += '\n';
    text += machineID;
    return sha256Hex(text);
}

std::string pairingKey(const AgentConfiguration& configuration) {
    return pairingKey(configuration.controlURL, configuration.machineID);
}

PairingName PairingName::of(const AgentConfiguration& pairing) {
    return PairingName{pairing.controlURL.absoluteString(), pairing.machineID, pairing.vmName};
}

}  // namespace tessaron
