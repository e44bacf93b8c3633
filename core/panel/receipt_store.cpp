/*
 * Implements the file side of the record store: JSON conversion for the restart receipt and the
 * power intent, the power-intent helpers, and receipt_file's read, write, replaceability check and
 * sweep on top of the private-file layer. Private-file failures become LifecycleFailures whose
 * wording refusalsFor picks from the file's name, and failures it does not map pass unchanged.
 * write() checks, in order, for a stop, the size, the folder and the existing file before any
 * bytes reach disk. Every write goes through a ".restart-" temporary file, which
 * sweepInterruptedWrites later removes if it was left behind.
 */
#include "panel/receipt_store.h"

#include "host/paths.h"
#include "host/private_file.h"
#include "host/program_stop.h"
#include "host/user.h"
#include "panel/control_panel_client.h"

#include <chrono>

namespace tessaron {
namespace {

// The store's words for each refusal: the receipts share one set, the support folder's own
// records are named by their file.
struct Refusals {
    std::string unsafeRead;
    std::string unsafeFile;
    std::string unsafeFolder;
    std::string notSaved;
    std::string notPersisted;
};

Refusals refusalsFor(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    // Any other name gets the receipt wording: lifecycle/<key>.json reads "Could not safely read
    // the restart receipt.", while removal.json reads "Could not safely read removal.json.".
    if (name != receipt_file::powerIntentFileName && name != receipt_file::removalFileName) {
        return Refusals{"Could not safely read the restart receipt.",
                        "The restart receipt has unsafe ownership, permissions or size.",
                        "The restart receipt folder has unsafe ownership or permissions.",
                        "Could not save the restart receipt. The VM was not restarted.",
                        "Could not persist the restart receipt."};
    }
    return Refusals{"Could not safely read " + name + ".",
                    "The file " + name + " has unsafe ownership, permissions or size.",
                    "The folder of " + name + " has unsafe ownership or permissions.",
                    "Could not save " + name + ".",
                    "Could not persist " + name + "."};
}

// write() and sweepInterruptedWrites() both use this prefix; changing it in one place only would
// leave interrupted files behind.
constexpr const char* temporaryPrefix = ".restart-";

}  // namespace

json::Json RestartReceipt::toJson() const {
    json::Json object{{"commandID", commandID}, {"beforeBootID", beforeBootID}, {"phase", phase}};
    // Absent optional fields are left out rather than written as null.
    if (outcome) object["outcome"] = *outcome;
    if (afterBootID) object["afterBootID"] = *afterBootID;
    return object;
}

RestartReceipt RestartReceipt::fromJson(const json::Json& object) {
    return RestartReceipt{json::string(object, "commandID"), json::string(object, "beforeBootID"),
                          json::string(object, "phase"), json::optionalString(object, "outcome"),
                          json::optionalString(object, "afterBootID")};
}

json::Json VMPowerIntent::toJson() const { return json::Json{{"desired", desired}, {"setAt", setAt}}; }

VMPowerIntent VMPowerIntent::fromJson(const json::Json& object) {
    // Both keys are required; a missing or non-number setAt throws.
    return VMPowerIntent{json::string(object, "desired"), json::number(object, "setAt")};
}

void VMPowerIntentStore::want(const std::string& desired) {
    // The time is taken before the write, and duration<double> turns it into fractional seconds
    // since the epoch.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    try {
        replace(VMPowerIntent{desired, std::chrono::duration<double>(now).count()});
    } catch (const std::exception& error) {
        // Only "stopped" reads "stops"; any other value, such as "running", reads "starts" in the
        // message.
        const bool stopping = desired == "stopped";
        throw LifecycleFailure("Could not record that the VM should be " + desired + ". " + error.what() +
                               " It still " + (stopping ? "stops" : "starts") +
                               " the VM as asked, but the connection helper will not know to keep it " + desired + ".");
    }
}

bool VMPowerIntentStore::wantsStopped() noexcept {
    try {
        auto intent = load();
        // A damaged or unsafe record counts as not stopped, never as an error.
        return intent && intent->wantsStopped();
    } catch (...) {
        return false;
    }
}

namespace receipt_file {

namespace {

// The store's own words for a refusal of the private-file layer.
[[noreturn]] void rethrowReadRefusal(const private_file::PrivateFileError& error, const std::filesystem::path& file) {
    // openFailed becomes unsafeRead, and unsafeFile and badSize become unsafeFile; every other
    // failure, missing included, is rethrown.
    switch (error.failure()) {
    case private_file::Failure::openFailed:
        throw LifecycleFailure(refusalsFor(file).unsafeRead);
    case private_file::Failure::unsafeFile:
    case private_file::Failure::badSize:
        throw LifecycleFailure(refusalsFor(file).unsafeFile);
    default:
        throw error;
    }
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& file) {
    private_file::ReadOptions options;
    options.owner = user::realUserId();
    options.maxBytes = maxBytes;
    // An empty file comes back as empty text, so decoding reports it as damaged instead of
    // treating it as absent.
    options.allowEmpty = true;
    try {
        return private_file::read(file, options);
    } catch (const private_file::PrivateFileError& error) {
        // Only a missing file means no record; rethrowReadRefusal never returns, so no return is
        // needed after it.
        if (error.failure() == private_file::Failure::missing) return std::nullopt;
        rethrowReadRefusal(error, file);
    }
}

void requireReplaceable(const std::filesystem::path& file) {
    try {
        private_file::requireReplaceable(file, user::realUserId());
    } catch (const private_file::PrivateFileError& error) {
        rethrowReadRefusal(error, file);
    }
}

void write(const std::filesystem::path& file, const std::string& bytes, const std::function<void()>& checkExisting) {
    // A stopping helper records nothing more: what it cut stays as a crash would leave it.
    program_stop::throwIfRequested();
    // A record larger than the reader accepts could never be read back: every later
    // load would fail and the command it tracks could never be finished.
    const Refusals refusals = refusalsFor(file);
    // Checked before anything on disk changes: a 4,097-byte record is refused with notSaved.
    if (bytes.size() > maxBytes) throw LifecycleFailure(refusals.notSaved);

    const auto folder = file.parent_path();
    const uid_t owner = user::realUserId();
    try {
        private_file::createDirectories(folder);
        private_file::requirePrivateDirectory(folder, owner);
    } catch (const private_file::PrivateFileError& error) {
        // Only an unsafe folder is translated here; a creation or inspection error passes
        // unchanged.
        if (error.failure() == private_file::Failure::unsafeDirectory) throw LifecycleFailure(refusals.unsafeFolder);
        throw;
    }
    // Runs only once the folder is known to be private, and before any temporary file exists, so a
    // refusal leaves nothing to clean up.
    if (checkExisting) checkExisting();

    private_file::WriteOptions options;
    options.temporaryPrefix = temporaryPrefix;
    // The folder was created and checked above, so the writer must not create it again.
    options.createParent = false;
    options.requireDirectoryOwner = owner;
    try {
        private_file::write(file, bytes, options);
    } catch (const private_file::PrivateFileError& error) {
        switch (error.failure()) {
        // The failure decides the wording: an unsafe folder, a file that could not be created (not
        // saved), or a write, flush or rename that failed (not persisted).
        case private_file::Failure::unsafeDirectory:
            throw LifecycleFailure(refusals.unsafeFolder);
        case private_file::Failure::createFailed:
            throw LifecycleFailure(refusals.notSaved);
        case private_file::Failure::writeFailed:
        case private_file::Failure::syncFailed:
        case private_file::Failure::renameFailed:
            throw LifecycleFailure(refusals.notPersisted);
        default:
            throw;
        }
    }
}

void sweepInterruptedWrites() noexcept {
    try {
        // The list is built before the loop, so without a home folder the code throws before
        // sweeping any folder.
        for (const auto& folder : {supportDirectory(), defaultDirectory(false), defaultDirectory(true)})
            private_file::sweepTemporaryFiles(folder, temporaryPrefix, std::chrono::minutes(1));
    } catch (...) {
        // No home folder: nothing was ever written either.
    }
}

std::filesystem::path supportDirectory() {
    auto support = paths::tessaronSupport();
    if (!support) throw AgentConfigurationError(AgentConfigurationError::Kind::applicationSupportUnavailable);
    return *support;
}

std::filesystem::path defaultDirectory(bool resourceOperation) {
    // true gives "resource-changes" and false gives "lifecycle", both below the support folder.
    return supportDirectory() / (resourceOperation ? "resource-changes" : "lifecycle");
}

json::Json parse(const std::string& bytes) { return json::parse(bytes); }

}  // namespace receipt_file

}  // namespace tessaron
