/*
 * Tests for the per-pairing lease, an open lock file whose name is the SHA-256 of the panel
 * address and machine ID. The lease is held while the object lives and is given up when it is
 * destroyed. While one lease is held, a second for the same pairing throws alreadyRunning. Folders
 * and the lock file get owner-only permissions, and planted or foreign lock files are refused. Of
 * two forked processes racing for the same pairing, exactly one wins. The lease takes a given
 * folder or a default one under the home support folder.
 */
#include "host/helper_lease.h"

#include "host/sha256.h"
#include "host/user.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using Kind = SupervisorError::Kind;

// Exact user-facing texts: what() is compared against them, so any change to the lease's wording
// breaks these tests.
const std::string alreadyRunning = "A connection helper is already running for this Mac. No second helper was started.";
const std::string lockUnavailable = "Could not open the connection-helper lock.";

// Url::parse(...).value() assumes the address parses, which holds for the literal addresses these
// tests pass.
AgentConfiguration pairing(const std::string& control, const std::string& machineID) {
    AgentConfiguration configuration;
    configuration.machineID = machineID;
    configuration.controlURL = Url::parse(control).value();
    configuration.localHost = "127.0.0.1";
    return configuration;
}

// The error kind the lease throws, or nothing when it was taken (and released again).
std::optional<Kind> leaseError(const AgentConfiguration& configuration, const fs::path& directory) {
    try {
        // Constructing the lease is the attempt, and leaving the try block destroys it, so a
        // success leaves the lock free for the next call.
        AgentSupervisorLease lease(configuration, directory);
        return std::nullopt;
    } catch (const SupervisorError& error) {
        // Every thrown error must carry the shared description text for its kind, so what() and
        // description() stay in step.
        EXPECT_EQ(error.what(), SupervisorError::description(error.kind()));
        return error.kind();
    }
}

TEST(AgentSupervisorLease, OneLeasePerPairing) {
    testing::TempDir dir;
    const fs::path agents = dir / "nested/agents";
    const auto mac = pairing("https://panel.example.com", "machine-1");
    {
        // The first lease is held for the whole block, so the second constructor below finds the
        // lock taken.
        AgentSupervisorLease first(mac, agents);
        EXPECT_GE(first.descriptor(), 0);
        try {
            AgentSupervisorLease second(mac, agents);
            ADD_FAILURE() << "a second lease for the same pairing was taken";
        } catch (const SupervisorError& error) {
            EXPECT_EQ(error.kind(), Kind::alreadyRunning);
            EXPECT_STREQ(error.what(), alreadyRunning.c_str());
        }
        // Another machine, or another spelling of the panel's address, is another pairing.
        AgentSupervisorLease other(pairing("https://panel.example.com", "machine-2"), agents);
        // A trailing slash changes the hashed text, so this gets a lock file of its own, as does
        // machine-2.
        AgentSupervisorLease slash(pairing("https://panel.example.com/", "machine-1"), agents);
    }
    EXPECT_FALSE(leaseError(mac, agents));  // released with the first lease

    // Missing parent folders, including the intermediate nested one, are created with mode 0700.
    EXPECT_EQ(fs::status(dir / "nested").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(agents).permissions() & fs::perms::all, fs::perms::owner_all);
    const fs::path lock = AgentSupervisorLease::lockPath(mac, agents);
    // Address and machine ID are joined by a line feed before hashing; the name is 64 hex digits
    // plus ".lock", 69 characters in all.
    EXPECT_EQ(lock, agents / (sha256Hex("https://panel.example.com\nmachine-1") + ".lock"));
    EXPECT_EQ(lock.filename().string().size(), 64u + 5u);
    EXPECT_NE(AgentSupervisorLease::lockPath(pairing("https://panel.example.com/", "machine-1"), agents), lock);
    // The lock file is 0600 and stays empty: the lease writes nothing into it.
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(lock), 0u);
    // machine-1, machine-2 and the slash spelling each left one file, because released leases do
    // not delete their lock files.
    EXPECT_EQ(std::distance(fs::directory_iterator(agents), fs::directory_iterator()), 3);
}

TEST(AgentSupervisorLease, DefaultFolderIsUnderHomeNotTheConfigurationPath) {
    testing::TempHome home;
    testing::TempDir elsewhere;
    testing::ScopedEnv config("TESSARON_CONFIG_PATH", (elsewhere / "agent.json").string());
    const auto mac = pairing("https://panel.example.com", "m");
    // TESSARON_CONFIG_PATH points elsewhere, but the default folder stays under the home support
    // folder and nothing is written beside the configuration.
    EXPECT_EQ(AgentSupervisorLease::defaultDirectory(), home.supportDir() / "agents");
    AgentSupervisorLease lease(mac);
    EXPECT_TRUE(fs::is_regular_file(AgentSupervisorLease::lockPath(mac, home.supportDir() / "agents")));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(AgentSupervisorLease, RefusesLockFilesItCannotTrust) {
    testing::TempDir dir;
    const auto mac = pairing("https://panel.example.com", "machine-1");
    // Each case plants something at the exact lock path before asking for the lease.
    const fs::path lock = AgentSupervisorLease::lockPath(mac, dir.path());

    // A symbolic link is not followed, and its target is left alone.
    fs::create_symlink(dir / "target", lock);
    EXPECT_EQ(leaseError(mac, dir.path()), Kind::lockUnavailable);
    EXPECT_FALSE(fs::exists(dir / "target"));
    fs::remove(lock);

    // A folder in its place cannot be opened.
    fs::create_directory(lock);
    EXPECT_EQ(leaseError(mac, dir.path()), Kind::lockUnavailable);
    fs::remove(lock);

    // A FIFO opens but is no regular file.
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    // The FIFO opens, so this refusal is reported as alreadyRunning, not lockUnavailable.
    EXPECT_EQ(leaseError(mac, dir.path()), Kind::alreadyRunning);
    fs::remove(lock);

    // A lock file of another user.
    testing::writeFile(lock, "");
    {
        user::ScopedUserIdOverride asker(testing::makeForeign(lock, 4242).asker);
        // A lock file whose owner differs from the asking user id is refused as alreadyRunning
        // rather than taken.
        EXPECT_EQ(leaseError(mac, dir.path()), Kind::alreadyRunning);
    }
    // Handing the file back to the real user makes it acceptable again, so the refusal above came
    // from ownership alone.
    ASSERT_EQ(::chown(lock.c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_FALSE(leaseError(mac, dir.path()));
    {
        // The same file seen by a user other than its owner.
        user::ScopedUserIdOverride otherUser(4242);
        // Only the checked user id changes here, not the file, so the ownership comparison is made
        // against the overridden id.
        EXPECT_EQ(leaseError(mac, dir.path()), Kind::alreadyRunning);
    }

    // A folder that cannot be created is the file system's error.
    testing::writeFile(dir / "file", "");
    // A regular file where a folder should be makes folder creation fail. That must surface as a
    // SystemError whose text starts with the folder message, not as a SupervisorError.
    try {
        AgentSupervisorLease lease(mac, dir / "file" / "agents");
        ADD_FAILURE() << "a lease under a regular file";
    } catch (const SupervisorError&) {
        ADD_FAILURE() << "a folder error reported as a lock error";
    } catch (const SystemError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Could not create the folder", 0), 0u) << error.what();
    }
}

TEST(AgentSupervisorLease, RealNonRootUserCannotTakeAnotherUsersLock) {
    testing::TempDir dir;
    const auto mac = pairing("https://panel.example.com", "machine-1");
    // The folder is opened to everyone, so the child's failure can only come from the lock file
    // itself.
    fs::permissions(dir.path(), fs::perms::all);
    { AgentSupervisorLease lease(mac, dir.path()); }  // the lock file now belongs to this (root) user

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 2 for a failed switch of user, 10 for
    // lockUnavailable, 11 for another SupervisorError, 12 for anything else, and 0 if it took the
    // lease.
    if (child == 0) {
        ::alarm(20);
        if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(2);
        try {
            AgentSupervisorLease lease(mac, dir.path());
            ::_exit(0);
        } catch (const SupervisorError& error) {
            ::_exit(error.kind() == Kind::lockUnavailable ? 10 : 11);
        } catch (...) {
            ::_exit(12);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A 0600 lock file of root cannot be opened by another user.
    if (::getuid() == 0) {
        // Without root the switch fails and the child exits 2, so the lock outcome is asserted
        // only when running as root.
        EXPECT_EQ(WEXITSTATUS(status), 10);
    }
}

TEST(AgentSupervisorLease, OnlyOneOfTwoRacingHelpersWins) {
    testing::TempDir dir;
    const auto mac = pairing("https://panel.example.com", "racing");
    for (int round = 0; round < 5; ++round) {
        // The parent closing start releases both children at once. Hold keeps the winner's lease
        // alive until the parent has read both outcomes, and results[i] carries child i's outcome
        // text.
        int start[2], hold[2], results[2][2];
        ASSERT_EQ(::pipe(start), 0);
        ASSERT_EQ(::pipe(hold), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(::pipe(results[i]), 0);
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                ::alarm(20);  // never outlive a stuck test
                ::close(start[1]);
                ::close(hold[1]);
                char byte;
                (void)::read(start[0], &byte, 1);  // both start when the parent closes the pipe
                std::string outcome;
                std::optional<AgentSupervisorLease> lease;
                try {
                    // emplace builds the lease inside the optional, so a winner keeps holding it
                    // after the try block until _exit.
                    lease.emplace(mac, dir.path());
                    outcome = "won";
                } catch (const std::exception& error) {
                    outcome = error.what();
                }
                (void)::write(results[i][1], outcome.data(), outcome.size());
                ::close(results[i][1]);
                (void)::read(hold[0], &byte, 1);  // the winner keeps the lease until released
                ::_exit(0);
            }
            ::close(results[i][1]);
        }
        ::close(start[0]);
        ::close(hold[0]);
        ::close(start[1]);
        std::vector<std::string> outcomes;
        // Each loop ends at end-of-file, which comes only because the parent closed its copy of
        // the write end right after each fork.
        for (int i = 0; i < 2; ++i) {
            std::string text;
            char chunk[256];
            ssize_t got;
            while ((got = ::read(results[i][0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
            ::close(results[i][0]);
            outcomes.push_back(text);
        }
        ::close(hold[1]);
        // The parent closed hold's write end just before, so both children's blocking reads
        // return; each exits 0, and the winner's lease ends with its process.
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // 'A' sorts before 'w', so the expected order is the alreadyRunning text, then "won". Two
        // winners or two losers fail the round.
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (std::vector<std::string>{alreadyRunning, "won"})) << "round " << round;
    }
}

}  // namespace
}  // namespace tessaron
