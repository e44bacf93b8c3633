#pragma once
// The pairing key names everything one helper records for one pairing (its lease file
// "<key>.lock", its receipt files "<key>.json"): the 64 lower-case hex digits of
// SHA-256(controlURL.absoluteString + "\n" + machineID).

#include "host/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

struct AgentConfiguration;

std::string pairingKey(const Url& controlURL, std::string_view machineID);
std::string pairingKey(const AgentConfiguration& configuration);

// What tells one pairing from another where a pairing is matched against what was saved for
// it (removal.json, the saved agent.json): the control URL as its key writes it, the machine
// ID and the VM name.
struct PairingName {
    std::string controlURL;
    std::string machineID;
    std::optional<std::string> vmName;

    static PairingName of(const AgentConfiguration& pairing);
    bool operator==(const PairingName&) const = default;
};

}  // namespace tessaron
