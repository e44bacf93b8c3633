/*
 * Keeps agent.json and the headless device credential together. requireWritable checks both places
 * before pairing starts, and Lock serialises saving and forgetting through an flock on
 * .pairing.lock. save writes the credential, then the configuration, and puts the old credential
 * bytes back when the configuration cannot be written. The Lock& parameters carry no data; they
 * only make callers prove they hold the lock. sweepInterruptedWrites removes stale temporary files
 * of both writers.
 */
#include "host/pairing_store.h"

#include "host/device_credential_store.h"
#include "host/pairing_key.h"
#include "host/private_file.h"
#include "host/user.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessaron::PairingStore {
namespace fs = std::filesystem;

namespace {

// The place of a file that rename(2) could replace: nothing there, a regular file or a
// link (which the rename replaces, not follows).
void requireReplaceable(const fs::path& file) {
    // lstat, not stat, so a link is judged as the link itself, which rename would replace.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        // A missing file is fine: the rename will create it.
        if (errno == ENOENT) return;
        throw SystemError::fromErrno("Could not inspect " + file.string(), errno);
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return;
    // A folder is reported as EISDIR; any other non-file, such as a FIFO, socket or device, is
    // reported as EEXIST.
    throw SystemError::fromErrno("Could not save " + file.string(), S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
}

// Write permission is needed to add the entry and search permission to reach it; access(2) checks
// these against the real user and group IDs.
void requireWritableFolder(const fs::path& folder) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw SystemError::fromErrno("Could not save in the folder " + folder.string(), errno);
}

// The credential file's bytes as they are now; nothing when there is none or it cannot
// be read safely (then there is nothing that could be put back either).
std::optional<std::string> currentCredential(const fs::path& file) {
    // Accepted only when owned by the effective user, private and within the credential store's
    // size limit.
    private_file::ReadOptions options;
    options.owner = user::effectiveUserId();
    options.maxBytes = DeviceCredentialStore::maximumBytes;
    try {
        return private_file::read(file, options);
    } catch (const Error&) {
        // Any read failure becomes nullopt, so a failed save later unlinks whatever credential was
        // there, even one that existed but could not be read.
        return std::nullopt;
    }
}

}  // namespace

Lock::Lock(std::chrono::milliseconds wait) {
    const fs::path folder = AgentConfigurationStore::defaultURL().parent_path();
    private_file::createDirectories(folder);
    const fs::path path = folder / ".pairing.lock";
    // O_NOFOLLOW makes the open fail when a link sits at the lock path; O_CREAT lets the first
    // holder create the file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw SystemError::fromErrno("Could not open " + path.string(), errno);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Polls a non-blocking flock every 20 ms until the deadline; EINTR is retried and any other
    // error fails at once. With a zero wait, one busy attempt is enough to throw.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if ((code != EWOULDBLOCK && code != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            throw SystemError::fromErrno("Could not lock " + path.string(), code);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Releases the lock; the lock file itself stays on disk for the next holder.
Lock::~Lock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

void requireWritable() {
    const fs::path configuration = AgentConfigurationStore::defaultURL();
    const fs::path credential = DeviceCredentialStore::headlessURL();
    // The credential folder's safety is checked before any folder is created or tested for
    // writing.
    DeviceCredentialStore::requireUsableFolder(credential);
    private_file::createDirectories(configuration.parent_path());
    requireWritableFolder(credential.parent_path());
    requireWritableFolder(configuration.parent_path());
    requireReplaceable(credential);
    requireReplaceable(configuration);
}

void save(const Lock&, const AgentConfiguration& configuration, const std::string& token) {
    const fs::path configurationFile = AgentConfigurationStore::defaultURL();
    const fs::path credentialFile = DeviceCredentialStore::headlessURL();

    // Read before the export overwrites it, so the old bytes can be restored.
    const std::optional<std::string> previous = currentCredential(credentialFile);
    DeviceCredentialStore::exportForHeadlessService(token, credentialFile);
    try {
        AgentConfigurationStore::save(configuration, configurationFile);
    } catch (...) {
        try {
            if (previous) {
                private_file::WriteOptions options;
                // The credential store's own prefix, so a restore interrupted midway leaves a file
                // the sweep recognises; the folder already exists, so it is not created.
                options.temporaryPrefix = DeviceCredentialStore::temporaryPrefix;
                options.createParent = false;
                private_file::write(credentialFile, *previous, options);
            } else {
                ::unlink(credentialFile.c_str());
            }
        } catch (...) {
            // The configuration's error is the one to report.
        }
        // Rethrows the configuration's original error, whatever the restore did.
        throw;
    }
}

void save(const AgentConfiguration& configuration, const std::string& token, std::chrono::milliseconds lockWait) {
    // The lock is held for the whole save and released on return or throw.
    const Lock lock(lockWait);
    save(lock, configuration, token);
}

bool isSaved(const Lock&, const AgentConfiguration& pairing) {
    try {
        // Compares control URL, machine ID and VM name; a missing agent.json is "not saved", and
        // any other configuration error propagates.
        return PairingName::of(AgentConfigurationStore::load()) == PairingName::of(pairing);
    } catch (const AgentConfigurationError& error) {
        if (error.kind() == AgentConfigurationError::Kind::notPaired) return false;
        throw;
    }
}

void forget(const Lock&) {
    // The configuration goes first; if its removal throws, the credential is left untouched.
    AgentConfigurationStore::forget();
    try {
        DeviceCredentialStore::forget();
    } catch (const std::exception&) {
        // The token is useless without the pairing.
    }
}

void sweepInterruptedWrites() noexcept {
    try {
        // A one-minute age keeps a save that is still in progress from losing its temporary file.
        const auto age = std::chrono::minutes(1);
        private_file::sweepTemporaryFiles(AgentConfigurationStore::defaultURL().parent_path(),
                                          AgentConfigurationStore::temporaryPrefix, age);
        private_file::sweepTemporaryFiles(DeviceCredentialStore::headlessURL().parent_path(),
                                          DeviceCredentialStore::temporaryPrefix, age);
    } catch (...) {
        // No place for the files: nothing was written there either.
    }
}

}  // namespace tessaron::PairingStore
