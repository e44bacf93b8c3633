/*
 * Checks the device credential store from outside: where its file lives under the environment
 * overrides, how save, load and forget use the default place, and how the export and reader paths
 * trim, validate and refuse tokens, folders and files. Each failure is compared by the Kind
 * carried in a thrown DeviceCredentialError, read through failureOf, so the tests pin which check
 * fires first when several could. Temporary homes, environment settings and user id overrides are
 * held in scoped objects for the length of a test or block. The last test forks, so dropping HOME
 * and changing user stay out of the test process.
 */
#include "host/device_credential_store.h"

#include "host/agent_configuration.h"
#include "host/user.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessaron;
namespace fs = std::filesystem;
namespace tt = tessaron::testing;
using Kind = DeviceCredentialError::Kind;

namespace {

// Returns the Kind of the DeviceCredentialError the action throws, or nullopt when it returns
// normally; any other exception passes out of the helper and fails the test itself, so a wrong
// exception type is never mistaken for success.
std::optional<Kind> failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DeviceCredentialError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// lstat, not stat, so a symbolic link is judged by its own mode rather than its target's; the mask
// keeps the permission, setuid, setgid and sticky bits, turning a regular file's 0100600 into
// 0600.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Counts the folder's direct entries; the export tests use it to show that a refused or failed
// write leaves no extra file next to the target.
std::size_t entriesIn(const fs::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
    return count;
}

// A private folder with a credential path inside it.
struct Fixture {
    // Declared before dir and token, whose initialisers read home.path(); members are built in
    // declaration order, so moving this line down would use an unbuilt TempHome.
    tt::TempHome home;
    fs::path dir = home.path() / "private";
    // Only a path: nothing exists there until a test writes it.
    fs::path token = dir / "headless-token";
    Fixture() {
        fs::create_directory(dir);
        // replace sets exactly owner read, write and search, 0700, whatever the umask left, so the
        // folder passes the store's private-folder checks.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
};

}  // namespace

// Each Kind maps to one fixed sentence, compared byte for byte through what().
TEST(DeviceCredentialError, TextsAreTheUserSentences) {
    EXPECT_STREQ(DeviceCredentialError(Kind::missing).what(),
                 "Your saved Tessaron connection is missing. Reconnect this Mac to your account; keep your existing "
                 "Linux server. No Keychain permission is needed.");
    EXPECT_STREQ(DeviceCredentialError(Kind::unavailable).what(),
                 "Tessaron could not read or save its private connection file. Your Linux server and files have not "
                 "been removed. No Keychain permission is needed.");
    EXPECT_STREQ(DeviceCredentialError(Kind::invalidFile).what(),
                 "The Tessaron headless credential file is empty or invalid.");
    EXPECT_STREQ(DeviceCredentialError(Kind::unsafeFile).what(),
                 "The saved Tessaron connection has unsafe file permissions or ownership. Contact support; your Linux "
                 "server and files have not been removed.");
}

TEST(DeviceCredentialStore, LocationFollowsTheOverrides) {
    tt::TempHome home;
    // With no override set, the token sits in the temporary home's support folder.
    EXPECT_EQ(DeviceCredentialStore::headlessURL(), home.supportDir() / "headless-token");
    {
        // Only the configuration path set: the token moves to that file's folder and keeps its own
        // name.
        tt::ScopedEnv config("TESSARON_CONFIG_PATH", "/x/agent.json");
        EXPECT_EQ(DeviceCredentialStore::headlessURL(), fs::path("/x/headless-token"));
        // An empty credential path counts as unset, so the configuration folder still decides.
        tt::ScopedEnv empty("TESSARON_CREDENTIAL_PATH", "");
        EXPECT_EQ(DeviceCredentialStore::headlessURL(), fs::path("/x/headless-token"));
        // A non-empty credential path is used as given, ahead of the configuration path.
        tt::ScopedEnv credential("TESSARON_CREDENTIAL_PATH", "/y/token");
        EXPECT_EQ(DeviceCredentialStore::headlessURL(), fs::path("/y/token"));
    }
}

TEST(DeviceCredentialStore, SaveLoadAndForgetAtTheDefaultPlace) {
    tt::TempHome home;
    EXPECT_EQ(failureOf([] { DeviceCredentialStore::load("m"); }), Kind::missing);
    // Leading spaces and the trailing newline are trimmed before writing, so the file holds just
    // abc.
    DeviceCredentialStore::save("  abc\n", "mac-1");
    const fs::path file = home.supportDir() / "headless-token";
    EXPECT_EQ(tt::readFile(file), "abc");
    EXPECT_EQ(modeOf(file), 0600u);
    // The support folder is made private, 0700, alongside the 0600 file.
    EXPECT_EQ(modeOf(home.supportDir()), 0700u);
    // The machine ID takes no part: one credential per configuration location.
    EXPECT_EQ(DeviceCredentialStore::load("another-machine"), "abc");
    DeviceCredentialStore::forget();
    EXPECT_FALSE(fs::exists(file));
    // Forgetting an absent credential is not an error.
    EXPECT_NO_THROW(DeviceCredentialStore::forget());
    EXPECT_EQ(failureOf([] { DeviceCredentialStore::load("m"); }), Kind::missing);
}

TEST(DeviceCredentialStore, ExportTrimsAndChecksTheTokenSize) {
    Fixture f;
    // Trimming covers Unicode white space too: tab, no-break space, line separator, ideographic
    // space and CR LF all go, leaving token; the return value is the path written.
    EXPECT_EQ(DeviceCredentialStore::exportForHeadlessService("\t\u00A0\u2028token\u3000\r\n", f.token), f.token);
    EXPECT_EQ(tt::readFile(f.token), "token");
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(f.token), "token");

    // A token of exactly maximumBytes survives once its surrounding space is trimmed, so the limit
    // counts the trimmed text and is inclusive; exact plus one byte is refused below.
    const std::string exact(DeviceCredentialStore::maximumBytes, 'a');
    DeviceCredentialStore::exportForHeadlessService(" " + exact + "\n", f.token);
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(f.token), exact);

    // Refused tokens leave the previous credential as it was and no stray file.
    // A token that could not be sent as a bearer token is refused too.
    for (const std::string& bad : {std::string(" \n\t "), std::string(), exact + "a", std::string("tok\xFF\xFE"),
                                   std::string("\xC0\xAF"), std::string("tok\r\nX-Injected: yes"), std::string("to k"),
                                   std::string("tok\u00e9")}) {
        // Every one is invalidFile: white space only, empty, one byte too long, malformed UTF-8, a
        // CR LF header line, an inner space and a non-ASCII letter.
        EXPECT_EQ(failureOf([&] { DeviceCredentialStore::exportForHeadlessService(bad, f.token); }), Kind::invalidFile);
        EXPECT_EQ(tt::readFile(f.token), exact);
        // Only the token file remains, so no half-written temporary was left behind.
        EXPECT_EQ(entriesIn(f.dir), 1u);
    }
}

TEST(DeviceCredentialStore, ExportCreatesMissingFoldersPrivately) {
    tt::TempHome home;
    const fs::path target = home.path() / "a" / "b" / "token";
    DeviceCredentialStore::exportForHeadlessService("secret", target);
    // Both folders the export had to create, a and b, get mode 0700.
    EXPECT_EQ(modeOf(target.parent_path()), 0700u);
    EXPECT_EQ(modeOf(target.parent_path().parent_path()), 0700u);
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(target), "secret");
}

TEST(DeviceCredentialStore, ExportRefusesUnsafeFoldersBeforeLookingAtTheToken) {
    Fixture f;
    const fs::path open = f.home.path() / "open";
    fs::create_directory(open);
    // 0755 makes open readable and searchable by group and others, so it is not private.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, fs::perm_options::replace);
    const fs::path link = f.home.path() / "link";
    // link leads to the private folder; reaching it through a symbolic link still counts as
    // unsafe.
    fs::create_directory_symlink(f.dir, link);
    const fs::path foreign = f.home.path() / "foreign";
    // This create_directory overload copies f.dir's attributes; the mode is set again just after
    // anyway.
    fs::create_directory(foreign, f.dir);
    fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
    // makeForeign gives the folder another owner; the asker it returns is the user id the checks
    // on that folder run as.
    const tt::ForeignPath foreignOwner = tt::makeForeign(foreign, ::geteuid() + 4242);

    for (const fs::path& dir : {open, link, foreign}) {
        // The foreign folder is checked as foreignOwner.asker, the other two as the real effective
        // user.
        user::ScopedUserIdOverride asker(dir == foreign ? foreignOwner.asker : ::geteuid());
        // An empty token would be invalidFile; the folder is reported first.
        EXPECT_EQ(failureOf([&] { DeviceCredentialStore::exportForHeadlessService("", dir / "token"); }), Kind::unsafeFile)
            << dir;
        // A valid token gets the same answer, so the folder alone decides.
        EXPECT_EQ(failureOf([&] { DeviceCredentialStore::exportForHeadlessService("tok", dir / "token"); }),
                  Kind::unsafeFile)
            << dir;
    }
    // Nothing was created in any of the three, including f.dir, which link points to.
    EXPECT_EQ(entriesIn(open), 0u);
    EXPECT_EQ(entriesIn(f.dir), 0u);
    EXPECT_EQ(entriesIn(foreign), 0u);

    // Seen by another (non-root) user, our own private folder is foreign too.
    user::ScopedUserIdOverride other(::geteuid() + 4242);
    // Under that override the call that works for the owner is refused, and no file appears.
    EXPECT_EQ(failureOf([&] { DeviceCredentialStore::exportForHeadlessService("tok", f.token); }), Kind::unsafeFile);
    EXPECT_EQ(entriesIn(f.dir), 0u);
}

TEST(DeviceCredentialStore, AFailedRenameLeavesNoTemporaryFile) {
    Fixture f;
    fs::create_directories(f.token / "occupied");  // a non-empty folder cannot be replaced by rename
    // The failed replacement surfaces as unavailable, not unsafeFile.
    EXPECT_EQ(failureOf([&] { DeviceCredentialStore::exportForHeadlessService("tok", f.token); }), Kind::unavailable);
    // Only the occupied folder remains; no temporary file is left beside it.
    EXPECT_EQ(entriesIn(f.dir), 1u);
    EXPECT_TRUE(fs::is_directory(f.token));
}

TEST(DeviceCredentialStore, ReaderRefusesWhatItCannotTrust) {
    Fixture f;
    const fs::path target = f.dir / "target";
    tt::writeFile(target, "tok");
    ::chmod(target.c_str(), 0600);
    // Captured by reference: the foreign-owner plant changes it, the override below reads it after
    // plant has run, and the loop resets it, so only that row runs as another user.
    uid_t asker = ::geteuid();  // each row is read as its owner, the foreign one as another

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        Kind expected;
    };
    // A group- or world-readable file, a foreign owner, a folder and a FIFO are unsafeFile;
    // symbolic links, dangling or not, are unavailable; bad contents are invalidFile.
    const std::vector<Case> cases = {
        {"group-readable", [](const fs::path& p) { tt::writeFile(p, "tok"); ::chmod(p.c_str(), 0640); }, Kind::unsafeFile},
        {"world-readable", [](const fs::path& p) { tt::writeFile(p, "tok"); ::chmod(p.c_str(), 0604); }, Kind::unsafeFile},
        {"foreign owner", [&](const fs::path& p) { tt::writeFile(p, "tok"); ::chmod(p.c_str(), 0600);
                                                   asker = tt::makeForeign(p, ::geteuid() + 4242).asker; },
         Kind::unsafeFile},
        {"folder", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); }, Kind::unsafeFile},
        {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, Kind::unsafeFile},
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(target, p); }, Kind::unavailable},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(f.dir / "nowhere", p); }, Kind::unavailable},
        {"empty", [](const fs::path& p) { tt::writeFile(p, ""); ::chmod(p.c_str(), 0600); }, Kind::invalidFile},
        {"white space only", [](const fs::path& p) { tt::writeFile(p, " \n\t\n"); ::chmod(p.c_str(), 0600); },
         Kind::invalidFile},
        {"invalid UTF-8", [](const fs::path& p) { tt::writeFile(p, "tok\xED\xA0\x80"); ::chmod(p.c_str(), 0600); },
         Kind::invalidFile},
        {"oversized", [](const fs::path& p) { tt::writeFile(p, std::string(65537, 'a')); ::chmod(p.c_str(), 0600); },
         Kind::invalidFile},
        // Saved by a version that did not check: never handed out to be sent in a header.
        {"line break inside", [](const fs::path& p) { tt::writeFile(p, "tok\r\nX-Injected: yes\n"); ::chmod(p.c_str(), 0600); },
         Kind::invalidFile},
        {"beyond ASCII", [](const fs::path& p) { tt::writeFile(p, "tok\u2028en"); ::chmod(p.c_str(), 0600); },
         Kind::invalidFile},
    };
    for (const auto& c : cases) {
        const fs::path path = f.dir / c.name;
        c.plant(path);
        // Built after plant so that the foreign row's updated asker is the one applied.
        user::ScopedUserIdOverride reader(asker);
        EXPECT_EQ(failureOf([&] { DeviceCredentialStore::tokenFromFile(path); }), c.expected) << c.name;
        asker = ::geteuid();
    }
    // A path with nothing at it is missing, not unavailable.
    EXPECT_EQ(failureOf([&] { DeviceCredentialStore::tokenFromFile(f.dir / "absent"); }), Kind::missing);

    // Our own good file, seen by another user, is foreign.
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(target), "tok");
    user::ScopedUserIdOverride other(::geteuid() + 4242);
    // The same 0600 file its owner reads is unsafeFile to any other user id.
    EXPECT_EQ(failureOf([&] { DeviceCredentialStore::tokenFromFile(target); }), Kind::unsafeFile);
}

TEST(DeviceCredentialStore, WithoutAHomeFolderTheConfigurationErrorPropagates) {
    // fork plus becomeUser needs the right to change user; without it the test is skipped.
    if (!tt::canBecomeAnotherUser()) GTEST_SKIP() << tt::cannotBecomeAnotherUser;
    tt::TempHome home;
    pid_t pid = ::fork();
    // Child only: unsetting HOME and switching to uid 54321 stay out of the test process, and
    // _exit skips the child's copies of gtest state and destructors.
    if (pid == 0) {
        ::unsetenv("HOME");
        // Exit status 20 marks a failed user switch, apart from the counts 0 to 4 below.
        if (!tt::becomeUser(54321)) ::_exit(20);
        int failures = 0;
        // Each of the four entry points must throw AgentConfigurationError of kind
        // applicationSupportUnavailable; another kind, another exception or no exception at all
        // reaches ++failures.
        for (auto action : {std::function<void()>([] { DeviceCredentialStore::headlessURL(); }),
                            std::function<void()>([] { DeviceCredentialStore::load("m"); }),
                            std::function<void()>([] { DeviceCredentialStore::save("tok", "m"); }),
                            std::function<void()>([] { DeviceCredentialStore::forget(); })}) {
            try {
                action();
            } catch (const AgentConfigurationError& error) {
                if (error.kind() == AgentConfigurationError::Kind::applicationSupportUnavailable) continue;
            } catch (...) {
            }
            ++failures;
        }
        ::_exit(failures);
    }
    // The child's exit status is its failure count, so 0 means every call passed the configuration
    // error on.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
