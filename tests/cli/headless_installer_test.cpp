// The headless installer: the user half stages the daemon and hands it to the root
// half through the sudo stand-in; the root half checks and loads it with the launchctl
// stand-in.
//
// This test program also plays the `tessaron` executable: started (through sudo) as
// `<self> install-headless --plist P` it runs the root half, and started by launchd as
// `<self> serve` it stands for the helper (a long sleep).

#include "cli/headless_installer.h"
#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/json.h"
#include "host/launchd_services.h"
#include "host/paths.h"
#include "host/user.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaron::cli {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// The paired Mac user: whoever runs the tests, 501 when that is root.
const uid_t testUid = testing::macUserId(501);

// The stand-in sudo acts as root only when root runs it: the root half, which installs a
// daemon owned by root, runs only when the tests run as root.
const char* const rootHalfNeedsRoot = "the root half needs the stand-in sudo to act as root, which it does only for root";

// Built as a static object, so its constructor runs before the test framework starts. When the
// program is started with other arguments, the constructor does nothing and the tests run as
// usual. When it is started as `serve` or `install-headless --plist P`, the process never returns
// from here: it becomes a sleeping process or runs the root half and exits.
struct ActAsTessaron {
    ActAsTessaron() {
        // The kernel gives the command line as the arguments joined by NUL bytes. arguments[0] is
        // the program's own path, so the verb sits at index 1.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> arguments;
        std::stringstream split(all);
        for (std::string part; std::getline(split, part, '\0');) arguments.push_back(part);
        // A daemon that launchd loads runs `<executable> serve`, so this is the process the `state
        // = running` poll in the enable test waits for.
        if (arguments.size() >= 2 && arguments[1] == "serve") {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            // Reached only when execl fails, since a successful exec never returns. _exit leaves
            // without running static destructors or flushing stdio.
            _exit(127);
        }
        // Exactly four arguments: the program, the verb, the flag and the staged list's path. This
        // matches the single sudo call that the enable test expects.
        if (arguments.size() == 4 && arguments[1] == "install-headless" && arguments[2] == "--plist") {
            try {
                // launchctl and the daemon folder come from the test's environment; the
                // daemon's user is root, whose home in the user database is not the test's.
                HeadlessInstallerEnvironment environment;
                // The launchctl path and the daemon folder come from the default constructor,
                // which reads the variables the fixture set. Only the home is taken from the
                // process's environment.
                environment.home = paths::home();
                HeadlessServiceInstaller::install(arguments[3], environment);
                // Exits before the test framework can run any test in this child process.
                _exit(0);
            } catch (const std::exception& error) {
                std::cerr << "tessaron: " << error.what() << "\n";
                std::cerr.flush();
                // Every failure of the root half becomes status 1, which is why
                // UserHalfStopsWhenTheRootHalfFails expects status 1 even when the fault makes
                // launchctl bootstrap exit with 5.
                _exit(1);
            }
        }
    }
} actAsTessaron;

// Returns the message of the CLIError that `action` throws and checks that its kind is pairing.
// Any other exception passes through. If nothing is thrown, it records a failure and returns an
// empty string, so the caller's message comparison fails as well.
template <typename Action>
std::string cliError(Action action) {
    try {
        action();
    } catch (const CLIError& error) {
        EXPECT_EQ(error.kind(), CLIError::Kind::pairing);
        return error.what();
    }
    ADD_FAILURE() << "no CLIError was thrown";
    return "";
}

// Each line of the log is a JSON array of strings holding one call's arguments. A log that was
// never written means the program was never called and gives an empty list, not an error.
std::vector<std::vector<std::string>> callLog(const fs::path& path) {
    std::vector<std::vector<std::string>> out;
    std::error_code error;
    // The error_code overload keeps a missing or unreadable directory from throwing here.
    if (!fs::exists(path, error)) return out;
    std::stringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).get<std::vector<std::string>>());
    return out;
}

// Each ScopedEnv points sudo, launchctl and the daemon folder at files under `state_` for the life
// of one test. `state_` is declared before these members, so it already exists when their
// initializers build paths from it.
class HeadlessInstaller : public ::testing::Test {
protected:
    // The test's user-half calls use the fields set on environment_ below. The variables reach the
    // root half when sudo runs this program again, where ActAsTessaron builds its environment from
    // them.
    HeadlessInstaller()
        : launchctlState_("TESSARON_LAUNCHCTL_STATE", (state_ / "launchctl").string()),
          sudoState_("TESSARON_SUDO_STATE", (state_ / "sudo").string()),
          sudoUser_("TESSARON_SUDO_USER", "root"),
          launchctlPath_("TESSARON_LAUNCHCTL_PATH", (testing::standinBinDir() / "launchctl").string()),
          daemonsPath_("TESSARON_LAUNCH_DAEMONS_DIR", (state_ / "LaunchDaemons").string()) {
        // The root half writes the daemon into this folder, so it must exist before any install.
        fs::create_directories(state_ / "LaunchDaemons");
        environment_.sudo = (testing::standinBinDir() / "sudo").string();
        environment_.launchctl = (testing::standinBinDir() / "launchctl").string();
        environment_.launchDaemons = state_ / "LaunchDaemons";
        // Pointing the executable at this very program makes sudo's `<self> install-headless
        // --plist P` land in ActAsTessaron.
        environment_.executable = fs::read_symlink("/proc/self/exe");
        environment_.userName = "root";  // the daemon runs as this user, which must exist here
        environment_.output = &output_;
    }

    // Runs before the ScopedEnv members are destroyed, so the launchctl here still uses this
    // test's state folder. The bootout unloads any daemon a test left loaded. Its result is
    // ignored because most tests never load one.
    ~HeadlessInstaller() override {
        ProcessCommandRunner runner;
        // Removes any injected faults first, so a fault left by a test cannot make this bootout
        // fail.
        fs::remove(state_ / "launchctl" / "faults.json");
        runner.run((testing::standinBinDir() / "launchctl").string(),
                   {"bootout", std::string("system/") + HeadlessServiceInstaller::label});
    }

    // Pairs the Mac for the test user: agent.json and a credential the user owns.
    void pair() {
        // Writing agent.json is what marks the Mac as paired. Without it, enable throws notPaired,
        // as UserHalfRefusals checks.
        AgentConfiguration configuration;
        configuration.machineID = "mac-1";
        configuration.controlURL = *Url::parse("https://panel.example.com");
        configuration.localHost = "127.0.0.1";
        AgentConfigurationStore::save(configuration);
        ::chown(home_.supportDir().c_str(), testUid, static_cast<gid_t>(-1));
        // Exporting under the user's id writes the token the way the user half would, and the
        // chown below then fixes its owner.
        user::ScopedUserIdOverride user(testUid);
        DeviceCredentialStore::exportForHeadlessService("device-token");
        ::chown((home_.supportDir() / "headless-token").c_str(), testUid, static_cast<gid_t>(-1));
    }

    fs::path staged() const { return home_.supportDir() / "headless-service.plist"; }
    fs::path daemon() const { return state_ / "LaunchDaemons" / "com.tessaron.agent.headless.plist"; }
    fs::path agentPlist() const { return LoginService::plistPath(home_.path()); }
    // A LaunchAgent that enable retires is renamed to this path, not deleted, as
    // EnableStagesInstallsLoadsAndRetiresTheLaunchAgent checks.
    fs::path disabledAgent() const { return agentPlist().string() + ".disabled-by-headless"; }
    std::vector<std::vector<std::string>> launchctlCalls() const { return callLog(state_ / "launchctl" / "calls.log"); }
    std::vector<std::vector<std::string>> sudoCalls() const { return callLog(state_ / "sudo" / "calls.log"); }

    // For a user who is not root the stand-in sudo answers for the root half with a success
    // of its own, all the user half sees of it; as root the root half really runs.
    void rootHalfSucceeds() {
        // As root, no fault is written, because sudo then really runs the root half and that must
        // succeed on its own.
        if (::geteuid() != 0) writeFile(state_ / "sudo" / "faults.json", R"([{"exitCode": 0}])");
    }

    void enableAsUser() {
        // enable refuses effective uid 0, so it is called as the paired user even when the tests
        // run as root.
        user::ScopedUserIdOverride user(testUid);
        HeadlessServiceInstaller::enable(environment_);
    }

    // Writes a staged list for the root half, with `change` applied to the real one of `user`.
    fs::path stage(const std::function<void(plist::Dictionary&)>& change, const std::string& user = "ada") {
        plist::Dictionary list = HeadlessServiceInstaller::propertyList(*environment_.executable, user, home_.path(),
                                                                        home_.supportDir() / "agent.json",
                                                                        home_.supportDir() / "headless-token");
        change(list);
        const fs::path path = state_ / "staged.plist";
        writeFile(path, plist::serializeXML(plist::Value(list)));
        return path;
    }

    testing::TempHome home_;
    testing::TempDir state_;
    testing::ScopedEnv launchctlState_;
    testing::ScopedEnv sudoState_;
    testing::ScopedEnv sudoUser_;
    testing::ScopedEnv launchctlPath_;
    testing::ScopedEnv daemonsPath_;
    HeadlessInstallerEnvironment environment_;
    std::ostringstream output_;
};

// The user half prints this only after the root half returned success. Failing tests expect empty
// output.
const std::string successText =
    "Headless mode is enabled. Tessaron can start after reboot without a user login.\n"
    "The Mac must still have power, an Internet connection, and an open lid or desktop power configuration.\n";

// An unset variable and an empty one both fall back to the system paths. Only a non-empty value
// replaces a default.
TEST(HeadlessInstallerEnvironment, ProgramsAndDaemonFolderCanBePointedAtStandins) {
    {
        testing::ScopedEnv sudo("TESSARON_SUDO_PATH", std::nullopt);
        testing::ScopedEnv launchctl("TESSARON_LAUNCHCTL_PATH", "");
        testing::ScopedEnv daemons("TESSARON_LAUNCH_DAEMONS_DIR", std::nullopt);
        HeadlessInstallerEnvironment environment;
        EXPECT_EQ(environment.sudo, "/usr/bin/sudo");
        EXPECT_EQ(environment.launchctl, "/bin/launchctl");
        EXPECT_EQ(environment.launchDaemons, "/Library/LaunchDaemons");
    }
    testing::ScopedEnv sudo("TESSARON_SUDO_PATH", "/s/sudo");
    testing::ScopedEnv launchctl("TESSARON_LAUNCHCTL_PATH", "/s/launchctl");
    testing::ScopedEnv daemons("TESSARON_LAUNCH_DAEMONS_DIR", "/s/LaunchDaemons");
    HeadlessInstallerEnvironment environment;
    EXPECT_EQ(environment.sudo, "/s/sudo");
    EXPECT_EQ(environment.launchctl, "/s/launchctl");
    EXPECT_EQ(environment.launchDaemons, "/s/LaunchDaemons");
}

// The user name and home are passed in, and every path in the list derives from them. The expected
// dictionary must match as a whole, so a new or removed key fails here.
TEST_F(HeadlessInstaller, DaemonPropertyListHasElevenKeys) {
    const fs::path home = "/Users/ada";
    auto list = HeadlessServiceInstaller::propertyList("/Applications/Tessaron.app/Contents/MacOS/tessaron", "ada", home,
                                                       "/c/agent.json", "/c/headless-token");
    EXPECT_EQ(plist::Value(list),
              plist::Value(plist::Dictionary{
                  {"Label", "com.tessaron.agent.headless"},
                  {"ProgramArguments", plist::Array{"/Applications/Tessaron.app/Contents/MacOS/tessaron", "serve"}},
                  {"UserName", "ada"},
                  {"WorkingDirectory", "/Users/ada"},
                  {"EnvironmentVariables", plist::Dictionary{{"HOME", "/Users/ada"},
                                                             {"TESSARON_CONFIG_PATH", "/c/agent.json"},
                                                             {"TESSARON_CREDENTIAL_PATH", "/c/headless-token"}}},
                  {"RunAtLoad", true},
                  {"KeepAlive", plist::Dictionary{{"NetworkState", true}, {"SuccessfulExit", false}}},
                  {"ProcessType", "Background"},
                  {"ThrottleInterval", 5},
                  {"StandardOutPath", "/Users/ada/Library/Logs/Tessaron/agent.log"},
                  {"StandardErrorPath", "/Users/ada/Library/Logs/Tessaron/agent-error.log"},
              }));
}

TEST_F(HeadlessInstaller, EnableStagesInstallsLoadsAndRetiresTheLaunchAgent) {
    // Without root, sudo cannot install a daemon owned by root, so the whole install chain would
    // be faked.
    if (::geteuid() != 0) GTEST_SKIP() << rootHalfNeedsRoot;
    pair();
    writeFile(agentPlist(), "the per-user agent");
    enableAsUser();
    EXPECT_EQ(output_.str(), successText);

    // The staged list, beside agent.json.
    const std::string bytes = readFile(staged());
    // The user name is "root" because environment_.userName is root; the daemon's user must exist
    // on the machine that runs the tests.
    EXPECT_EQ(bytes, plist::serializeXML(plist::Value(HeadlessServiceInstaller::propertyList(
                         *environment_.executable, "root", home_.path(), home_.supportDir() / "agent.json",
                         home_.supportDir() / "headless-token"))));
    struct stat st {};
    ASSERT_EQ(::stat(staged().c_str(), &st), 0);
    // The staged list is readable only by its owner, and the logs folder below only by the user,
    // with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((home_.path() / "Library" / "Logs" / "Tessaron").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The root half ran through sudo and installed the very same bytes.
    EXPECT_EQ(sudoCalls(), (std::vector<std::vector<std::string>>{
                               {environment_.executable->string(), "install-headless", "--plist", staged().string()}}));
    // The root half installs byte for byte what was staged; the bytes are not re-serialized
    // differently.
    EXPECT_EQ(readFile(daemon()), bytes);
    ASSERT_EQ(::stat(daemon().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // launchd loads system daemons only when root owns them, so owner and group are both 0.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // Order matters. The old daemon is booted out before the bootstrap, so a reload is not
    // refused, and only then is the per-user agent booted out of the user's gui domain.
    EXPECT_EQ(launchctlCalls(), (std::vector<std::vector<std::string>>{
                                    {"bootout", "system/com.tessaron.agent.headless"},
                                    {"bootstrap", "system", daemon().string()},
                                    {"bootout", "gui/" + std::to_string(testUid) + "/com.tessaron.agent"}}));

    // launchd runs `tessaron serve`.
    ProcessCommandRunner runner;
    bool running = false;
    // Waits up to 100 tries of 50 ms, that is 5 s, for launchd to start `serve`.
    for (int i = 0; i < 100 && !running; ++i) {
        running = runner.run(environment_.launchctl, {"print", "system/com.tessaron.agent.headless"})
                      .standardOutput.find("state = running") != std::string::npos;
        if (!running) ::usleep(50000);
    }
    EXPECT_TRUE(running);

    EXPECT_FALSE(fs::exists(agentPlist()));
    EXPECT_EQ(readFile(disabledAgent()), "the per-user agent");

    // Again: the daemon is re-installed and reloaded.
    pair();
    // Enabling twice is allowed. The second run adds bootout, bootstrap and the agent's bootout,
    // with the bootstrap second, and one more sudo call.
    const std::size_t before = launchctlCalls().size();
    enableAsUser();
    const auto calls = launchctlCalls();
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_EQ(calls[before + 1], (std::vector<std::string>{"bootstrap", "system", daemon().string()}));
    EXPECT_EQ(sudoCalls().size(), 2u);
}

TEST_F(HeadlessInstaller, UserHalfLeavesTheLaunchAgentAloneUnlessItCanMoveIt) {
    // Without root, sudo reports success without running anything, so only the user half is
    // exercised.
    rootHalfSucceeds();
    pair();
    // No LaunchAgent at all, and launchctl that cannot even start: still a success.
    environment_.launchctl = (state_ / "no-launchctl").string();
    enableAsUser();
    EXPECT_EQ(output_.str(), successText);
    // There was no LaunchAgent to move, so no disabled copy appears.
    EXPECT_FALSE(fs::exists(disabledAgent()));

    // Both files present: neither is touched.
    environment_.launchctl = (testing::standinBinDir() / "launchctl").string();
    // If a disabled copy already exists, moving the current agent would overwrite it, so both are
    // left as they are.
    writeFile(agentPlist(), "current");
    writeFile(disabledAgent(), "older");
    pair();
    enableAsUser();
    EXPECT_EQ(readFile(agentPlist()), "current");
    EXPECT_EQ(readFile(disabledAgent()), "older");
}

// The user half stops at the failed sudo call. The staged list stays on disk, but the agent,
// launchctl and the output are all left untouched.
TEST_F(HeadlessInstaller, UserHalfStopsWhenTheRootHalfFails) {
    pair();
    writeFile(agentPlist(), "the per-user agent");
    writeFile(state_ / "sudo" / "faults.json", R"([{"stderr": "Sorry, try again.\n", "exitCode": 1}])");
    EXPECT_EQ(cliError([&] { enableAsUser(); }), "The headless service installer exited with status 1.");
    EXPECT_TRUE(fs::exists(staged()));
    EXPECT_EQ(readFile(agentPlist()), "the per-user agent");
    EXPECT_TRUE(launchctlCalls().empty());
    EXPECT_EQ(output_.str(), "");

    // The root half's own refusal reaches the user as its exit status.
    if (::geteuid() != 0) GTEST_SKIP() << rootHalfNeedsRoot;
    // With the sudo fault gone, sudo really runs the root half here, and the bootstrap fault makes
    // it fail inside.
    fs::remove(state_ / "sudo" / "faults.json");
    writeFile(state_ / "launchctl" / "faults.json", R"([{"command": "bootstrap", "exitCode": 5}])");
    pair();
    EXPECT_EQ(cliError([&] { enableAsUser(); }), "The headless service installer exited with status 1.");
    EXPECT_EQ(readFile(agentPlist()), "the per-user agent");
}

// Effective uid 0 stands for running enable under sudo. The check comes before any folder is
// created, so Library must not exist afterwards.
TEST_F(HeadlessInstaller, UserHalfRefusals) {
    // Under sudo (effective uid 0): refused before anything is read or written.
    {
        user::ScopedUserIdOverride root(0);
        EXPECT_EQ(cliError([&] { HeadlessServiceInstaller::enable(environment_); }),
                  "Run `tessaron enable-headless` as the paired Mac user, not as root.");
    }
    EXPECT_FALSE(fs::exists(home_.path() / "Library"));

    // Not paired.
    try {
        // An unpaired Mac fails with a configuration error, not a CLIError, so cliError cannot be
        // used.
        enableAsUser();
        ADD_FAILURE() << "an unpaired Mac was accepted";
    } catch (const AgentConfigurationError& error) {
        EXPECT_EQ(error.kind(), AgentConfigurationError::Kind::notPaired);
    }
    // The pairing check comes before sudo, so sudo is never called.
    EXPECT_TRUE(sudoCalls().empty());
}

// The root half first needs effective uid 0, then a non-empty SUDO_USER. Both an unset and an
// empty variable are refused.
TEST_F(HeadlessInstaller, RootHalfRefusals) {
    const fs::path path = stage([](plist::Dictionary&) {});
    {
        // As the paired user, the root half refuses before touching the staged list.
        user::ScopedUserIdOverride user(testUid);
        EXPECT_EQ(cliError([&] { HeadlessServiceInstaller::install(path.string(), environment_); }),
                  "Installing the system service requires sudo.");
    }
    user::ScopedUserIdOverride root(0);  // its checks come before anything only root can do
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        testing::ScopedEnv sudoUser("SUDO_USER", value);
        EXPECT_EQ(cliError([&] { HeadlessServiceInstaller::install(path.string(), environment_); }),
                  "The service installer must be launched through sudo by the paired user.");
    }
    // None of the refusals writes the daemon or calls launchctl.
    EXPECT_FALSE(fs::exists(daemon()));
    EXPECT_TRUE(launchctlCalls().empty());
}

// SUDO_USER is "ada" and each list is staged for "ada" by default, so every case differs from a
// valid list only by its change. Each case's name is printed when it fails.
TEST_F(HeadlessInstaller, RootHalfValidatesTheStagedList) {
    testing::ScopedEnv sudoUser("SUDO_USER", "ada");
    user::ScopedUserIdOverride root(0);  // every check comes before anything only root can do
    const fs::path notExecutable = state_ / "not-executable";
    writeFile(notExecutable, "data");
    struct Case {
        const char* name;
        std::function<void(plist::Dictionary&)> change;
    };
    const std::vector<Case> invalid = {
        {"wrong label", [](plist::Dictionary& l) { l["Label"] = "com.tessaron.agent"; }},
        {"label not a string", [](plist::Dictionary& l) { l["Label"] = 1; }},
        {"no label", [](plist::Dictionary& l) { l.erase("Label"); }},
        {"other user", [](plist::Dictionary& l) { l["UserName"] = "bob"; }},
        {"user in another case", [](plist::Dictionary& l) { l["UserName"] = "Ada"; }},
        {"no user", [](plist::Dictionary& l) { l.erase("UserName"); }},
        {"no arguments", [](plist::Dictionary& l) { l["ProgramArguments"] = plist::Array{}; }},
        {"arguments not strings", [](plist::Dictionary& l) { l["ProgramArguments"] = plist::Array{1}; }},
        {"arguments not an array", [](plist::Dictionary& l) { l["ProgramArguments"] = "/bin/sh"; }},
        {"relative program", [](plist::Dictionary& l) { l["ProgramArguments"] = plist::Array{"bin/sh", "serve"}; }},
        {"program not executable",
         [&](plist::Dictionary& l) { l["ProgramArguments"] = plist::Array{notExecutable.string(), "serve"}; }},
        {"program missing", [&](plist::Dictionary& l) { l["ProgramArguments"] = plist::Array{"/nonexistent/tessaron"}; }},
        {"another executable program", [](plist::Dictionary& l) { l["ProgramArguments"] = plist::Array{"/bin/sh", "serve"}; }},
        {"another command",
         [&](plist::Dictionary& l) { l["ProgramArguments"] = plist::Array{environment_.executable->string(), "network"}; }},
        {"a group", [](plist::Dictionary& l) { l["GroupName"] = "wheel"; }},
        {"a program of its own", [](plist::Dictionary& l) { l["Program"] = "/bin/sh"; }},
        {"a root folder", [](plist::Dictionary& l) { l["RootDirectory"] = "/tmp"; }},
        {"another log file", [](plist::Dictionary& l) { l["StandardOutPath"] = "/etc/sudoers"; }},
        {"another working folder", [](plist::Dictionary& l) { l["WorkingDirectory"] = "/"; }},
        {"an environment variable more", [](plist::Dictionary& l) {
             // The dictionary is copied, changed and written back, so only one extra variable
             // differs from the valid list.
             plist::Dictionary variables = *l["EnvironmentVariables"].dictionary();
             variables["DYLD_INSERT_LIBRARIES"] = "/tmp/x.dylib";
             l["EnvironmentVariables"] = variables;
         }},
        {"a key less", [](plist::Dictionary& l) { l.erase("KeepAlive"); }},
        {"a number for a boolean", [](plist::Dictionary& l) { l["RunAtLoad"] = 1; }},
    };
    // Every kind of invalid content gives the same message, so the message does not reveal which
    // check failed.
    for (const auto& c : invalid) {
        const fs::path path = stage(c.change);
        EXPECT_EQ(cliError([&] { HeadlessServiceInstaller::install(path.string(), environment_); }),
                  "The staged headless service is invalid.")
            << c.name;
    }
    // Not a dictionary; a FIFO, refused instead of blocking the installer; a link, not followed.
    writeFile(state_ / "array.plist", plist::serializeXML(plist::Value(plist::Array{"x"})));
    // Reading a FIFO with no writer would block, so the installer must refuse it by its file type.
    ASSERT_EQ(::mkfifo((state_ / "fifo").c_str(), 0600), 0);
    // The link points to a valid staged list, so only its being a link gets it refused.
    fs::create_symlink(stage([](plist::Dictionary&) {}), state_ / "link.plist");
    for (const char* name : {"array.plist", "fifo", "link.plist"})
        EXPECT_EQ(cliError([&] { HeadlessServiceInstaller::install((state_ / name).string(), environment_); }),
                  "The staged headless service is invalid.")
            << name;
    EXPECT_FALSE(fs::exists(daemon()));
    EXPECT_TRUE(launchctlCalls().empty());

    // Errors of reading and parsing pass through unchanged.
    EXPECT_THROW(HeadlessServiceInstaller::install((state_ / "absent.plist").string(), environment_), SystemError);
    // Content that is not a property list fails in the parser, and the parser's own error type
    // reaches the caller.
    writeFile(state_ / "garbage.plist", "garbage");
    EXPECT_THROW(HeadlessServiceInstaller::install((state_ / "garbage.plist").string(), environment_),
                 plist::PropertyListError);
}

// Runs only as root, because it really writes a daemon owned by root and loads it.
TEST_F(HeadlessInstaller, RootHalfInstallsItsOwnListAndReportsARefusedBootstrap) {
    if (::geteuid() != 0) GTEST_SKIP() << rootHalfNeedsRoot;
    testing::ScopedEnv sudoUser("SUDO_USER", "root");
    environment_.home = home_.path();  // root's home in the user database is not the test's
    // The same list in another layout: accepted, and root's own bytes are installed.
    const fs::path path = stage([](plist::Dictionary&) {}, "root");
    const std::string built = readFile(path);
    // Trailing newlines change the bytes but not the list. The daemon gets the installer's own
    // serialization of the list, not the staged bytes.
    writeFile(path, built + "\n\n");
    HeadlessServiceInstaller::install(path.string(), environment_);
    EXPECT_EQ(readFile(daemon()), built);
    EXPECT_EQ(launchctlCalls(), (std::vector<std::vector<std::string>>{
                                    {"bootout", "system/com.tessaron.agent.headless"},
                                    {"bootstrap", "system", daemon().string()}}));

    // The earlier daemon is loaded, so the bootstrap would be refused without the bootout;
    // a failing bootout itself is ignored.
    HeadlessServiceInstaller::install(path.string(), environment_);
    // The bootout's status 3 is ignored, so the failing bootstrap with 5 is what gets reported.
    writeFile(state_ / "launchctl" / "faults.json",
              R"([{"command": "bootout", "exitCode": 3}, {"command": "bootstrap", "exitCode": 5}])");
    EXPECT_EQ(cliError([&] { HeadlessServiceInstaller::install(path.string(), environment_); }),
              "launchd rejected the Tessaron headless service.");

    // launchctl that cannot start: the bootout is ignored, the bootstrap's failure thrown.
    environment_.launchctl = (state_ / "no-launchctl").string();
    // When launchctl cannot even start, the bootout's failure is ignored again. The bootstrap's
    // LaunchError is thrown as is, not turned into a CLIError.
    EXPECT_THROW(HeadlessServiceInstaller::install(path.string(), environment_), LaunchError);
}

}  // namespace
}  // namespace tessaron::cli
