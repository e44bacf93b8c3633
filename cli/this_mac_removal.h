#pragma once
// Carrying out the control panel's removal of this Mac: the VM is stopped (and deleted when
// the panel asked for that), then the pairing is forgotten. The WireGuard loop does it when
// its poll is answered with the removal; `serve` does it at start-up for a removal that
// deletes the server which a stop cut short (see removal_record), before anything would
// start the VM.

#include "host/agent_configuration.h"
#include "host/lima_manager.h"
#include "panel/machine_removal.h"

#include <functional>
#include <stop_token>
#include <string>

namespace tessaron::cli {

// What the removal prints once the pairing is forgotten: one of the first two lines, by
// whether the server was deleted, then the third.
inline constexpr const char* removedAndDeletedLine =
    "This Mac was removed from its Tessaron account. Its Linux server was deleted as requested.";
inline constexpr const char* removedAndKeptLine =
    "This Mac was removed from its Tessaron account. Its Linux server and files were left in place.";
inline constexpr const char* backToPairingLine =
    "Tessaron is back to its pairing screen. Connect this Mac again to start over.";
// What it prints instead, alone, when agent.json no longer names the removed pairing.
inline constexpr const char* pairingReplacedLine =
    "The removed pairing is no longer the one saved on this Mac. Nothing was stopped, deleted or forgotten.";

// The removal steps for `pairing` and its VM `vm`, under the exclusive VM lock (waited for
// as a user's command waits for it, or until `stop` is requested) and the pairing lock. When
// agent.json is missing or names another pairing (this Mac was paired again), nothing is
// touched and pairingReplacedLine is printed. Otherwise a removal that deletes the server is
// recorded for the pairing before the VM is touched; one that keeps it removes any earlier
// record first. A failed stop of the VM is passed over; a failed deletion is thrown and
// leaves the pairing and the record for a retry, as does an agent.json that cannot be read.
// Once the helper is stopping nothing is forgotten (CommandStopped): the next helper
// finishes the removal. `print` gets the lines that say what was done. Once it returns, the
// helper ends (the next one serves whatever pairing is saved).
void removeThisMac(const RemovalNotice& notice, const AgentConfiguration& pairing, LimaManager& vm,
                   std::stop_token stop, const std::function<void(const std::string&)>& print);

}  // namespace tessaron::cli
