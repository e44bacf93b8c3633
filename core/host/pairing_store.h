#pragma once
// What a pairing leaves behind is two files that must name the same machine: agent.json
// (host/agent_configuration.h) and the device credential beside it
// (host/device_credential_store.h). The pairing flows check that both can be written
// before they ask the panel for anything, and save them together through here.

#include "host/agent_configuration.h"

#include <chrono>
#include <string>

namespace tessaron::PairingStore {

// Checks that a pairing could be saved now, before the panel hands out (and uses up) a
// code or token: the folders of both files exist or are created (0700), the
// credential's folder is private to this user (DeviceCredentialError unsafeFile), both
// folders are writable and neither file's place is taken by a folder or another thing
// that is not a file (SystemError naming the path).
void requireWritable();

// The pairing lock, ".pairing.lock" in agent.json's folder (the folder is created when
// missing, 0700): while it is held nothing else saves or forgets a pairing. Pairings
// finishing at the same time save one after the other, and the removal of a pairing holds
// it from its look at agent.json until it has forgotten the pairing. Waits at most `wait`
// for another holder; then a SystemError.
class Lock {
public:
    explicit Lock(std::chrono::milliseconds wait = std::chrono::seconds(30));
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

// Saves the credential and then the configuration, so that the last pairing's two files
// win together. When the configuration cannot be saved, the credential is put back as it
// was (removed when there was none) and the error propagates: a failure leaves neither new
// file.
void save(const Lock& held, const AgentConfiguration& configuration, const std::string& token);
// The same under a pairing lock of its own, waited for at most `lockWait`.
void save(const AgentConfiguration& configuration, const std::string& token,
          std::chrono::milliseconds lockWait = std::chrono::seconds(30));

// Whether agent.json names `pairing` (PairingName): false when there is no agent.json. A
// file that cannot be read or decoded throws as AgentConfigurationStore::load does.
bool isSaved(const Lock& held, const AgentConfiguration& pairing);

// Removes agent.json, then the credential; a credential that cannot be removed stays (it is
// useless without the configuration). A configuration that cannot be removed throws.
void forget(const Lock& held);

// Removes the temporary files of the two writers that a process killed in the middle
// of a save left beside agent.json and the credential (those at least a minute old).
// Never throws.
void sweepInterruptedWrites() noexcept;

}  // namespace tessaron::PairingStore
