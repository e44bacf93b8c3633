/*
 * Turns a 410 answer from the panel into a removal notice, and keeps a removal that deletes the
 * server in removal.json, tied to the pairing it was given to. It also tracks how long the panel
 * has been out of reach and runs the teardown steps in a fixed order. The record is saved with
 * replace(), so a damaged older record never blocks a new one. pending() and clear() swallow every
 * error, so a missing home folder or an unreadable file simply means no record.
 */
#include "panel/machine_removal.h"

#include "host/pairing_key.h"
#include "host/process_runner.h"
#include "panel/control_panel_client.h"
#include "panel/receipt_store.h"

namespace tessaron {

std::optional<RemovalNotice> RemovalNotice::from(long status, std::string_view body, const std::string& expectedMachineID) {
    // An empty expected ID gives none before the body is even parsed.
    if (status != 410 || expectedMachineID.empty()) return std::nullopt;
    std::optional<std::string> code;
    std::optional<bool> deleteServer;
    // A body that is not a JSON object, or keys of the wrong type, throw here and give none
    // instead of escaping.
    try {
        const json::Json object = json::parseObject(body);
        code = json::optionalString(object, "code");
        deleteServer = json::optionalBoolean(object, "deleteServer");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A missing "code" is an empty optional, which never equals "machine_removed";
    // {"code":"machine_removed"} alone gives a notice with deleteServer false.
    if (code != "machine_removed") return std::nullopt;
    return RemovalNotice{expectedMachineID, deleteServer.value_or(false)};
}

namespace removal_record {
namespace {

// What removal.json keeps: the notice and the pairing it was given to. The control URL and
// the machine ID are required ("vmName" may be null), so a record that does not name its
// pairing is refused.
struct Record {
    PairingName pairing;
    bool deleteServer = false;

    json::Json toJson() const {
        return json::Json{{"controlURL", pairing.controlURL},
                          {"machineID", pairing.machineID},
                          {"vmName", pairing.vmName ? json::Json(*pairing.vmName) : json::Json(nullptr)},
                          {"deleteServer", deleteServer}};
    }
    // json::string throws for a missing controlURL or machineID, so pending() treats such a record
    // as none; vmName may be missing or null.
    static Record fromJson(const json::Json& object) {
        return Record{{json::string(object, "controlURL"), json::string(object, "machineID"),
                       json::optionalString(object, "vmName")},
                      json::boolean(object, "deleteServer")};
    }
};

// Each call builds a new store that holds only the path; supportDirectory() throws when there is
// no home folder.
DiskOperationReceiptStore<Record> store() {
    return DiskOperationReceiptStore<Record>(receipt_file::supportDirectory() / receipt_file::removalFileName);
}

}  // namespace

void save(const RemovalNotice& notice, const AgentConfiguration& pairing) {
    try {
        // replace() rather than save(), so an existing record that does not decode is overwritten
        // instead of refused.
        store().replace(Record{PairingName::of(pairing), notice.deleteServer});
    } catch (const CommandStopped&) {
        // A stop passes as it is, not wrapped in a LifecycleFailure about recording.
        throw;
    } catch (const std::exception& error) {
        throw LifecycleFailure(std::string("Could not record that the VM should be deleted. ") + error.what() +
                               " This Mac was not removed yet; the connection helper tries again.");
    }
}

std::optional<RemovalNotice> pending(const AgentConfiguration& pairing) noexcept {
    try {
        const auto recorded = store().load();
        // A record whose pairing name differs from the current pairing's gives none, even when it
        // was read correctly.
        if (recorded && recorded->pairing == PairingName::of(pairing))
            return RemovalNotice{recorded->pairing.machineID, recorded->deleteServer};
    } catch (...) {
    }
    return std::nullopt;
}

void clear() noexcept {
    try {
        std::error_code ignored;
        // The error_code overload makes a missing file harmless, and the catch below covers
        // store() throwing.
        std::filesystem::remove(store().url(), ignored);
    } catch (...) {
    }
}

}  // namespace removal_record

void StrandedWatch::record(bool reachedTessaron, Clock::time_point at) {
    if (reachedTessaron) {
        offlineSince.reset();
    } else if (!offlineSince) {
        offlineSince = at;
    }
}

bool StrandedWatch::shouldOffer(Clock::time_point now, bool internetWorking) const {
    if (!internetWorking || !offlineSince) return false;
    // With offlineSince at t=0, shouldOffer at t=86400 s returns true, and at t=86399 s false.
    return now - *offlineSince >= threshold;
}

namespace RemovalTeardown {

Outcome perform(const RemovalNotice& notice, const Steps& steps) {
    // The steps run in this order, and a missing function is skipped; an exception from any step
    // leaves the later ones unrun.
    if (steps.stopHosting) steps.stopHosting();
    if (notice.deleteServer && steps.deleteServer) steps.deleteServer();
    if (steps.forgetIdentity) steps.forgetIdentity();
    // Reaching this line means no step threw, so the outcome reports the server deleted exactly
    // when the notice asked for it.
    return Outcome{true, notice.deleteServer, true};
}

}  // namespace RemovalTeardown

}  // namespace tessaron
