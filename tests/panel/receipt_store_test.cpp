/*
 * Tests a disk store that keeps one JSON record per file and reads it back. The store creates
 * private folders (0700) and files (0600), and refuses files or folders whose mode, size, type or
 * owner it does not accept. It names files by a hash of the pairing and has a power-intent variant
 * that answers whether the VM should stay stopped. The helpers write files with a chosen mode and
 * list folder contents. outcomeOf turns whatever a call throws into a string, so each case
 * compares one exact refusal text, "decoding", an "error: " prefix or "(nothing)".
 */
#include "panel/receipt_store.h"

#include "host/private_file.h"
#include "host/sha256.h"
#include "host/user.h"
#include "panel/control_panel_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaron {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;
using testing::readFile;
using testing::writeFile;

// The store's refusal texts, compared as whole strings, so any change in its wording must be made
// here too.
const std::string unsafeRead = "Could not safely read the restart receipt.";
const std::string unsafeFile = "The restart receipt has unsafe ownership, permissions or size.";
// The power wish's own file is named in its refusals.
const std::string unsafeIntentRead = "Could not safely read power-intent.json.";
const std::string unsafeIntentFile = "The file power-intent.json has unsafe ownership, permissions or size.";
const std::string unsafeFolder = "The restart receipt folder has unsafe ownership or permissions.";
const std::string notSaved = "Could not save the restart receipt. The VM was not restarted.";
const std::string unsafeIntentFolder = "The folder of power-intent.json has unsafe ownership or permissions.";

// want("stopped")'s failure: the reason, and what the command goes on to do.
std::string stopUnrecorded(const std::string& reason) {
    // The full text want("stopped") throws: a fixed opening, the store's reason, then a fixed
    // closing sentence.
    return "Could not record that the VM should be stopped. " + reason +
           " It still stops the VM as asked, but the connection helper will not know to keep it stopped.";
}

AgentConfiguration pairing(const std::string& url, const std::string& machineID) {
    // Only the panel URL and machine ID vary. The parsed URL is dereferenced unchecked, so callers
    // must pass a URL that parses.
    return AgentConfiguration{machineID, *Url::parse(url), {}, "127.0.0.1", std::nullopt, std::nullopt};
}

void writePrivate(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
    // The file is written first and then chmodded, so its final mode is exactly `mode`. An ASSERT
    // failure here leaves only this helper, not the calling test.
    writeFile(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    // lstat reports a symbolic link's own mode rather than its target's. The 07777 mask drops the
    // file-type bits, so a regular file's 0100600 becomes 0600.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Names of the entries in `dir`.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on the order in which the directory lists its
    // entries.
    std::sort(names.begin(), names.end());
    return names;
}

// What the call threw: the LifecycleFailure text, "decoding" for a json::DecodingError,
// "error: <text>" for another error, or "(nothing)".
std::string outcomeOf(const std::function<void()>& call) {
    // The specific handlers come first, so a LifecycleFailure or DecodingError is reported as such
    // even if it also derives from std::exception.
    try {
        call();
    } catch (const LifecycleFailure& failure) {
        return failure.what();
    } catch (const json::DecodingError&) {
        return "decoding";
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
    return "(nothing)";
}

// The baseline record: phase "prepared" with both optional fields empty.
const RestartReceipt prepared{"cmd-1", "11111111-2222-4333-8444-555555555555", "prepared", std::nullopt, std::nullopt};

TEST(ReceiptStore, SavesPrivatelyAndReadsBack) {
    TempDir dir;
    const fs::path folder = dir / "a" / "lifecycle";
    DiskOperationReceiptStore<RestartReceipt> store(folder / "key.json");
    // Before any save the file does not exist, and load gives nullopt rather than throwing.
    EXPECT_EQ(store.load(), std::nullopt);

    store.save(prepared);
    EXPECT_EQ(store.load(), prepared);
    // Both missing levels are created, and each gets 0700, not only the innermost folder.
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(dir / "a"), 0700);
    EXPECT_EQ(modeOf(store.url()), 0600);
    // Absent optional fields are left out of the file.
    EXPECT_EQ(json::parse(readFile(store.url())),
              (json::Json{{"commandID", "cmd-1"}, {"beforeBootID", prepared.beforeBootID}, {"phase", "prepared"}}));

    RestartReceipt finished = prepared;
    finished.phase = "finished";
    finished.outcome = "succeeded";
    finished.afterBootID = "99999999-2222-4333-8444-555555555555";
    // A second save replaces the first in place; afterBootID and outcome now appear in the file.
    store.save(finished);
    EXPECT_EQ(store.load(), finished);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"key.json"});  // no temporary file left
}

// An explicit null and a missing key both decode to nullopt. A missing required field or one of
// the wrong type raises DecodingError.
TEST(ReceiptStore, DecodesMissingAndNullOptionalFields) {
    TempDir dir;
    DiskOperationReceiptStore<RestartReceipt> store(dir / "r.json");
    writePrivate(store.url(), R"({"commandID":"c","beforeBootID":"b","phase":"attempted","outcome":null})");
    EXPECT_EQ(store.load(), (RestartReceipt{"c", "b", "attempted", std::nullopt, std::nullopt}));
    writePrivate(store.url(), R"({"commandID":"c","phase":"attempted"})");
    EXPECT_EQ(outcomeOf([&] { store.load(); }), "decoding");
    writePrivate(store.url(), R"({"commandID":"c","beforeBootID":7,"phase":"attempted"})");
    EXPECT_EQ(outcomeOf([&] { store.load(); }), "decoding");
}

TEST(ReceiptStore, RefusesUnsafeFilesOnReading) {
    TempDir dir;
    const std::string valid = json::encode(prepared.toJson());
    std::string exactlyAtLimit = valid;
    // The padding goes just before the closing brace, so the JSON stays valid. A valid encoding of
    // N bytes gets maxBytes − N spaces and ends up exactly maxBytes long.
    exactlyAtLimit.insert(exactlyAtLimit.size() - 1, std::string(receipt_file::maxBytes - valid.size(), ' '));
    ASSERT_EQ(exactlyAtLimit.size(), receipt_file::maxBytes);

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string expected;
    };
    // Group or other permission bits, one byte over the limit, and a directory each give
    // unsafeFile. A symbolic link gives unsafeRead. Empty or damaged content passes the safety
    // checks and fails only in decoding.
    const std::vector<Case> cases = {
        {"mode 0644", [&](const fs::path& p) { writePrivate(p, valid, 0644); }, unsafeFile},
        {"mode 0640", [&](const fs::path& p) { writePrivate(p, valid, 0640); }, unsafeFile},
        {"4,097 bytes", [&](const fs::path& p) { writePrivate(p, exactlyAtLimit + " "); }, unsafeFile},
        {"4,096 bytes", [&](const fs::path& p) { writePrivate(p, exactlyAtLimit); }, "(nothing)"},
        {"a folder", [&](const fs::path& p) { fs::create_directory(p); }, unsafeFile},
        {"empty file", [&](const fs::path& p) { writePrivate(p, ""); }, "decoding"},
        {"damaged file", [&](const fs::path& p) { writePrivate(p, "{\"commandID\":"); }, "decoding"},
        {"a symbolic link",
         [&](const fs::path& p) {
             writePrivate(p.string() + ".target", valid);
             fs::create_symlink(p.string() + ".target", p);
         },
         unsafeRead},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, so nothing left by an earlier case affects a later one.
        const fs::path file = dir / ("case" + std::to_string(index++) + ".json");
        c.make(file);
        DiskOperationReceiptStore<RestartReceipt> store(file);
        EXPECT_EQ(outcomeOf([&] { store.load(); }), c.expected);
    }
}

TEST(ReceiptStore, LeavesAnExistingFileAloneWhenItCannotBeReplacedSafely) {
    TempDir dir;
    const fs::path folder = dir / "lifecycle";
    private_file::createDirectories(folder);
    DiskOperationReceiptStore<RestartReceipt> store(folder / "r.json");

    writePrivate(store.url(), R"({"something":"else"})");
    // Save reads the existing file first. A record that does not decode makes save throw, and the
    // file keeps its old bytes.
    EXPECT_EQ(outcomeOf([&] { store.save(prepared); }), "decoding");
    EXPECT_EQ(readFile(store.url()), R"({"something":"else"})");

    writePrivate(store.url(), json::encode(prepared.toJson()), 0644);
    RestartReceipt next = prepared;
    next.phase = "attempted";
    // An existing file with mode 0644 is refused rather than overwritten, and no temporary file
    // remains beside it.
    EXPECT_EQ(outcomeOf([&] { store.save(next); }), unsafeFile);
    EXPECT_EQ(readFile(store.url()), json::encode(prepared.toJson()));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"r.json"});
}

TEST(ReceiptStore, RefusesARecordTooLargeToBeReadBack) {
    TempDir dir;
    DiskOperationReceiptStore<RestartReceipt> store(dir / "lifecycle" / "r.json");
    store.save(prepared);
    RestartReceipt huge = prepared;
    // A command ID of maxBytes characters makes the encoding exceed maxBytes. The store refuses to
    // write what load would refuse to read, and the previous receipt stays.
    huge.commandID = std::string(receipt_file::maxBytes, 'x');
    EXPECT_EQ(outcomeOf([&] { store.save(huge); }), notSaved);
    EXPECT_EQ(store.load(), prepared);
    EXPECT_EQ(entries(dir / "lifecycle"), std::vector<std::string>{"r.json"});
    // The power wish's refusal names its own file.
    DiskOperationReceiptStore<VMPowerIntent> intent(dir / "power-intent.json");
    // The power-intent store's save refusal names its own file instead of the receipt wording.
    EXPECT_EQ(outcomeOf([&] { intent.save(VMPowerIntent{huge.commandID, 1}); }), "Could not save power-intent.json.");
}

TEST(ReceiptStore, RequiresAPrivateFolderOfTheUser) {
    TempDir dir;
    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    // A folder with mode 0755 is refused before anything is written into it.
    EXPECT_EQ(outcomeOf([&] { DiskOperationReceiptStore<RestartReceipt>(dir / "open" / "r.json").save(prepared); }),
              unsafeFolder);
    EXPECT_FALSE(fs::exists(dir / "open" / "r.json"));

    private_file::createDirectories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // A symbolic link in place of the folder is refused, and the real folder it points to stays
    // empty.
    EXPECT_EQ(outcomeOf([&] { DiskOperationReceiptStore<RestartReceipt>(dir / "link" / "r.json").save(prepared); }),
              unsafeFolder);
    EXPECT_TRUE(fs::is_empty(dir / "real"));

    // A file where the folder should be: the creation error itself, not a refusal.
    writeFile(dir / "plain", "x");
    auto outcome = outcomeOf([&] { DiskOperationReceiptStore<RestartReceipt>(dir / "plain" / "r.json").save(prepared); });
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // "error: ".
    EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << outcome;
}

TEST(ReceiptStore, ChecksOwnershipAgainstTheRealUser) {
    // Everything here is owned by the test's user; pretending to be someone else must
    // make both the file and the folder foreign.
    TempDir dir;
    DiskOperationReceiptStore<RestartReceipt> store(dir / "lifecycle" / "r.json");
    store.save(prepared);
    {
        // An offset of 4242 gives a uid different from the real one. Inside this scope the file
        // counts as foreign on load, and save already fails at the folder check.
        user::ScopedUserIdOverride other(::getuid() + 4242);
        EXPECT_EQ(outcomeOf([&] { store.load(); }), unsafeFile);
        EXPECT_EQ(outcomeOf([&] { store.save(prepared); }), unsafeFolder);
    }
    // Once the override ends, ownership is judged against the real uid again and the same file
    // loads.
    EXPECT_EQ(store.load(), prepared);
}

TEST(ReceiptStore, NamesReceiptFilesByPairing) {
    TempHome home;
    testing::ScopedEnv config("TESSARON_CONFIG_PATH", (home.path() / "elsewhere" / "agent.json").string());
    const auto a = pairing("https://panel.example", "mac-1");
    DiskOperationReceiptStore<RestartReceipt> restart(a, std::nullopt, false);
    DiskOperationReceiptStore<RestartReceipt> resource(a, std::nullopt, true);

    // The key is the SHA-256 hex of the URL text, a newline, then the machine ID.
    const std::string key = sha256Hex("https://panel.example\nmac-1");
    EXPECT_EQ(key, pairingKey(a));
    // With no folder given, the boolean picks the subfolder: false gives lifecycle and true gives
    // resource-changes. An explicit folder replaces both.
    EXPECT_EQ(restart.url(), home.supportDir() / "lifecycle" / (key + ".json"));
    EXPECT_EQ(resource.url(), home.supportDir() / "resource-changes" / (key + ".json"));
    EXPECT_EQ(DiskOperationReceiptStore<RestartReceipt>(a, fs::path("/x/y"), true).url(), fs::path("/x/y") / (key + ".json"));

    const auto otherMachine = pairing("https://panel.example", "mac-2");
    const auto trailingSlash = pairing("https://panel.example/", "mac-1");
    EXPECT_NE(DiskOperationReceiptStore<RestartReceipt>(otherMachine, std::nullopt, false).url(), restart.url());
    // A trailing slash changes the key, so the URL text is hashed as given, without normalising.
    EXPECT_NE(DiskOperationReceiptStore<RestartReceipt>(trailingSlash, std::nullopt, false).url(), restart.url());
    // Constructing a store and asking for its path creates nothing on disk.
    EXPECT_FALSE(fs::exists(home.supportDir()));  // nothing touched
}

TEST(ReceiptStore, PowerIntentAnswersStoppedOnlyForASavedStoppedWish) {
    TempHome home;
    auto store = DiskOperationReceiptStore<VMPowerIntent>::forThisMac();
    EXPECT_EQ(store.url(), home.supportDir() / "power-intent.json");
    // With no file yet, wantsStopped answers false rather than throwing.
    EXPECT_FALSE(store.wantsStopped());

    store.want("stopped");
    EXPECT_TRUE(store.wantsStopped());
    auto saved = store.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->desired, "stopped");
    EXPECT_GT(saved->setAt, 1.6e9);

    store.want("running");
    EXPECT_FALSE(store.wantsStopped());

    // Each of these makes wantsStopped answer false instead of throwing: a missing or non-numeric
    // setAt, text that is not JSON, a 0644 mode, or a desired value that differs in case.
    const std::vector<std::pair<std::string, mode_t>> unusable = {
        {R"({"desired":"stopped"})", 0600},              // no time
        {R"({"desired":"stopped","setAt":"now"})", 0600},
        {"stopped", 0600},
        {R"({"desired":"stopped","setAt":1})", 0644},  // readable by others
        {R"({"desired":"Stopped","setAt":1})", 0600},
    };
    for (const auto& [text, mode] : unusable) {
        SCOPED_TRACE(text);
        writePrivate(store.url(), text, mode);
        EXPECT_FALSE(store.wantsStopped());
    }
    // A fractional setAt is accepted.
    writePrivate(store.url(), R"({"desired":"stopped","setAt":1.5})");
    EXPECT_TRUE(store.wantsStopped());
}

TEST(ReceiptStore, AWishReplacesADamagedRecordOfTheUserOnly) {
    TempHome home;
    const fs::path file = home.supportDir() / "power-intent.json", target = file.string() + ".target";
    private_file::createDirectories(file.parent_path());
    const std::string saved = R"({"desired":"running","setAt":1})";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        // An empty refusal means no refusal: the wish replaces what was there.
        std::string refusal;  // empty: the wish replaces what was there
        bool foreign = false; // the file belongs to another user
    };
    const std::vector<Case> cases = {
        {"truncated", [](const fs::path& p) { writePrivate(p, R"({"desired":"runn)"); }, ""},
        {"empty", [](const fs::path& p) { writePrivate(p, ""); }, ""},
        {"another shape", [](const fs::path& p) { writePrivate(p, R"({"power":"on"})"); }, ""},
        {"a restored backup, mode 0644", [&](const fs::path& p) { writePrivate(p, saved, 0644); }, ""},
        {"over the size limit", [](const fs::path& p) { writePrivate(p, std::string(receipt_file::maxBytes + 1, ' ')); }, ""},
        {"a symbolic link", [&](const fs::path& p) { writePrivate(target, saved); fs::create_symlink(target, p); }, unsafeIntentRead},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, unsafeIntentFile},
        {"another user's file", [&](const fs::path& p) { writePrivate(p, saved); }, unsafeIntentFile, true},
    };
    // As the test's own user and, when that is root, as a user who is not root (the files are
    // handed to it). Only root can make another user's file.
    const bool root = ::getuid() == 0;
    std::vector<uid_t> users = {::getuid()};
    // When running as root, the whole table is repeated as a non-root uid. The parent folder is
    // chowned to each uid, so the folder itself always passes the ownership check.
    if (root) users.push_back(::getuid() + 4242);
    for (const uid_t me : users) {
        ASSERT_EQ(::chown(file.parent_path().c_str(), me, static_cast<gid_t>(-1)), 0);
        std::optional<user::ScopedUserIdOverride> pretend;
        if (me != ::getuid()) pretend.emplace(me);
        for (const Case& c : cases) {
            // Only root can give a file to another user, so this row runs only as root.
            if (c.foreign && !root) continue;
            SCOPED_TRACE(c.name + " as uid " + std::to_string(me));
            fs::remove_all(file);
            fs::remove(target);
            c.make(file);
            ::lchown(file.c_str(), c.foreign ? me + 1 : me, static_cast<gid_t>(-1));
            // symlink_status does not follow a link, so only a real regular file has contents to
            // compare afterwards.
            const bool regular = fs::is_regular_file(fs::symlink_status(file));
            const std::string before = regular ? readFile(file) : "";
            EXPECT_EQ(outcomeOf([&] { DiskOperationReceiptStore<VMPowerIntent>(file).want("stopped"); }),
                      c.refusal.empty() ? "(nothing)" : stopUnrecorded(c.refusal));
            if (c.refusal.empty()) {
                EXPECT_EQ(json::parse(readFile(file))["desired"], "stopped");
                EXPECT_EQ(modeOf(file), 0600);
            } else if (regular) {
                EXPECT_EQ(readFile(file), before);
            }
            // Whatever happens, the link's target keeps the record it was given.
            if (fs::exists(target)) EXPECT_EQ(readFile(target), saved);
        }
    }
    // The skip comes after the other rows have run, marking that the foreign-file row was left
    // out.
    if (!root) GTEST_SKIP() << "the row of another user's file needs root";
}

TEST(ReceiptStore, AWishThatCannotBeSavedLeavesNoTrace) {
    TempHome home;
    // "Library" is a file, so the folder cannot be created.
    writeFile(home.path() / "Library", "not a folder");
    auto store = DiskOperationReceiptStore<VMPowerIntent>::forThisMac();
    EXPECT_EQ(outcomeOf([&] { store.want("stopped"); }).rfind("Could not record that the VM should be stopped. ", 0), 0u);
    // The failed wish leaves nothing that reads as stopped, and the blocking file is not replaced.
    EXPECT_FALSE(store.wantsStopped());
    EXPECT_EQ(readFile(home.path() / "Library"), "not a folder");

    // A foreign folder: refused, nothing written.
    TempHome second;
    private_file::createDirectories(second.supportDir());
    {
        user::ScopedUserIdOverride other(::getuid() + 4242);
        // Under another uid the freshly created support folder is foreign, so the refusal names
        // the folder.
        EXPECT_EQ(outcomeOf([] { DiskOperationReceiptStore<VMPowerIntent>::forThisMac().want("stopped"); }),
                  stopUnrecorded(unsafeIntentFolder));
    }
    EXPECT_TRUE(fs::is_empty(second.supportDir()));
}

// Any record with toJson/fromJson works, without a store interface of its own.
struct Note {
    std::string text;
    json::Json toJson() const { return json::Json{{"text", text}}; }
    static Note fromJson(const json::Json& object) { return Note{json::string(object, "text")}; }
};

TEST(ReceiptStore, StoresAnyRecordType) {
    TempDir dir;
    DiskOperationReceiptStore<Note> store(dir / "notes" / "n.json");
    store.save(Note{"hello"});
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->text, "hello");
}

}  // namespace
}  // namespace tessaron
