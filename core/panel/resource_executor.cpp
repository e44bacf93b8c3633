/*
 * Carries out one CPU and memory change from the panel's queue on the VM, at most once even across
 * a crash, by moving a saved receipt through "prepared", "attempted" and "finished". The receipt
 * is saved before each step that changes anything. handle() validates the command and then loads
 * the receipt, keeping it only if it is this command's and agrees with it. It claims the command
 * at the panel before applying the change. A receipt left short of "finished" is completed from
 * the VM as it is now. Every path that does not throw ends with a completion report to the panel.
 */
#include "panel/resource_executor.h"

#include "panel/control_panel_client.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {
namespace {

constexpr std::int64_t maximumCPU = 1'024;
constexpr std::int64_t minimumMemoryMiB = 2'048;
constexpr std::int64_t maximumMemoryMiB = 16'777'216;  // 16 TiB
constexpr std::int64_t memoryStepMiB = 256;
constexpr std::size_t maximumIdLength = 100;

const std::string prepared = "prepared";
const std::string attempted = "attempted";
const std::string finished = "finished";

// Characters as the panel counts them: Unicode code points of the UTF-8 text.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so "é" (two bytes) counts once.
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The canonical 8-4-4-4-12 form, hexadecimal digits of either case.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

bool isAcceptable(const ResourceCommand& command) {
    if (command.status != "queued" && command.status != "running") return false;
    // The limit is in code points, so 100 two-byte characters (200 bytes) still pass.
    if (characterCount(command.id) > maximumIdLength) return false;
    if (command.cpu < 1 || command.cpu > maximumCPU) return false;
    if (command.memoryMiB < minimumMemoryMiB || command.memoryMiB > maximumMemoryMiB) return false;
    // With these limits, 4096 MiB passes and 4100 MiB fails here, as 4100 % 256 = 4.
    if (command.memoryMiB % memoryStepMiB != 0) return false;
    const ResourceObservation& before = command.before;
    // A running VM must carry a UUID boot ID and a stopped one none; any other state is refused.
    if (before.vmState == "Running") return isUUID(before.bootId.value_or(""));
    if (before.vmState == "Stopped") return !before.bootId.has_value();
    return false;
}

bool agrees(const ResourceCommand& stored, const ResourceCommand& command) {
    return stored.cpu == command.cpu && stored.memoryMiB == command.memoryMiB && stored.before == command.before;
}

}  // namespace

void ResourceExecutor::handle(const ResourceCommand& command) const {
    if (!isAcceptable(command)) throw LifecycleFailure(invalidCommandMessage);
    const bool queued = command.status == "queued";

    std::optional<ResourceReceipt> receipt = receipts_->load();
    // Another command's receipt is ignored rather than refused; only one for this id must agree.
    if (receipt && receipt->command.id != command.id) receipt.reset();
    if (receipt && !agrees(receipt->command, command)) throw LifecycleFailure(receiptMismatchMessage);

    if (!receipt) {
        if (!queued) {
            // The panel already moved this request on without a record of ours: the VM
            // was not changed here, so say so.
            ResourceObservation current = vm_->resourceObservation();
            client_->completeResource(command, false, current);
            return;
        }
        // The VM must still be as the panel saw it before the first receipt is written.
        if (vm_->resourceObservation() != command.before) throw LifecycleFailure(changedBeforePrepareMessage);
        receipt = ResourceReceipt(command, prepared);
        receipts_->save(*receipt);
    }

    // Only a queued command is claimed; a "running" one with a prepared receipt falls through and
    // is finished below as unsuccessful.
    if (queued && receipt->phase == prepared) {
        ResourceObservation current = vm_->resourceObservation();
        if (current != command.before) throw LifecycleFailure(changedBeforeClaimMessage);
        if (client_->claimResource(command, current)) {
            receipt->phase = attempted;
            receipts_->save(*receipt);
            std::optional<ResourceObservation> after;
            bool success = false;
            try {
                after = vm_->applyResources(command);
                success = matches(command, *after);
            } catch (const std::exception&) {
                // (When the helper is quitting, the store refuses the record below: the
                // receipt stays "attempted" for the next helper, as after a crash.)
                // What happened is told by the VM as it is now, not by the error.
                try {
                    after = vm_->resourceObservation();
                } catch (const std::exception&) {
                    after.reset();
                }
            }
            receipt->phase = finished;
            receipt->success = success;
            receipt->actual = after;
            receipts_->save(*receipt);
        }
    }

    if (receipt->phase != finished) {
        ResourceObservation current = vm_->resourceObservation();
        // A receipt still "prepared" means the VM was never touched, so it fails; an "attempted"
        // one is judged by the VM now.
        bool success = receipt->phase == attempted && matches(command, current);
        receipt->phase = finished;
        receipt->success = success;
        receipt->actual = current;
        receipts_->save(*receipt);
    }

    ResourceObservation snapshot;
    // actual is absent only when both the change and the re-read threw; one more read is tried,
    // and if it fails nothing is reported.
    if (receipt->actual) {
        snapshot = *receipt->actual;
    } else {
        try {
            snapshot = vm_->resourceObservation();
        } catch (const std::exception&) {
            throw LifecycleFailure(unconfirmedMessage);
        }
    }
    client_->completeResource(command, receipt->success.value_or(false), snapshot);
}

}  // namespace tessaron
