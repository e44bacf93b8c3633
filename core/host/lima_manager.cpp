/*
 * Implements LimaManager's life-cycle, query and download-cache operations, along with the text
 * helpers that read limactl's output. Each operation builds a limactl argument vector and hands it
 * to checkedRun, which captures output, or to checkedInteractiveRun, which uses the user's
 * terminal. Both turn a launch failure, a non-zero exit or cut-off output into a LimaManagerError.
 * Queries then trim and parse what limactl printed with lima_text and the JSON helpers. The
 * manager's only state is the instance name, the executable path and the shared runner, all fixed
 * at construction.
 */
#include "host/lima_manager.h"

#include "host/json.h"
#include "host/paths.h"
#include "host/terminal_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace tessaron {
namespace fs = std::filesystem;

namespace {

// Turns memory byte counts into whole GiB, and is the least memory a listing may report.
constexpr std::uint64_t gibibyte = 1ULL << 30;
constexpr const char* installHint = "Install Lima and ensure limactl is available.";

// A launch failure's own sentence followed by the install hint. The platform's text is
// usually a full sentence already; it then keeps its one full stop.
std::string launchFailureText(const std::string& platformText) {
    const std::string text = lima_text::trimmed(platformText);
    // "No such file or directory" becomes "No such file or directory. Install Lima and …"; a text
    // already ending in "." only gets a space before the hint.
    if (!text.empty() && text.back() == '.') return text + " " + installHint;
    return text + ". " + installHint;
}

// The most of limactl's standard error that a failure's sentence quotes.
constexpr std::size_t reasonBytes = 300;

std::string exitStatusText(std::int32_t status) {
    // Used when limactl left no standard error worth quoting; status 1 reads "limactl exited with
    // status 1.".
    return "limactl exited with status " + std::to_string(status) + ".";
}

// The length of the white-space or line-break character at the start of `text`, or 0.
std::size_t leadingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = static_cast<unsigned char>(text[0]);
    // ASCII space and the control characters from tab through carriage return take one byte each;
    // the rest are matched as whole UTF-8 sequences.
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return 1;
    static constexpr std::string_view unicodeSpaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    // Returns the byte length of the first matching sequence, so callers strip the character as
    // one unit.
    for (std::string_view space : unicodeSpaces)
        if (text.substr(0, space.size()) == space) return space.size();
    return 0;
}

// The length of the white-space or line-break character that ends `text`, or 0.
std::size_t trailingSpaceLength(std::string_view text) {
    // The white-space characters here are at most 3 bytes long, so only the last 1 to 3 bytes are
    // tried. For text ending in a no-break space (bytes C2 A0), the 1-byte tail A0 is skipped as a
    // continuation byte and the 2-byte tail matches, giving 2. For text ending in "é", the 2-byte
    // tail is not a space, giving 0.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        // Only a whole character counts: continuation bytes never start one.
        if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
        // The first whole character found decides: it counts only if it is a space in its full
        // length.
        return leadingSpaceLength(tail) == length ? length : 0;
    }
    return 0;
}

bool isLineBreakAt(std::string_view text, std::size_t index, std::size_t& length) {
    // index must lie inside text. `length` is set only when true is returned: to 1 for the ASCII
    // breaks, or to the UTF-8 length for the others.
    const char c = text[index];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        length = 1;
        return true;
    }
    static constexpr std::string_view unicodeBreaks[] = {"\u0085", "\u2028", "\u2029"};
    for (std::string_view lineBreak : unicodeBreaks) {
        if (text.substr(index, lineBreak.size()) == lineBreak) {
            length = lineBreak.size();
            return true;
        }
    }
    return false;
}

// A decimal integer with an optional sign, as the standard integer parser reads it.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // from_chars accepts a leading "-" but not "+", so a "+" is stripped here and must be followed
    // by a digit. "+42" gives 42, while "+" and "+-5" give nothing.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, out-of-range values and trailing characters all fail; "12a" stops early and
    // gives nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    // The regular-file test comes first, so a directory with its execute bit set is not taken for
    // an executable.
    if (!fs::is_regular_file(path, error)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text helpers

namespace lima_text {

std::string trimmed(std::string_view text) {
    while (std::size_t length = leadingSpaceLength(text)) text.remove_prefix(length);
    while (std::size_t length = trailingSpaceLength(text)) text.remove_suffix(length);
    return std::string(text);
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        if (isLineBreakAt(text, i, length)) {
            // Empty pieces are dropped: "a\r\nb" gives "a" and "b", with no empty line between.
            if (i > start) result.emplace_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    // Text after the last break still becomes the final line.
    if (start < text.size()) result.emplace_back(text.substr(start));
    return result;
}

bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes must sit at 8, 13, 18 and 23; each other of the 36 characters must be a
        // hexadecimal digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace lima_text

// ---------------------------------------------------------------------------------------
// Errors

LimaManagerError LimaManagerError::commandFailed(const std::string& text) {
    return LimaManagerError(Kind::commandFailed, text);
}

LimaManagerError LimaManagerError::invalidDiskSize() {
    return LimaManagerError(Kind::invalidDiskSize, "The Linux VM disk must be at least 10 GiB.");
}

LimaManagerError LimaManagerError::guestAddressUnavailable() {
    return LimaManagerError(Kind::guestAddressUnavailable, "The Linux VM did not report a reachable IPv4 address.");
}

LimaManagerError LimaManagerError::sshPortUnavailable() {
    return LimaManagerError(Kind::sshPortUnavailable, "The Linux VM did not report its private SSH port.");
}

LimaManagerError LimaManagerError::restartRequired() {
    return LimaManagerError(Kind::restartRequired,
                            "Changing CPU or RAM requires a VM restart and briefly interrupts hosted services. "
                            "Confirm restart, or use --restart, to continue.");
}

bool LimaManagerError::operator==(const LimaManagerError& other) const {
    // Compares the text as well as the kind, so two commandFailed errors with different messages
    // are not equal.
    return kind_ == other.kind_ && std::string_view(what()) == other.what();
}

// ---------------------------------------------------------------------------------------
// Construction and running limactl

LimaManager::LimaManager(std::string instanceName, std::string executable, std::shared_ptr<CommandRunning> runner)
    : instanceName_(std::move(instanceName)), executable_(std::move(executable)), runner_(std::move(runner)) {
    // A null runner, even one passed explicitly, is replaced, so runner_ is never null afterwards.
    if (!runner_) runner_ = std::make_shared<ProcessCommandRunner>();
}

std::string LimaManager::defaultExecutable() {
    std::vector<fs::path> candidates;
    if (auto resources = bundle::resourcesDirectory()) candidates.push_back(*resources / "lima" / "bin" / "limactl");
    candidates.emplace_back("/Applications/Tessaron.app/Contents/Resources/lima/bin/limactl");
    candidates.emplace_back("/opt/homebrew/bin/limactl");
    candidates.emplace_back("/usr/local/bin/limactl");
    for (const auto& candidate : candidates)
        if (isExecutableFile(candidate)) return candidate.string();
    // This fallback is returned even when it is not executable.
    return "/opt/homebrew/bin/limactl";
}

std::shared_ptr<CommandRunning> LimaManager::boundedRunner(std::stop_token stop, ChildGroup group,
                                                           std::chrono::milliseconds grace) {
    // The runner's own bounds are the widest; each command keeps to its own.
    return std::make_shared<BoundedCommandRunner>(lima_bounds::lifecycle.run.timeout, lima_bounds::listing.run.outputLimit,
                                                  std::move(stop), group, grace);
}

CommandResult LimaManager::checkedRun(const std::vector<std::string>& arguments, const LimaCommandBounds& bounds) {
    CommandResult result;
    try {
        // bounds.run goes with every call, so each command keeps its own time and output limit.
        result = runner_->runWithin(bounds.run, executable_, arguments);
    } catch (const LaunchError& error) {
        throw LimaManagerError::commandFailed(launchFailureText(error.what()));
    }
    if (result.exitCode != 0) {
        // A non-zero exit takes precedence over any output. The message is limactl's trimmed
        // standard error passed through escapedTail with reasonBytes, or the exit-status text when
        // that comes out empty.
        std::string message = escapedTail(lima_text::trimmed(result.standardError), reasonBytes);
        if (message.empty()) message = exitStatusText(result.exitCode);
        throw LimaManagerError::commandFailed(message);
    }
    // Only a part of what it printed was kept: whatever that part says, it is not the answer.
    if (result.standardOutputTruncated && bounds.tooMuchOutput)
        throw LimaManagerError::commandFailed(bounds.tooMuchOutput);
    return result;
}

namespace {

void checkedStatus(const std::function<CommandResult()>& run) {
    CommandResult result;
    try {
        result = run();
    } catch (const LaunchError& error) {
        throw LimaManagerError::commandFailed(launchFailureText(error.what()));
    }
    if (result.exitCode == 0) return;
    // A run on the user's terminal showed limactl's reason there; a captured one keeps it here.
    const std::string reason = escapedTail(lima_text::trimmed(result.standardError), reasonBytes);
    // Unlike checkedRun, the message always starts with the exit status, as in "limactl exited
    // with status 1. It said: …".
    throw LimaManagerError::commandFailed(exitStatusText(result.exitCode) + (reason.empty() ? "" : " It said: " + reason));
}

}  // namespace

void LimaManager::checkedInteractiveRun(const std::vector<std::string>& arguments, const LimaCommandBounds& bounds) {
    checkedStatus([&] { return runner_->runInteractiveWithin(bounds.run, executable_, arguments); });
}

void LimaManager::checkedInteractiveRun(const std::vector<std::string>& arguments) {
    checkedStatus([&] {
        CommandResult result;
        // Only the exit code is filled in, so the quoted reason is empty and a failure reads just
        // "limactl exited with status N.".
        result.exitCode = runner_->runInteractive(executable_, arguments);
        return result;
    });
}

// ---------------------------------------------------------------------------------------
// Life cycle

void LimaManager::createAndStart(const ResourceAllocation& allocation, std::int64_t diskGiB,
                                 const std::optional<std::string>& templateLocator) {
    // The disk check comes before anything runs.
    if (diskGiB < 10) throw LimaManagerError::invalidDiskSize();
    // Memory is rounded down to whole GiB, with a floor of 2: 6.5 GiB of bytes becomes
    // "--memory=6", and 1 GiB becomes "--memory=2".
    const std::uint64_t memoryGiB = std::max<std::uint64_t>(2, allocation.memoryBytes / gibibyte);
    std::vector<std::string> arguments = {
        "start",
        "--yes",
        "--name=" + instanceName_,
        "--arch=aarch64",
        "--vm-type=vz",
        "--network=vzNAT",
        "--rosetta=false",
        "--containerd=none",
        "--mount-none",
        "--cpus=" + std::to_string(allocation.virtualCPUCount),
        "--memory=" + std::to_string(memoryGiB),
        "--disk=" + std::to_string(diskGiB),
    };
    // The template goes last, as the positional argument; an empty string counts as none.
    if (templateLocator && !templateLocator->empty()) arguments.push_back(*templateLocator);
    checkedInteractiveRun(arguments, lima_bounds::lifecycle);
}

void LimaManager::start() { checkedInteractiveRun({"start", "--yes", instanceName_}, lima_bounds::lifecycle); }

void LimaManager::stop() { checkedRun({"stop", instanceName_}, lima_bounds::lifecycle); }

void LimaManager::deleteInstance() { checkedRun({"delete", "-f", instanceName_}, lima_bounds::lifecycle); }

void LimaManager::shell(const std::vector<std::string>& arguments) {
    // The user's arguments follow "--", after the instance name.
    std::vector<std::string> full = {"shell", instanceName_, "--"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    checkedInteractiveRun(full);
}

// ---------------------------------------------------------------------------------------
// Queries

std::string LimaManager::status() {
    const CommandResult result = checkedRun({"list", instanceName_, "--format", "{{.Status}}"}, lima_bounds::read);
    // Returns the text exactly as the template prints it, trimmed; prepareSSH compares it with
    // "Running".
    return lima_text::trimmed(result.standardOutput);
}

std::optional<std::string> LimaManager::statusIfPresent() {
    const CommandResult result = checkedRun({"list", "--json"}, lima_bounds::listing);
    // Every line must decode, ours or not: a listing that cannot be read is not an answer.
    std::vector<std::pair<std::string, std::string>> instances;
    // Every line is decoded before the search, so one bad line throws even when this instance's
    // line is fine.
    for (const std::string& line : lima_text::lines(result.standardOutput)) {
        const json::Json object = json::parseObject(line);
        std::string name = json::string(object, "name");
        instances.emplace_back(std::move(name), json::string(object, "status"));
    }
    // If a name is listed twice, the first entry wins.
    for (const auto& [name, status] : instances)
        if (name == instanceName_) return status;
    return std::nullopt;
}

bool LimaManager::isBuilt() noexcept {
    try {
        CommandResult result;
        try {
            result = checkedRun({"list", "--json"}, lima_bounds::listing);
        } catch (...) {
            // A listing that cannot be run or checked counts as built.
            return true;
        }
        for (const std::string& line : lima_text::lines(result.standardOutput)) {
            std::string name, dir;
            try {
                const json::Json object = json::parseObject(line);
                name = json::string(object, "name");
                dir = json::string(object, "dir");
            } catch (const std::exception&) {
                // Lines that do not decode are skipped here, unlike in statusIfPresent, which
                // throws on them.
                continue;
            }
            if (name != instanceName_) continue;
            std::error_code error;
            // A missing folder, or one whose type cannot be read, also answers true.
            if (!fs::is_directory(dir, error)) return true;
            for (const char* file : {"disk", "basedisk", "diffdisk"}) {
                // symlink_status is used, so a disk link whose target is gone still counts as
                // present.
                if (fs::exists(fs::symlink_status(dir + "/" + file, error))) return true;
            }
            return false;
        }
        // An instance that is not listed at all also answers true.
        return true;
    } catch (...) {
        return true;
    }
}

ResourceAllocation LimaManager::listedAllocation(VMResourceState* state) {
    const CommandResult result = checkedRun({"list", instanceName_, "--json"}, lima_bounds::read);
    const json::Json object = json::parseObject(result.standardOutput);
    std::string status;
    // The status key is read only when state is wanted, so allocation() does not need it.
    if (state) status = json::string(object, "status");
    const std::int64_t cpus = json::int64(object, "cpus");
    const std::uint64_t memory = json::uint64(object, "memory");
    if (cpus < 1 || memory < gibibyte)
        throw LimaManagerError::commandFailed("The VM returned an invalid resource allocation.");
    const ResourceAllocation allocation{cpus, memory};
    // state is written only after every check has passed; when one throws, it is left untouched.
    if (state) *state = VMResourceState{status, allocation};
    return allocation;
}

ResourceAllocation LimaManager::allocation() { return listedAllocation(nullptr); }

VMResourceState LimaManager::resources() {
    VMResourceState state;
    listedAllocation(&state);
    return state;
}

int LimaManager::sshLocalPort() {
    const CommandResult result = checkedRun({"list", instanceName_, "--format", "{{.SSHLocalPort}}"}, lima_bounds::read);
    // "60022\n" gives 60022; empty output, "0" or "70000" throws sshPortUnavailable.
    const auto port = parseInteger(lima_text::trimmed(result.standardOutput));
    if (!port || *port < 1 || *port > 65535) throw LimaManagerError::sshPortUnavailable();
    return static_cast<int>(*port);
}

std::string LimaManager::guestIPv4Address() {
    const CommandResult result =
        checkedRun({"shell", instanceName_, "--", "sh", "-lc",
                    "ip -4 -o addr show scope global | awk 'NR==1 {split($4,a,\"/\"); print a[1]}'"},
                   lima_bounds::read);
    std::string address = lima_text::trimmed(result.standardOutput);
    // Only empty output is refused; the address is not otherwise checked.
    if (address.empty()) throw LimaManagerError::guestAddressUnavailable();
    return address;
}

std::string LimaManager::bootID() {
    const CommandResult result =
        checkedRun({"shell", instanceName_, "--", "cat", "/proc/sys/kernel/random/boot_id"}, lima_bounds::read);
    // Lower-casing happens before the check, so the returned identity is always lower-case.
    std::string identity = lima_text::lowercased(lima_text::trimmed(result.standardOutput));
    if (!lima_text::isUUID(identity))
        throw LimaManagerError::commandFailed("Could not verify the Linux server boot identity.");
    return identity;
}

// ---------------------------------------------------------------------------------------
// Download cache

bool LimaManager::processExists(std::int32_t pid) {
    // Signal 0 sends nothing and only checks that the process exists. EPERM means it exists but
    // cannot be signalled. errno is read only when kill fails, because || short-circuits.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint64_t LimaManager::sweepInterruptedDownloads(const fs::path& cache,
                                                     const std::function<bool(std::int32_t)>& isRunning) {
    std::uint64_t total = 0;
    try {
        std::error_code error;
        std::vector<fs::path> entries;
        // Entries are collected before anything is removed, and the loop stops at the first error;
        // a failed listing of `cache` returns 0.
        for (fs::directory_iterator it(cache, error), end; !error && it != end; it.increment(error))
            entries.push_back(it->path());
        if (error) return 0;

        for (const fs::path& entry : entries) {
            std::vector<fs::path> files;
            std::error_code listError;
            for (fs::directory_iterator it(entry, listError), end; !listError && it != end; it.increment(listError))
                files.push_back(it->path());
            // A subfolder that cannot be listed, such as a plain file, is skipped.
            if (listError) continue;

            for (const fs::path& file : files) {
                const std::string name = file.filename().string();
                if (name.rfind("data.tmp.", 0) != 0) continue;
                std::vector<std::string> pieces;
                std::size_t start = 0;
                // Splits on dots and drops empty pieces. "data.tmp.4321" gives "data", "tmp" and
                // "4321"; "data.tmp.4321.part" gives the same third piece, which is read as the
                // pid.
                while (start <= name.size()) {
                    const std::size_t dot = std::min(name.find('.', start), name.size());
                    if (dot > start) pieces.push_back(name.substr(start, dot - start));
                    start = dot + 1;
                }
                if (pieces.size() < 3) continue;
                const auto pid = parseInteger(pieces[2]);
                // A pid that does not fit in 32 bits is left alone.
                if (!pid || *pid < std::numeric_limits<std::int32_t>::min() ||
                    *pid > std::numeric_limits<std::int32_t>::max())
                    continue;
                // An empty isRunning falls back to processExists.
                const auto running = isRunning ? isRunning(static_cast<std::int32_t>(*pid))
                                               : processExists(static_cast<std::int32_t>(*pid));
                if (running) continue;

                std::error_code sizeError;
                std::uintmax_t size = 0;
                // Only a regular file counts, not a symlink's target; a size that cannot be read
                // counts as 0.
                if (fs::is_regular_file(fs::symlink_status(file, sizeError))) {
                    size = fs::file_size(file, sizeError);
                    if (sizeError) size = 0;
                }
                std::error_code removeError;
                // A file's size is added only when remove reports that it removed the file without
                // error.
                if (!fs::remove(file, removeError) || removeError) continue;
                total += size;
            }
        }
    } catch (...) {
        // Clean-up is best effort: whatever was freed so far counts.
    }
    return total;
}

}  // namespace tessaron
