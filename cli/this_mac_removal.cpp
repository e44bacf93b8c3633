#include "cli/this_mac_removal.h"

#include "cli/vm_resource_lock.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/program_stop.h"

namespace tessaron::cli {

void removeThisMac(const RemovalNotice& notice, const AgentConfiguration& pairing, LimaManager& vm,
                   std::stop_token stop, const std::function<void(const std::string&)>& print) {
    {
        // The user may be changing the VM (a resize with its restart): that ends first, as
        // it would before a user's own stop.
        VMResourceLockHold lock(/*exclusive=*/true, /*create=*/true, VMResourceOperationLock::userCommandWait, stop);
        // Like a receipt, written before acting: a stop after the deletion leaves the
        // pairing, and the next helper must not create the VM again before it learns why. A
        // removal that keeps the server leaves no earlier record that would delete it.
        if (notice.deleteServer) {
            removal_record::save(notice, pairing);
        } else {
            removal_record::clear();
        }
        try {
            vm.stop();
        } catch (const std::exception&) {
            // Already stopped, or it cannot be: the pairing is forgotten regardless (unless
            // the helper is stopping, below).
        }
        if (notice.deleteServer) vm.deleteInstance();
    }
    // A stop cut the removal short: the pairing is kept, and the next helper, told again
    // that this Mac was removed (or finding the record), carries the removal out anew.
    program_stop::throwIfRequested();
    AgentConfigurationStore::forget();
    try {
        DeviceCredentialStore::forget();
    } catch (const std::exception&) {
        // The token is useless without the pairing.
    }
    removal_record::clear();
    print(notice.deleteServer ? removedAndDeletedLine : removedAndKeptLine);
    print(backToPairingLine);
}

}  // namespace tessaron::cli
