/*
 * Keeps the device token in a single private file and turns the private-file layer's failures into
 * four user-facing DeviceCredentialError kinds. Every token that is written or read passes through
 * usableToken(). That function trims Unicode white space from valid UTF-8 and refuses anything
 * that is not 1 to maximumBytes of header-safe bytes. Writing checks the folder first, then the
 * token, then hands an atomic replace to private_file::write. Reading is owner-checked and
 * size-limited by private_file::read before the same validation runs, and save, load and forget
 * resolve headlessURL() afresh on each call.
 */
#include "host/device_credential_store.h"

#include "host/agent_configuration.h"
#include "host/header_value.h"
#include "host/private_file.h"
#include "host/process_runner.h"
#include "host/user.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace tessaron {
namespace fs = std::filesystem;

std::string DeviceCredentialError::description(Kind kind) {
    switch (kind) {
    case Kind::missing:
        return "Your saved Tessaron connection is missing. Reconnect this Mac to your account; keep your existing Linux "
               "server. No Keychain permission is needed.";
    case Kind::unavailable:
        return "Tessaron could not read or save its private connection file. Your Linux server and files have not been "
               "removed. No Keychain permission is needed.";
    case Kind::invalidFile:
        return "The Tessaron headless credential file is empty or invalid.";
    case Kind::unsafeFile:
        return "The saved Tessaron connection has unsafe file permissions or ownership. Contact support; your Linux "
               "server and files have not been removed.";
    }
    // Reached only when kind holds a value outside the four enumerators.
    return "";
}

// The message given to Error always comes from the kind, so what() and kind() agree.
DeviceCredentialError::DeviceCredentialError(Kind kind) : Error(description(kind)), kind_(kind) {}

namespace DeviceCredentialStore {
namespace {

using Kind = DeviceCredentialError::Kind;
using private_file::Failure;

// Exactly the code points of Unicode's White_Space property; zero-width characters such as U+200B
// are not among them and so are never trimmed.
bool isWhitespace(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point of well-formed UTF-8 starting at s[i]; sets its length.
std::uint32_t decodeAt(const std::string& s, std::size_t i, std::size_t& length) {
    // No bounds or validity checks: the caller must pass well-formed UTF-8 and a lead-byte index.
    // Example: "é" is C3 A9, giving length 2 and code (0x03 << 6) | 0x29 = 0xE9.
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t code;
    if (c < 0x80) { length = 1; return c; }
    if ((c & 0xE0) == 0xC0) { length = 2; code = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { length = 3; code = c & 0x0F; }
    else { length = 4; code = c & 0x07; }
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return code;
}

// Trims white space and newlines from both ends of valid UTF-8 text.
std::string trimmedUTF8(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t length = 0;
        // Stops at the first character that is not white space; begin always moves by whole
        // characters.
        if (!isWhitespace(decodeAt(text, begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!isWhitespace(decodeAt(text, start, length))) break;
        end = start;
    }
    // All-white-space input leaves begin == end and gives an empty string, which usableToken()
    // rejects.
    return text.substr(begin, end - begin);
}

}  // namespace

// Invalid UTF-8 is left untrimmed, because decodeAt() needs well-formed sequences to find
// character boundaries.
std::string trimmedToken(const std::string& token) { return isValidUTF8(token) ? trimmedUTF8(token) : token; }

std::string usableToken(const std::string& token) {
    std::string trimmed = trimmedToken(token);
    // The size limit applies after trimming, so a 65,536-byte token plus a trailing newline is
    // accepted here.
    if (trimmed.empty() || trimmed.size() > maximumBytes || !header_value::isSafe(trimmed))
        throw DeviceCredentialError(Kind::invalidFile);
    return trimmed;
}

fs::path headlessURL(const std::optional<fs::path>& home) {
    // A relative value is made absolute against the current working directory; an empty value
    // falls through to the default.
    if (const char* value = std::getenv("TESSARON_CREDENTIAL_PATH"); value && *value) return fs::absolute(fs::path(value));
    return AgentConfigurationStore::defaultURL(home).parent_path() / "headless-token";
}

// The written path is discarded and machineID plays no part.
void save(const std::string& token, const std::string& /*machineID*/) { (void)exportForHeadlessService(token); }

void requireUsableFolder(const fs::path& target) {
    const fs::path directory = target.parent_path();
    // Creation and inspection failures propagate with the file system's own text.
    private_file::createDirectories(directory);
    try {
        private_file::requirePrivateDirectory(directory, user::effectiveUserId());
    } catch (const private_file::PrivateFileError& error) {
        // Only an unsafe folder is remapped; creation and other inspection errors are rethrown
        // unchanged.
        if (error.failure() == Failure::unsafeDirectory) throw DeviceCredentialError(Kind::unsafeFile);
        throw;
    }
}

fs::path exportForHeadlessService(const std::string& token, const std::optional<fs::path>& to) {
    const fs::path target = to ? *to : headlessURL();
    // The owner is passed on so the writer checks the folder's owner again as it writes.
    const uid_t owner = user::effectiveUserId();

    // Folder problems are reported before token problems.
    requireUsableFolder(target);

    // A bad token throws invalidFile only after the folder has passed, and in that case nothing is
    // written.
    const std::string bytes = usableToken(token);

    private_file::WriteOptions options;
    options.temporaryPrefix = temporaryPrefix;
    // requireUsableFolder() has already created and checked the folder, so the writer must not
    // create it.
    options.createParent = false;
    options.requireDirectoryOwner = owner;
    try {
        private_file::write(target, bytes, options);
    } catch (const private_file::PrivateFileError& error) {
        switch (error.failure()) {
        case Failure::unsafeDirectory:
            throw DeviceCredentialError(Kind::unsafeFile);
        case Failure::createFailed:
        case Failure::renameFailed:
            throw DeviceCredentialError(Kind::unavailable);
        default:
            throw;  // write and flush errors keep their own text
        }
    }
    return target;
}

// The path is resolved on each call, so a change to TESSARON_CREDENTIAL_PATH takes effect at once.
std::string load(const std::string& /*machineID*/) { return tokenFromFile(headlessURL()); }

std::string tokenFromFile(const fs::path& path) {
    private_file::ReadOptions options;
    options.owner = user::effectiveUserId();
    options.maxBytes = maximumBytes;
    // An empty or oversized file comes back as badSize, which maps to invalidFile below.
    options.allowEmpty = false;
    std::string bytes;
    try {
        bytes = private_file::read(path, options);
    } catch (const private_file::PrivateFileError& error) {
        switch (error.failure()) {
        case Failure::missing:
            throw DeviceCredentialError(Kind::missing);
        case Failure::openFailed:
            throw DeviceCredentialError(Kind::unavailable);
        case Failure::unsafeFile:
            throw DeviceCredentialError(Kind::unsafeFile);
        case Failure::badSize:
            throw DeviceCredentialError(Kind::invalidFile);
        default:
            throw;  // read(2) errors keep their own text
        }
    }
    // A hand-written file with a trailing newline still loads, because the bytes are trimmed and
    // validated here.
    return usableToken(bytes);
}

void forget() {
    const fs::path target = headlessURL();
    // unlink removes the directory entry itself and does not follow a final symbolic link.
    if (::unlink(target.c_str()) != 0) {
        int code = errno;
        // errno is copied before any string is built, since building it could change errno. A
        // missing file or a non-directory path component counts as already forgotten.
        if (code == ENOENT || code == ENOTDIR) return;
        throw SystemError::fromErrno("Could not remove " + target.string(), code);
    }
}

}  // namespace DeviceCredentialStore

}  // namespace tessaron
