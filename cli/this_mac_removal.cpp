#include "cli/this_mac_removal.h"

#include "cli/vm_resource_lock.h"
#include "host/pairing_store.h"
#include "host/program_stop.h"

namespace tessaron::cli {

void removeThisMac(const RemovalNotice& notice, const AgentConfiguration& pairing, LimaManager& vm,
                   std::stop_token stop, const std::function<void(const std::string&)>& print) {
    {
        // The user may be changing the VM (a resize with its restart): that ends first, as
        // it would before a user's own stop.
        VMResourceLockHold lock(/*exclusive=*/true, /*create=*/true, VMResourceOperationLock::userCommandWait, stop);
        // This Mac may have been paired again since the helper started (a pairing-code flow
        // takes no VM lock), with the same VM. The pairing lock is held from the look at
        // agent.json until the pairing is forgotten: a pairing saved before is found here
        // and left alone with its VM, one saved later waits for the removal to end. Its
        // record of an earlier removal is cleared under the same lock, so none written
        // here is left beside it.
        const PairingStore::Lock pairingLock;
        if (!PairingStore::isSaved(pairingLock, pairing)) {
            print(pairingReplacedLine);
            return;
        }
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
        // A stop cut the removal short: the pairing is kept, and the next helper, told again
        // that this Mac was removed (or finding the record), carries the removal out anew.
        program_stop::throwIfRequested();
        PairingStore::forget(pairingLock);
        removal_record::clear();
    }
    print(notice.deleteServer ? removedAndDeletedLine : removedAndKeptLine);
    print(backToPairingLine);
}

}  // namespace tessaron::cli
