/*
 * Installs a system launchd daemon that runs the agent's serve command as the paired user without
 * a login, in two steps. enable() runs as that user: it exports the credential, writes the
 * property list to a staged file beside the configuration, and runs sudo on the executable with
 * install-headless and the staged path. It then unloads the login agent and moves its plist aside.
 * install() is the root side: it reads a staged path, rebuilds the list itself for SUDO_USER
 * through propertyList(), refuses any difference, writes its own bytes into the daemons folder and
 * bootstraps them. HeadlessInstallerEnvironment lets callers substitute the user, home,
 * executable, output, tools and runner.
 */
#include "cli/headless_installer.h"

#include "host/agent_configuration.h"
#include "host/device_credential_store.h"
#include "host/launchd_services.h"
#include "host/paths.h"
#include "host/private_file.h"
#include "host/user.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaron::cli {

namespace fs = std::filesystem;

namespace {

// A staged list is a few hundred bytes; anything this large is not one.
constexpr std::size_t stagedLimit = 1 << 20;

// One message for every rejection of the staged file: a link, a file that is not regular, one too
// large, or a list that differs.
const char* const invalidStaged = "The staged headless service is invalid.";

std::string daemonPath(const HeadlessInstallerEnvironment& environment) {
    return (environment.launchDaemons / (std::string(HeadlessServiceInstaller::label) + ".plist")).string();
}

// Order: the environment's name, then the password entry for the real user id, then USER; with
// none of them the name is empty.
std::string userNameOf(const HeadlessInstallerEnvironment& environment) {
    if (environment.userName) return *environment.userName;
    if (passwd* entry = ::getpwuid(user::realUserId())) return entry->pw_name;
    const char* name = std::getenv("USER");
    return name ? name : "";
}

// Throws applicationSupportUnavailable when neither the environment nor paths::home() gives a
// home.
fs::path homeOf(const HeadlessInstallerEnvironment& environment) {
    if (environment.home) return *environment.home;
    auto home = paths::home();
    if (!home) throw AgentConfigurationError(AgentConfigurationError::Kind::applicationSupportUnavailable);
    return *home;
}

// Reads the staged list: a regular file (never a FIFO or device that could block the
// installer, nor a link to a file elsewhere), of bounded size.
std::string readStaged(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; O_NOFOLLOW makes a final
    // symbolic link fail with ELOOP, which is reported as an invalid staged file rather than a
    // system error.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) throw CLIError::pairing(invalidStaged);
    if (fd < 0) throw SystemError::fromErrno("Could not read " + path, errno);
    // Closes the descriptor on every return and throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SystemError::fromErrno("Could not read " + path, errno);
    // fstat on the open descriptor checks the very file that is read, and rejects an oversized one
    // before any read.
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > stagedLimit) throw CLIError::pairing(invalidStaged);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemError::fromErrno("Could not read " + path, errno);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file can grow after fstat, so the bound is checked again: at most 1 MiB plus one 64
        // KiB buffer is held before the throw.
        if (bytes.size() > stagedLimit) throw CLIError::pairing(invalidStaged);
    }
    return bytes;
}

// The home folder of the user who ran sudo, as the user database has it; a user that
// it does not list (a test's) keeps the home folder it was started with.
fs::path invokingUserHome(const std::string& userName, const HeadlessInstallerEnvironment& environment) {
    // A password entry with an empty home folder counts as none, falling back to homeOf().
    if (environment.home) return *environment.home;
    if (const passwd* entry = ::getpwnam(userName.c_str()); entry && entry->pw_dir && *entry->pw_dir)
        return entry->pw_dir;
    return homeOf(environment);
}

fs::path executableOf(const HeadlessInstallerEnvironment& environment) {
    std::optional<fs::path> executable = environment.executable;
    if (!executable) executable = bundle::executablePath();
    if (!executable) throw CLIError::pairing("Tessaron could not locate its installed executable.");
    return *executable;
}

}  // namespace

namespace HeadlessServiceInstaller {

// An empty TESSARON_SUDO_PATH counts as unset, as does an empty TESSARON_LAUNCH_DAEMONS_DIR below.
std::string sudoProgram() {
    const char* value = std::getenv("TESSARON_SUDO_PATH");
    return value && *value ? value : "/usr/bin/sudo";
}

std::filesystem::path launchDaemonsDirectory() {
    const char* value = std::getenv("TESSARON_LAUNCH_DAEMONS_DIR");
    return value && *value ? fs::path(value) : fs::path("/Library/LaunchDaemons");
}

// With no runner given, a local ProcessCommandRunner serves this one call; the command's exit
// status is returned unchanged.
std::int32_t run(const std::string& executable, const std::vector<std::string>& arguments, CommandRunning* runner) {
    ProcessCommandRunner own;
    return (runner ? runner : &own)->runInteractive(executable, arguments);
}

// Both sides build the list here, and install() accepts a staged list only if it equals this one,
// so any change to a key or value here changes what install() accepts. KeepAlive restarts the
// service while the network is up and after an unsuccessful exit.
plist::Dictionary propertyList(const fs::path& executable, const std::string& userName, const fs::path& home,
                               const fs::path& configuration, const fs::path& credential) {
    const fs::path logs = LaunchAgentPaths::logDirectory(home);
    return plist::Dictionary{
        {"Label", label},
        {"ProgramArguments", plist::Array{executable.string(), "serve"}},
        {"UserName", userName},
        {"WorkingDirectory", home.string()},
        {"EnvironmentVariables", plist::Dictionary{{"HOME", home.string()},
                                                   {"TESSARON_CONFIG_PATH", configuration.string()},
                                                   {"TESSARON_CREDENTIAL_PATH", credential.string()}}},
        {"RunAtLoad", true},
        {"KeepAlive", plist::Dictionary{{"NetworkState", true}, {"SuccessfulExit", false}}},
        {"ProcessType", "Background"},
        {"ThrottleInterval", 5},
        {"StandardOutPath", (logs / "agent.log").string()},
        {"StandardErrorPath", (logs / "agent-error.log").string()},
    };
}

void enable(const HeadlessInstallerEnvironment& environment) {
    if (user::effectiveUserId() == 0)
        throw CLIError::pairing("Run `tessaron enable-headless` as the paired Mac user, not as root.");

    // The exported credential path goes into the list, and install() expects
    // DeviceCredentialStore::headlessURL(home) there, so the two must name the same file or the
    // staged list is refused.
    const AgentConfiguration configuration = AgentConfigurationStore::load();
    const std::string token = DeviceCredentialStore::load(configuration.machineID);
    const fs::path credential = DeviceCredentialStore::exportForHeadlessService(token);
    const fs::path configurationFile = AgentConfigurationStore::defaultURL();

    const fs::path home = homeOf(environment);
    // Created here, as the user, because the list sends the daemon's standard output and error
    // into this folder.
    private_file::createDirectories(LaunchAgentPaths::logDirectory(home));

    const fs::path executable = executableOf(environment);

    const std::string bytes = plist::serializeXML(
        plist::Value(propertyList(executable, userNameOf(environment), home, configurationFile, credential)));
    const fs::path staged = configurationFile.parent_path() / "headless-service.plist";
    private_file::WriteOptions options;
    options.temporaryPrefix = ".headless-service-";
    private_file::write(staged, bytes, options);

    // A non-zero status from sudo ends enable() before the login agent is touched.
    const std::int32_t status =
        run(environment.sudo, {executable.string(), "install-headless", "--plist", staged.string()}, environment.runner);
    if (status != 0)
        throw CLIError::pairing("The headless service installer exited with status " + std::to_string(status) + ".");

    // Both a throw and a non-zero status from this bootout are ignored.
    try {
        run(environment.launchctl,
            {"bootout", "gui/" + std::to_string(user::realUserId()) + "/" + LoginService::label}, environment.runner);
    } catch (const std::exception&) {
        // Nothing may have been loaded; the agent's plist is moved aside below either way.
    }

    const fs::path agent = LoginService::plistPath(home);
    const fs::path disabled = agent.string() + ".disabled-by-headless";
    std::error_code error;
    // The error_code overloads make a failed check read as absent; an agent plist is left in place
    // when a disabled copy already exists.
    if (fs::exists(agent, error) && !fs::exists(disabled, error)) fs::rename(agent, disabled);

    std::ostream& out = environment.output ? *environment.output : std::cout;
    out << "Headless mode is enabled. Tessaron can start after reboot without a user login.\n"
        << "The Mac must still have power, an Internet connection, and an open lid or desktop power configuration.\n";
    out.flush();
}

void install(const std::string& plistPath, const HeadlessInstallerEnvironment& environment) {
    // Needs an effective user id of 0 and a non-empty SUDO_USER, whose name and home the expected
    // list is built for.
    if (user::effectiveUserId() != 0) throw CLIError::pairing("Installing the system service requires sudo.");
    const char* sudoUser = std::getenv("SUDO_USER");
    if (!sudoUser || !*sudoUser)
        throw CLIError::pairing("The service installer must be launched through sudo by the paired user.");

    // Root installs only the list it builds itself for the user who ran sudo: the staged
    // one must be that list in every key and value (no group, other program, root
    // folder…), and the bytes installed are root's own.
    const plist::Value staged = plist::parse(readStaged(plistPath));
    const fs::path home = invokingUserHome(sudoUser, environment);
    const plist::Value expected(propertyList(executableOf(environment), sudoUser, home,
                                             AgentConfigurationStore::defaultURL(home),
                                             DeviceCredentialStore::headlessURL(home)));
    // The whole parsed value must match; the bytes written are then serialized from the expected
    // list, never taken from the staged file.
    if (staged != expected) throw CLIError::pairing(invalidStaged);
    const std::string bytes = plist::serializeXML(expected);

    const std::string target = daemonPath(environment);
    private_file::WriteOptions options;
    options.temporaryPrefix = ".tessaron-headless-";
    // The daemons folder must already exist; the write fails otherwise rather than creating it.
    options.createParent = false;
    private_file::write(target, bytes, options);
    // After the write, the file is set to mode 0644 and to user and group id 0; failure of either
    // throws.
    if (::chmod(target.c_str(), 0644) != 0) throw SystemError::fromErrno("Could not set the permissions of " + target, errno);
    if (::chown(target.c_str(), 0, 0) != 0) throw SystemError::fromErrno("Could not set the owner of " + target, errno);

    try {
        // Unloads any earlier copy of the daemon; its status and any throw are ignored so a first
        // install goes on.
        run(environment.launchctl, {"bootout", std::string("system/") + label}, environment.runner);
    } catch (const std::exception&) {
        // There is usually nothing to unload.
    }
    // Only the bootstrap's status decides success: non-zero is reported as launchd rejecting the
    // service.
    if (run(environment.launchctl, {"bootstrap", "system", target}, environment.runner) != 0)
        throw CLIError::pairing("launchd rejected the Tessaron headless service.");
}

}  // namespace HeadlessServiceInstaller

}  // namespace tessaron::cli
