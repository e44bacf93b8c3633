// The login services against the launchctl stand-in: install, replace, the
// identical-and-loaded shortcut, the refusals, and every rollback path.

#include "host/device_credential_store.h"
#include "host/json.h"
#include "host/launchd_services.h"
#include "host/user.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// The Mac's user: whoever runs the tests, 501 when that is root.
const uid_t testUid = testing::macUserId(501);

// launchd's target for the user's GUI session, or for one of its jobs.
std::string gui(const std::string& label = "") {
    // Builds launchd's domain target "gui/<uid>", or with a label the job target under it; for uid
    // 501 and label com.tessaron.agent this gives "gui/501/com.tessaron.agent", the exact strings
    // the calls() expectations compare.
    return "gui/" + std::to_string(testUid) + (label.empty() ? "" : "/" + label);
}

// The fixed user-facing texts the rollback tests compare against; restoredText starts with a space
// because it is appended straight after startFailedText or after a launch error's own text.
const std::string replaceFailedText = "Could not replace the existing login service.";
const std::string startFailedText = "macOS could not start the background service.";
const std::string restoredText = " The previous launch configuration was restored.";

// Runs the action and returns the LoginServiceError it throws so a test can check kind() and
// what(); an exception of any other type propagates and fails the test.
template <typename Action>
LoginServiceError loginServiceError(Action action) {
    try {
        action();
    } catch (const LoginServiceError& error) {
        return error;
    }
    // Reached only when the action returned normally: the test is marked failed and an
    // operationFailed error with an empty message is returned, so the caller still has a value to
    // inspect.
    ADD_FAILURE() << "no LoginServiceError was thrown";
    return LoginServiceError::operationFailed("");
}

// Returns only the permission bits, including setuid, setgid and sticky; lstat reports the path
// itself, so a symlink gives its own mode rather than its target's.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    // A failed lstat is recorded as a test failure; st stays zero-initialised, so the result is
    // then 0.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Changes only the owner, passing gid -1 so the group is kept; lchown acts on a symlink itself,
// not its target, which the tests that plant links at the plist path rely on. A failure is
// recorded but the test goes on.
void giveTo(const fs::path& path, uid_t uid) {
    if (::lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << path;
}

// Runs launchctl through a real runner but fails to start it for chosen subcommands.
class LaunchFailingRunner : public CommandRunning {
public:
    // failing_ is compared with the first argument only, that is the launchctl subcommand such as
    // "bootstrap".
    explicit LaunchFailingRunner(std::string failing) : failing_(std::move(failing)) {}
    // A matching subcommand throws LaunchError before any process starts, as a missing executable
    // would; the rollback test expects this exact text echoed in the error. Every other call goes
    // through a real runner, so launchctl state still changes.
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments) override {
        if (!arguments.empty() && arguments[0] == failing_) throw LaunchError("The file \u201claunchctl\u201d doesn\u2019t exist.", 2);
        return real_.run(executable, arguments);
    }

private:
    std::string failing_;
    // The real runner used for every subcommand that is not made to fail.
    ProcessCommandRunner real_;
};

// Each test gets a temporary home holding an executable bundle, a launchctl whose state lives
// under state_, the uid overridden to the test user, and a helperStatus callback that counts its
// calls and answers with helper_.
class LoginServices : public ::testing::Test {
protected:
    // Members are built in declaration order, not in this list's order: home_ and state_ come
    // first, so the directory stateEnv_ names already exists when the variable is set.
    LoginServices()
        : stateEnv_("TESSARON_LAUNCHCTL_STATE", (state_ / "launchctl").string()),
          throttleEnv_("TESSARON_LAUNCHCTL_THROTTLE", "0.2"),
          uid_(testUid) {
        const fs::path bundle = home_.path() / "Applications" / "Tessaron.app";
        executable_ = bundle / "Contents" / "MacOS" / "tessaron";
        writeExecutable(executable_);
        // The companion app must exist and be executable too; MenuBarFailuresAndRollback clears
        // its execute bit to provoke the no-companion error.
        writeExecutable(MenuBarLoginService::companionExecutable(executable_));

        fs::create_directories(home_.supportDir());
        // Replaces the mode with exactly 0700 and gives the directory to the test user, since
        // enable checks ownership of what it touches.
        fs::permissions(home_.supportDir(), fs::perms::owner_all);
        giveTo(home_.supportDir(), testUid);
        // Puts the headless credential at credential() before any enable; FreshEnable reads
        // "device-token" back from it and MissingCredentialChangesNothing deletes it.
        DeviceCredentialStore::exportForHeadlessService("device-token");
        configuration_.machineID = "mac-1";
        // Url::parse returns an optional, dereferenced here because this literal is expected to
        // parse.
        configuration_.controlURL = *Url::parse("https://panel.example.com");
        configuration_.localHost = "127.0.0.1";
        giveFilesToUser();

        environment_.launchctl = (testing::standinBinDir() / "launchctl").string();
        // The check must receive exactly this fixture's configuration and exclude the test's own
        // pid; it returns helper_, which tests set to "running" or "unknown" to force the
        // existing-helper refusal, and statusChecks_ counts how often enable asked.
        environment_.helperStatus = [this](const AgentConfiguration& configuration, std::int32_t excluding) {
            EXPECT_EQ(configuration, configuration_);
            EXPECT_EQ(excluding, static_cast<std::int32_t>(::getpid()));
            ++statusChecks_;
            return helper_;
        };
    }

    // Removes any fault rules first so the bootouts below are not failed by them, then boots out
    // both jobs so nothing loaded by one test survives into the next; the results are ignored
    // because a job may not be loaded.
    ~LoginServices() override {
        ProcessCommandRunner runner;
        fs::remove(state_ / "launchctl" / "faults.json");
        for (const char* label : {LoginService::label, MenuBarLoginService::label})
            runner.run(environment_.launchctl, {"bootout", gui(label)});
    }

    static void writeExecutable(const fs::path& path) {
        // The job sleeps for a minute, so once launchd starts it the job stays in "state =
        // running" long enough for FreshEnable to see it.
        writeFile(path, "#!/bin/sh\nexec sleep 60\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    // The files a user would own are the test user's (given to it when root runs the tests).
    void giveFilesToUser() {
        // With an error_code, symlink_status reports a failure through it instead of throwing.
        std::error_code error;
        for (const fs::path& path : {home_.supportDir(), credential(), agentPlist(), menuBarPlist()}) {
            // symlink_status looks at the entry itself, so a link, even a dangling one, is given
            // to the user through lchown, while a path that does not exist is skipped.
            if (fs::exists(fs::symlink_status(path, error))) giveTo(path, testUid);
        }
    }

    fs::path credential() const { return home_.supportDir() / "headless-token"; }
    fs::path agentPlist() const { return LoginService::plistPath(home_.path()); }
    fs::path menuBarPlist() const { return MenuBarLoginService::plistPath(home_.path()); }
    fs::path configurationFile() const { return home_.supportDir() / "agent.json"; }

    // The exact dictionary enable should write from the fixture's inputs; tests compare serialized
    // bytes against it, so content is checked, not just presence.
    plist::Dictionary agentList() const {
        return LoginService::propertyList(executable_, configurationFile(), credential(), home_.path());
    }
    plist::Dictionary menuBarList() const {
        return MenuBarLoginService::propertyList(executable_, configurationFile(), credential(), home_.path());
    }

    // replaceExisting is the consent flag and defaults to false; re-owning afterwards keeps files
    // enable created owned by the test user for the steps that follow.
    void enable(bool replaceExisting = false) {
        LoginService::enable(executable_, configuration_, replaceExisting, environment_);
        giveFilesToUser();
    }

    // Runs the test launchctl directly, bypassing environment_.runner, for setup and inspection;
    // tests clear the call log after such setup so that only enable's calls are compared.
    CommandResult launchctl(const std::vector<std::string>& arguments) {
        ProcessCommandRunner runner;
        return runner.run(environment_.launchctl, arguments);
    }
    // A job counts as loaded when "print" on its target exits 0.
    bool loaded(const std::string& label) { return launchctl({"print", gui(label)}).exitCode == 0; }
    // The plist path the loaded job was bootstrapped from, and the bytes it was loaded with.
    std::string loadedBytes(const std::string& label) {
        // Reads the copy of the plist that launchctl kept for the job under "gui-<uid>/<label>",
        // so tests see which bytes were loaded, not just what is on disk now.
        return readFile(state_ / "launchctl" / "jobs" / ("gui-" + std::to_string(testUid)) / label / "plist");
    }

    // The launchctl calls since the last clearCalls().
    std::vector<std::vector<std::string>> calls() {
        // Each line of calls.log is a JSON array holding one launchctl call's arguments; a missing
        // log means no calls.
        std::vector<std::vector<std::string>> out;
        const fs::path log = state_ / "launchctl" / "calls.log";
        std::error_code error;
        if (!fs::exists(log, error)) return out;
        std::string text = readFile(log);
        std::size_t start = 0;
        // Splits the log at each newline and decodes every record into a vector of strings, in
        // call order.
        while (start < text.size()) {
            auto end = text.find('\n', start);
            out.push_back(json::parse(text.substr(start, end - start)).get<std::vector<std::string>>());
            start = end + 1;
        }
        return out;
    }
    // Removing the log makes the next calls() start empty.
    void clearCalls() { fs::remove(state_ / "launchctl" / "calls.log"); }
    // Writes a JSON array of rules with command, optional stderr, exitCode and times; a rule with
    // "times": 1 fails only the first matching call, and one without keeps failing, which
    // FailingRecoveryIsReported relies on. Each call replaces all earlier rules.
    void injectFaults(const std::string& faults) { writeFile(state_ / "launchctl" / "faults.json", faults); }

    // Installs an older, different agent plist and loads it.
    std::string installOlderAgent() {
        // Identical to the expected list except ThrottleInterval 30 instead of 5, so enable must
        // treat it as a different definition that needs consent; it is written, owned by the user
        // and bootstrapped, then the log is cleared.
        plist::Dictionary older = agentList();
        older["ThrottleInterval"] = 30;
        const std::string bytes = plist::serializeXML(plist::Value(older));
        writeFile(agentPlist(), bytes);
        giveFilesToUser();
        EXPECT_EQ(launchctl({"bootstrap", gui(), agentPlist().string()}).exitCode, 0);
        clearCalls();
        return bytes;
    }

    testing::TempHome home_;
    testing::TempDir state_;
    testing::ScopedEnv stateEnv_;
    testing::ScopedEnv throttleEnv_;
    user::ScopedUserIdOverride uid_;
    fs::path executable_;
    AgentConfiguration configuration_;
    LoginServiceEnvironment environment_;
    AgentSupervisorStatus helper_{"stopped", std::nullopt};
    int statusChecks_ = 0;
};

using Call = std::vector<std::string>;

TEST_F(LoginServices, PropertyListsHoldExactlyTheirKeys) {
    const std::string home = home_.path().string();
    // The trailing slash lets the log file names below be appended directly.
    const std::string logs = home + "/Library/Logs/Tessaron/";
    const plist::Dictionary environment{{"TESSARON_CONFIG_PATH", configurationFile().string()},
                                        {"TESSARON_CREDENTIAL_PATH", credential().string()}};
    // Compares whole dictionaries, so any extra or missing key fails, not just a wrong value.
    EXPECT_EQ(plist::Value(agentList()),
              plist::Value(plist::Dictionary{
                  {"Label", "com.tessaron.agent"},
                  {"ProgramArguments", plist::Array{executable_.string(), "serve"}},
                  {"WorkingDirectory", home},
                  {"EnvironmentVariables", environment},
                  {"RunAtLoad", true},
                  {"KeepAlive", true},
                  {"ThrottleInterval", 5},
                  {"ProcessType", "Background"},
                  {"StandardOutPath", logs + "agent.log"},
                  {"StandardErrorPath", logs + "agent-error.log"},
              }));
    EXPECT_EQ(plist::Value(menuBarList()),
              plist::Value(plist::Dictionary{
                  {"Label", "com.tessaron.menubar"},
                  {"ProgramArguments",
                   plist::Array{home + "/Applications/Tessaron.app/Contents/Library/LoginItems/TessaronMenuBar.app/"
                                       "Contents/MacOS/TessaronMenuBar"}},
                  {"WorkingDirectory", home},
                  {"EnvironmentVariables", environment},
                  {"LimitLoadToSessionType", "Aqua"},
                  {"RunAtLoad", true},
                  {"KeepAlive", true},
                  {"ThrottleInterval", 10},
                  {"ProcessType", "Interactive"},
                  {"StandardOutPath", logs + "menu-bar.log"},
                  {"StandardErrorPath", logs + "menu-bar-error.log"},
              }));
    // A ".." that resolves into the bundle passes, and the program path stays as given.
    const fs::path roundabout = "/Applications/Tessaron.app/Contents/MacOS/../MacOS/tessaron";
    // "MacOS/../MacOS" still resolves inside /Applications/Tessaron.app and is accepted, yet
    // ProgramArguments keeps the path as passed, not normalised.
    auto list = LoginService::propertyList(roundabout, "/c/agent.json", "/c/headless-token", "/Users/ada");
    EXPECT_EQ(list.at("ProgramArguments"), plist::Value(plist::Array{roundabout.string(), "serve"}));
}

TEST_F(LoginServices, DurableBundlePathsAndInstallChecks) {
    // The two durable homes for the bundle: the system Applications folder and the user's own.
    EXPECT_EQ(LoginService::durableBundlePaths("/Users/ada"),
              (std::vector<std::string>{"/Applications/Tessaron.app", "/Users/ada/Applications/Tessaron.app"}));
    // A trailing slash and "." components are normalised before comparing; "Tessaron 2.app" is
    // refused because the bundle name must match exactly.
    EXPECT_TRUE(LoginService::isDurablyInstalled("/Applications/Tessaron.app/", "/Users/ada"));
    EXPECT_TRUE(LoginService::isDurablyInstalled("/Users/ada/Applications/./Tessaron.app", "/Users/ada"));
    EXPECT_FALSE(LoginService::isDurablyInstalled("/Users/ada/Downloads/Tessaron.app", "/Users/ada"));
    EXPECT_FALSE(LoginService::isDurablyInstalled("/Applications/Tessaron 2.app", "/Users/ada"));

    struct Case {
        const char* name;
        fs::path executable, configuration, credential, home;
    };
    const std::string good = "/Applications/Tessaron.app/Contents/MacOS/tessaron";
    // Both builders must refuse each case with notInstalled: a bundle elsewhere, another
    // executable name, another user's Applications, any relative path, or configuration and
    // credential that are one file after lexical normalisation ("/c/./x/../agent.json" becomes
    // "/c/agent.json").
    const std::vector<Case> refused = {
        {"copy in Downloads", "/Users/ada/Downloads/Tessaron.app/Contents/MacOS/tessaron", "/c/agent.json", "/c/token", "/Users/ada"},
        {"another program", "/Applications/Tessaron.app/Contents/MacOS/TessaronDesktop", "/c/agent.json", "/c/token", "/Users/ada"},
        {"another user's Applications", "/Users/bob/Applications/Tessaron.app/Contents/MacOS/tessaron", "/c/agent.json", "/c/token", "/Users/ada"},
        {"relative configuration", good, "agent.json", "/c/token", "/Users/ada"},
        {"relative credential", good, "/c/agent.json", "token", "/Users/ada"},
        {"relative home", good, "/c/agent.json", "/c/token", "Users/ada"},
        {"same file", good, "/c/agent.json", "/c/agent.json", "/Users/ada"},
        {"same file spelled differently", good, "/c/agent.json", "/c/./x/../agent.json", "/Users/ada"},
    };
    // Each refused case is checked on both services, since each builds its own property list from
    // the same inputs.
    for (const auto& c : refused) {
        auto error = loginServiceError([&] { LoginService::propertyList(c.executable, c.configuration, c.credential, c.home); });
        EXPECT_EQ(error.kind(), LoginServiceError::Kind::notInstalled) << c.name;
        error = loginServiceError([&] { MenuBarLoginService::propertyList(c.executable, c.configuration, c.credential, c.home); });
        EXPECT_EQ(error.kind(), LoginServiceError::Kind::notInstalled) << c.name;
    }
}

TEST(LoginServiceEnvironment, LaunchctlPathCanBePointedAtAStandin) {
    {
        // Unsetting TESSARON_LAUNCHCTL_PATH gives the default /bin/launchctl; the inner scope
        // restores the variable before the override below is set.
        testing::ScopedEnv unset("TESSARON_LAUNCHCTL_PATH", std::nullopt);
        EXPECT_EQ(LoginServiceEnvironment().launchctl, "/bin/launchctl");
    }
    testing::ScopedEnv set("TESSARON_LAUNCHCTL_PATH", "/opt/standins/launchctl");
    EXPECT_EQ(LoginServiceEnvironment().launchctl, "/opt/standins/launchctl");
    user::ScopedUserIdOverride uid(testUid);
    // domainTarget uses the overridden uid, so it matches gui().
    EXPECT_EQ(LaunchAgentPaths::domainTarget(), gui());
}

TEST_F(LoginServices, RootIsRefusedBeforeAnythingRuns) {
    // With uid 0 both entry points refuse with runAsUser, even with replace consent, and no
    // launchctl call or file write happens first.
    user::ScopedUserIdOverride root(0);
    auto error = loginServiceError([&] { LoginService::enable(executable_, configuration_, true, environment_); });
    EXPECT_EQ(error.kind(), LoginServiceError::Kind::runAsUser);
    EXPECT_STREQ(error.what(), "Enable background hosting as your signed-in Mac user, not as root.");
    error = loginServiceError([&] { MenuBarLoginService::enable(executable_, true, environment_); });
    EXPECT_EQ(error.kind(), LoginServiceError::Kind::runAsUser);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(agentPlist()));
}

TEST_F(LoginServices, FreshEnableWritesLoadsAndRunsTheHelper) {
    // On a fresh install print reports nothing loaded, so there is no bootout; bootstrap loads the
    // new file.
    enable();
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.agent")},
                                          {"bootstrap", gui(), agentPlist().string()}}));
    const std::string bytes = readFile(agentPlist());
    EXPECT_EQ(bytes, plist::serializeXML(plist::Value(agentList())));
    // The plist is written 0600 and the log directory created 0700.
    EXPECT_EQ(modeOf(agentPlist()), 0600u);
    EXPECT_EQ(modeOf(home_.path() / "Library" / "Logs" / "Tessaron"), 0700u);
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(credential()), "device-token");
    EXPECT_EQ(loadedBytes(LoginService::label), bytes);
    // The helper check runs once on the install path.
    EXPECT_EQ(statusChecks_, 1);

    // launchd really runs `tessaron serve`.
    bool running = false;
    // Polls print up to 100 times, 50 ms apart, about 5 seconds in all, until launchd reports the
    // job running.
    for (int i = 0; i < 100 && !running; ++i) {
        running = launchctl({"print", gui("com.tessaron.agent")}).standardOutput.find("state = running") != std::string::npos;
        if (!running) ::usleep(50000);
    }
    EXPECT_TRUE(running);
}

TEST_F(LoginServices, IdenticalAndLoadedChangesNothing) {
    // Enables once, then again with the same file while the job is loaded.
    enable();
    clearCalls();
    struct stat before {};
    ASSERT_EQ(::stat(credential().c_str(), &before), 0);
    ::usleep(20000);
    enable();
    // Only print runs the second time: no bootout, no bootstrap.
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.agent")}}));
    struct stat after {};
    ASSERT_EQ(::stat(credential().c_str(), &after), 0);
    // An unchanged inode shows the credential file was not replaced, and statusChecks_ staying 1
    // shows the helper check is skipped on this path.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the credential must not be rewritten";
    EXPECT_EQ(statusChecks_, 1);
}

// Another tool may write the same definition with other number elements (<real>5.0 for
// <integer>5, <integer>1 for <true/>); the platform reads them as equal, and so do we.
TEST_F(LoginServices, TheSameValuesWrittenWithOtherNumberElementsAreIdentical) {
    enable();
    plist::Dictionary rewritten = agentList();
    // Turns the integer 5 into the real 5.0 and the booleans into 1 and 1.0; enable without
    // consent must still find the file identical and only print.
    rewritten["ThrottleInterval"] = static_cast<double>(*rewritten.at("ThrottleInterval").integer());
    rewritten["KeepAlive"] = 1;
    rewritten["RunAtLoad"] = 1.0;
    writeFile(agentPlist(), plist::serializeXML(plist::Value(rewritten)));
    giveFilesToUser();
    clearCalls();
    enable(false);
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.agent")}}));
}

TEST_F(LoginServices, IdenticalButNotLoadedIsLoaded) {
    enable();
    // After bootout the file is identical but not loaded, so enable bootstraps it without bootout
    // and without needing consent.
    ASSERT_EQ(launchctl({"bootout", gui("com.tessaron.agent")}).exitCode, 0);
    clearCalls();
    enable();
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.agent")},
                                          {"bootstrap", gui(), agentPlist().string()}}));
    EXPECT_TRUE(loaded(LoginService::label));
}

TEST_F(LoginServices, ADifferentPlistNeedsConsentThenIsReplaced) {
    const std::string older = installOlderAgent();
    // Without consent a different loaded plist is refused: the file stays and only print runs.
    auto error = loginServiceError([&] { enable(false); });
    EXPECT_EQ(error.kind(), LoginServiceError::Kind::needsReplacementConsent);
    EXPECT_EQ(readFile(agentPlist()), older);
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.agent")}}));

    // A plist that does not even parse counts as different too.
    writeFile(agentPlist(), "garbage");
    giveFilesToUser();
    EXPECT_EQ(loginServiceError([&] { enable(false); }).kind(), LoginServiceError::Kind::needsReplacementConsent);
    // Puts the older plist back so consent below replaces a loaded, different definition.
    writeFile(agentPlist(), older);
    giveFilesToUser();

    clearCalls();
    // Although helper_ reports running, enable(true) must still replace the loaded job.
    helper_ = {"running", std::nullopt};  // the loaded agent's own helper
    enable(true);
    // Replacement order: print, bootout of the old job, then bootstrap of the newly written file.
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.agent")},
                                          {"bootout", gui("com.tessaron.agent")},
                                          {"bootstrap", gui(), agentPlist().string()}}));
    EXPECT_EQ(readFile(agentPlist()), plist::serializeXML(plist::Value(agentList())));
    EXPECT_EQ(loadedBytes(LoginService::label), readFile(agentPlist()));
}

TEST_F(LoginServices, UnsafeExistingPlistsAreRefused) {
    const fs::path elsewhere = home_.path() / "elsewhere.plist";
    // The link's target holds exactly the expected bytes, so a refusal can only come from the path
    // being a symlink.
    writeFile(elsewhere, plist::serializeXML(plist::Value(agentList())));
    giveTo(elsewhere, testUid);
    fs::create_directories(agentPlist().parent_path());

    // Even with consent, a symlink at the plist path is refused as unsafeFile.
    fs::create_symlink(elsewhere, agentPlist());
    giveFilesToUser();
    EXPECT_EQ(loginServiceError([&] { enable(true); }).kind(), LoginServiceError::Kind::unsafeFile);
    fs::remove(agentPlist());

    // A plist of another user's: the Mac's user is someone else than the plist's owner.
    writeFile(agentPlist(), readFile(elsewhere));
    auto error = loginServiceError([&] {
        // Overriding the uid to testUid + 1 inside the lambda makes the plist's owner differ from
        // the current user; the override ends when the lambda returns.
        user::ScopedUserIdOverride someoneElse(testUid + 1);
        LoginService::enable(executable_, configuration_, true, environment_);
    });
    EXPECT_EQ(error.kind(), LoginServiceError::Kind::unsafeFile);
    EXPECT_STREQ(error.what(),
                 "The existing Tessaron login service has unexpected ownership or file type. It was not replaced.");
    // The refusal happens before anything is loaded.
    EXPECT_FALSE(loaded(LoginService::label));
    fs::remove(agentPlist());

    // A dangling link counts as no plist.
    fs::create_symlink(home_.path() / "missing.plist", agentPlist());
    enable(false);
    EXPECT_FALSE(fs::is_symlink(agentPlist()));
    EXPECT_TRUE(loaded(LoginService::label));
}

TEST_F(LoginServices, AnotherRunningHelperIsRefused) {
    // With no job loaded, a running helper is refused as existingHelper even with consent.
    helper_ = {"running", std::nullopt};
    auto error = loginServiceError([&] { enable(true); });
    EXPECT_EQ(error.kind(), LoginServiceError::Kind::existingHelper);
    EXPECT_STREQ(error.what(),
                 "A connection helper is already running outside this login service. Close the older app before "
                 "enabling background hosting.");
    // An "unknown" status passes its own message through as the error text.
    helper_ = {"unknown", "Could not identify an existing connection helper safely."};
    error = loginServiceError([&] { enable(true); });
    EXPECT_STREQ(error.what(), "Could not identify an existing connection helper safely.");
    EXPECT_FALSE(fs::exists(agentPlist()));
    // Nothing was written and not even the Logs directory was created, so the helper check runs
    // before any file work.
    EXPECT_FALSE(fs::exists(home_.path() / "Library" / "Logs"));
}

TEST_F(LoginServices, MissingCredentialChangesNothing) {
    // Without a credential, DeviceCredentialError propagates as it is, not wrapped, and no plist,
    // log directory or credential is left behind.
    fs::remove(credential());
    EXPECT_THROW(enable(), DeviceCredentialError);
    EXPECT_FALSE(fs::exists(agentPlist()));
    EXPECT_FALSE(fs::exists(home_.path() / "Library" / "Logs"));
    EXPECT_FALSE(fs::exists(credential()));
}

TEST_F(LoginServices, FailingBootoutStopsBeforeAnyChange) {
    const std::string older = installOlderAgent();
    // Bootout fails with exit 5; the older plist stays on disk and still loaded, so the new file
    // is written only after a successful bootout.
    injectFaults(R"([{"command": "bootout", "stderr": "Boot-out failed: 5: Input/output error\n", "exitCode": 5}])");
    auto error = loginServiceError([&] { enable(true); });
    EXPECT_EQ(error.kind(), LoginServiceError::Kind::operationFailed);
    EXPECT_EQ(error.what(), replaceFailedText);
    EXPECT_EQ(readFile(agentPlist()), older);
    EXPECT_TRUE(loaded(LoginService::label));
}

TEST_F(LoginServices, FailingBootstrapRestoresTheOldAgent) {
    const std::string older = installOlderAgent();
    // Put a different token in place: the old credential bytes must come back.
    fs::remove(credential());
    // A different token, with whitespace, is put in place so restoration can be checked byte for
    // byte.
    writeFile(credential(), "  old-token\n");
    fs::permissions(credential(), fs::perms::owner_read | fs::perms::owner_write);
    giveFilesToUser();
    // Only the first bootstrap fails, so the second, reloading the old plist, succeeds.
    injectFaults(R"([{"command": "bootstrap", "exitCode": 5, "times": 1}])");

    auto error = loginServiceError([&] { enable(true); });
    EXPECT_EQ(error.what(), startFailedText + restoredText);
    EXPECT_EQ(readFile(agentPlist()), older);
    EXPECT_EQ(modeOf(agentPlist()), 0600u);
    EXPECT_EQ(readFile(credential()), "  old-token\n");
    // Four calls: print, bootout, the failing bootstrap of the new plist, and a bootstrap that
    // reloads the restored old one.
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.agent")},
                                          {"bootout", gui("com.tessaron.agent")},
                                          {"bootstrap", gui(), agentPlist().string()},
                                          {"bootstrap", gui(), agentPlist().string()}}));
    EXPECT_EQ(loadedBytes(LoginService::label), older);
}

TEST_F(LoginServices, FailingRecoveryIsReported) {
    installOlderAgent();
    // Without "times" every bootstrap fails, the reload included, so the message adds the recovery
    // failure and nothing is left loaded.
    injectFaults(R"([{"command": "bootstrap", "exitCode": 5}])");
    auto error = loginServiceError([&] { enable(true); });
    EXPECT_EQ(error.what(), startFailedText +
                                " Recovery also failed: The previous background service could not be restarted. Your VM "
                                "and files were not removed.");
    EXPECT_FALSE(loaded(LoginService::label));
}

TEST_F(LoginServices, FailingFirstInstallRemovesTheNewPlist) {
    // On a first install there is nothing to restore, so the new plist is removed and the
    // credential still holds device-token.
    injectFaults(R"([{"command": "bootstrap", "exitCode": 5}])");
    auto error = loginServiceError([&] { enable(); });
    EXPECT_EQ(error.what(), startFailedText + restoredText);
    EXPECT_FALSE(fs::exists(agentPlist()));
    giveFilesToUser();
    EXPECT_EQ(DeviceCredentialStore::tokenFromFile(credential()), "device-token");
    // Only one bootstrap: nothing was loaded before, so nothing is restarted.
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(LoginServices, LaunchctlThatCannotRunGoesToRollbackOnlyAfterChanges) {
    // The path names no executable, so print throws LaunchError uncaught, before any file is
    // changed.
    environment_.launchctl = (home_.path() / "no-launchctl").string();
    EXPECT_THROW(enable(), LaunchError);  // print: before any change
    EXPECT_FALSE(fs::exists(agentPlist()));

    environment_.launchctl = (testing::standinBinDir() / "launchctl").string();
    // Here the launch failure comes at bootstrap, after the plist was written, so it is rolled
    // back and the LaunchError text gets restoredText appended.
    LaunchFailingRunner runner("bootstrap");
    environment_.runner = &runner;
    auto error = loginServiceError([&] { enable(); });
    EXPECT_EQ(error.what(), std::string("The file \u201claunchctl\u201d doesn\u2019t exist.") + restoredText);
    EXPECT_FALSE(fs::exists(agentPlist()));
}

TEST_F(LoginServices, MenuBarCompanionInstallsAndReplaces) {
    // The companion installs with print and bootstrap alone, and statusChecks_ stays 0: the
    // menu-bar service never asks the helper check.
    MenuBarLoginService::enable(executable_, false, environment_);
    giveFilesToUser();
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.menubar")},
                                          {"bootstrap", gui(), menuBarPlist().string()}}));
    EXPECT_EQ(readFile(menuBarPlist()), plist::serializeXML(plist::Value(menuBarList())));
    EXPECT_EQ(modeOf(menuBarPlist()), 0600u);
    EXPECT_EQ(statusChecks_, 0);

    clearCalls();
    // Identical and loaded: only print.
    MenuBarLoginService::enable(executable_, false, environment_);
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.menubar")}}));

    plist::Dictionary older = menuBarList();
    // A different ThrottleInterval makes the file different, so the next enable without consent is
    // refused and the one with consent replaces it.
    older["ThrottleInterval"] = 30;
    writeFile(menuBarPlist(), plist::serializeXML(plist::Value(older)));
    giveFilesToUser();
    auto error = loginServiceError([&] { MenuBarLoginService::enable(executable_, false, environment_); });
    EXPECT_EQ(error.kind(), LoginServiceError::Kind::needsReplacementConsent);
    clearCalls();
    MenuBarLoginService::enable(executable_, true, environment_);
    EXPECT_EQ(calls(), (std::vector<Call>{{"print", gui("com.tessaron.menubar")},
                                          {"bootout", gui("com.tessaron.menubar")},
                                          {"bootstrap", gui(), menuBarPlist().string()}}));
}

TEST_F(LoginServices, MenuBarFailuresAndRollback) {
    // No companion in the bundle.
    const fs::path companion = MenuBarLoginService::companionExecutable(executable_);
    // Read and write only: without execute permission the companion counts as missing, and no
    // launchctl call is made.
    fs::permissions(companion, fs::perms::owner_read | fs::perms::owner_write);
    auto error = loginServiceError([&] { MenuBarLoginService::enable(executable_, true, environment_); });
    EXPECT_EQ(error.what(), std::string("Background hosting is enabled, but this app bundle has no menu-bar companion. "
                                        "Install the current Tessaron app."));
    EXPECT_TRUE(calls().empty());
    fs::permissions(companion, fs::perms::owner_all);

    // Loaded older companion; bootout refused.
    plist::Dictionary older = menuBarList();
    older["ThrottleInterval"] = 30;
    const std::string olderBytes = plist::serializeXML(plist::Value(older));
    writeFile(menuBarPlist(), olderBytes);
    giveFilesToUser();
    ASSERT_EQ(launchctl({"bootstrap", gui(), menuBarPlist().string()}).exitCode, 0);
    // Only the first bootout fails; the older plist stays in place and its bytes are unchanged.
    injectFaults(R"([{"command": "bootout", "exitCode": 5, "times": 1}])");
    error = loginServiceError([&] { MenuBarLoginService::enable(executable_, true, environment_); });
    EXPECT_EQ(error.what(), std::string("Could not update the menu-bar companion. Background hosting was not changed."));
    EXPECT_EQ(readFile(menuBarPlist()), olderBytes);

    // Bootstrap refused: the old plist comes back and is loaded again; the error is unchanged.
    injectFaults(R"([{"command": "bootstrap", "exitCode": 5, "times": 1}])");
    error = loginServiceError([&] { MenuBarLoginService::enable(executable_, true, environment_); });
    EXPECT_EQ(error.what(), std::string("macOS could not open the menu-bar companion. Background hosting is still enabled."));
    EXPECT_EQ(readFile(menuBarPlist()), olderBytes);
    EXPECT_EQ(loadedBytes(MenuBarLoginService::label), olderBytes);

    // Without an older plist, the new one is removed again.
    ASSERT_EQ(launchctl({"bootout", gui("com.tessaron.menubar")}).exitCode, 0);
    fs::remove(menuBarPlist());
    injectFaults(R"([{"command": "bootstrap", "exitCode": 5, "times": 1}])");
    EXPECT_EQ(loginServiceError([&] { MenuBarLoginService::enable(executable_, true, environment_); }).kind(),
              LoginServiceError::Kind::operationFailed);
    EXPECT_FALSE(fs::exists(menuBarPlist()));
}

}  // namespace
}  // namespace tessaron
