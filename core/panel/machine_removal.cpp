#include "panel/machine_removal.h"

#include "panel/receipt_store.h"

namespace tessaron {

std::optional<RemovalNotice> RemovalNotice::from(long status, std::string_view body, const std::string& expectedMachineID) {
    if (status != 410 || expectedMachineID.empty()) return std::nullopt;
    std::optional<std::string> code;
    std::optional<bool> deleteServer;
    try {
        const json::Json object = json::parseObject(body);
        code = json::optionalString(object, "code");
        deleteServer = json::optionalBoolean(object, "deleteServer");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (code != "machine_removed") return std::nullopt;
    return RemovalNotice{expectedMachineID, deleteServer.value_or(false)};
}

json::Json RemovalNotice::toJson() const { return json::Json{{"machineID", machineID}, {"deleteServer", deleteServer}}; }

RemovalNotice RemovalNotice::fromJson(const json::Json& object) {
    return RemovalNotice{json::string(object, "machineID"), json::boolean(object, "deleteServer")};
}

namespace removal_record {
namespace {

DiskOperationReceiptStore<RemovalNotice> store() {
    return DiskOperationReceiptStore<RemovalNotice>(receipt_file::supportDirectory() / receipt_file::removalFileName);
}

}  // namespace

void save(const RemovalNotice& notice) { store().replace(notice); }

std::optional<RemovalNotice> pending(const std::string& machineID) noexcept {
    try {
        auto recorded = store().load();
        if (recorded && recorded->machineID == machineID) return recorded;
    } catch (...) {
    }
    return std::nullopt;
}

void clear() noexcept {
    try {
        std::error_code ignored;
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
    return now - *offlineSince >= threshold;
}

namespace RemovalTeardown {

Outcome perform(const RemovalNotice& notice, const Steps& steps) {
    if (steps.stopHosting) steps.stopHosting();
    if (notice.deleteServer && steps.deleteServer) steps.deleteServer();
    if (steps.forgetIdentity) steps.forgetIdentity();
    return Outcome{true, notice.deleteServer, true};
}

}  // namespace RemovalTeardown

}  // namespace tessaron
