/*
 * Tests for the private_file module: atomic writes with private modes, refusal of links and unsafe
 * folders, the reader's owner, type and size checks, the sweep of stale temporaries, and clean-up
 * after a failed or interrupted write. The helpers plant files with exact modes, read back modes
 * and folder listings, and turn a PrivateFileError into its Failure value so that each test can
 * compare outcomes. Tests that change process-wide limits, signals or user IDs run their bodies in
 * a forked child through inChild. Those children report back only through the exit status.
 */
#include "host/private_file.h"

#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tessaron;
namespace pf = tessaron::private_file;
namespace fs = std::filesystem;
namespace tt = tessaron::testing;

// While `predictableRandom` is set, the kernel's random bytes are replaced by zeros, so
// that a test can know the temporary name in advance and plant something there.
static std::atomic<bool> predictableRandom{false};

// This C-linkage definition is meant to take the place of the C library's getrandom for calls made
// in this program. The flag below decides whether it hands out zeros or real kernel bytes.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    // With the flag set, the whole buffer is zeroed and its full length is reported, so a caller
    // sees a short read never and a fixed value always.
    if (predictableRandom.load()) {
        std::memset(buffer, 0, length);
        return static_cast<ssize_t>(length);
    }
    // Otherwise the kernel is asked directly through the raw system call, which avoids calling
    // back into this same symbol.
    return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

constexpr uid_t kOtherUid = 65534;  // "nobody"

// lstat reports on a link itself rather than on its target, so a planted link cannot make a mode
// check pass by pointing at a private file.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits and the setuid, setgid and sticky bits and drops the file type.
    // For example, 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// The names are sorted so that tests can compare a listing with an exact vector whatever order the
// directory returns.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// This returns nullopt when the action does not throw. Only PrivateFileError is caught, so any
// other exception still reaches gtest as an error.
std::optional<pf::Failure> failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const pf::PrivateFileError& error) {
        return error.failure();
    }
    return std::nullopt;
}

// The chmod after the write makes the final mode exact whatever the umask is. An ASSERT failure
// here returns only from this helper, not from the calling test.
void plant(const fs::path& path, const std::string& bytes, mode_t mode) {
    tt::writeFile(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Runs `body` in a forked child and returns its wait status; the child is killed if it
// has not finished within 30 seconds. The body reports through its exit status.
int inChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The value 99 is never seen in practice, since body() either sets code or throws. A
        // thrown exception is reported as 98. _exit then skips exit handlers and gtest teardown in
        // the child.
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
        // WNOHANG lets the loop keep checking the deadline instead of blocking for good on a hung
        // child.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // After SIGKILL, the blocking waitpid reaps the child, so no zombie is left behind and the
        // returned status reflects the kill.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not finish in time";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A temporary root holding a 0700 subfolder named "private". dir is initialised after root because
// it is declared after it.
struct PrivateDir {
    tt::TempDir root;
    fs::path dir = root.path() / "private";
    PrivateDir() {
        fs::create_directory(dir);
        // The replace option sets the mode to exactly 0700 regardless of the umask.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
};

// The defaults are no size limit and empty files allowed. Callers pass a limit and an empty-file
// flag only for the size checks.
pf::ReadOptions readAs(uid_t owner, std::optional<std::size_t> maxBytes = std::nullopt, bool allowEmpty = true) {
    pf::ReadOptions options;
    options.owner = owner;
    options.maxBytes = maxBytes;
    options.allowEmpty = allowEmpty;
    return options;
}

}  // namespace

TEST(PrivateFile, WritesAtomicallyWithMode0600AndNewFoldersAt0700) {
    tt::TempDir root;
    // Under umask 0, any mode stricter than 0666 or 0777 must come from the writer itself.
    const mode_t previousUmask = ::umask(0);  // the writer must not depend on a strict umask
    const fs::path target = root.path() / "a" / "b" / "secret";
    // The first write has to create both "a" and "b". The second write replaces an existing file.
    pf::write(target, "first");
    pf::write(target, "second");
    ::umask(previousUmask);
    EXPECT_EQ(tt::readFile(target), "second");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(target.parent_path()), 0700u);
    EXPECT_EQ(modeOf(target.parent_path().parent_path()), 0700u);
    // After two writes the folder holds only the target, so no temporary was left behind by either
    // write.
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"secret"});
    EXPECT_EQ(pf::read(target, readAs(::geteuid())), "second");

    // An existing folder keeps its mode.
    fs::permissions(root.path() / "a", fs::perms::owner_all | fs::perms::group_exec, fs::perm_options::replace);
    // The writer reuses the existing "a", so its 0710 mode must stay as it is.
    pf::write(root.path() / "a" / "other", "x");
    EXPECT_EQ(modeOf(root.path() / "a"), 0710u);
}

TEST(PrivateFile, ALinkAtTheTargetIsReplacedNotFollowed) {
    PrivateDir p;
    const fs::path victim = p.root.path() / "victim";
    plant(victim, "victim bytes", 0644);
    const fs::path target = p.dir / "secret";
    // The target is a link to a 0644 file outside the private folder. Writing must replace the
    // link and leave that file's bytes and mode unchanged.
    fs::create_symlink(victim, target);
    pf::write(target, "secret bytes");
    EXPECT_EQ(tt::readFile(victim), "victim bytes");
    EXPECT_EQ(modeOf(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(pf::read(target, readAs(::geteuid())), "secret bytes");

    // A dangling link must not make the writer create the file it points to.
    const fs::path elsewhere = p.root.path() / "created-through-link";
    fs::remove(target);
    // A dangling link checks that the writer's rename goes over the link name and does not create
    // or write the file that the link names.
    fs::create_symlink(elsewhere, target);
    pf::write(target, "secret bytes");
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(modeOf(target), 0600u);
}

TEST(PrivateFile, TemporaryNamesCannotBeForeseen) {
    // Temporary names are fresh random UUIDs, so a link planted in advance cannot be hit.
    std::set<std::string> seen;
    // 200 draws all have to be distinct. Each must be 36 characters with '4' at index 14, and each
    // must contain no lowercase hex letter.
    for (int i = 0; i < 200; ++i) {
        std::string uuid = pf::randomUUID();
        ASSERT_EQ(uuid.size(), 36u);
        EXPECT_EQ(uuid[14], '4');
        EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
        EXPECT_TRUE(seen.insert(uuid).second);
    }
    // A forked child and its parent do not share a sequence of names.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // This call happens before the fork, so any per-process generator state would be copied into
    // the child. The parent and child then each draw one name.
    pf::randomUUID();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string uuid = pf::randomUUID();
        ssize_t ignored = ::write(pipeFds[1], uuid.data(), uuid.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    const std::string mine = pf::randomUUID();
    char theirs[36] = {};
    ssize_t got = 0;
    while (got < 36) {
        ssize_t n = ::read(pipeFds[0], theirs + got, sizeof theirs - static_cast<std::size_t>(got));
        if (n <= 0) break;
        got += n;
    }
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(got, 36);
    // Equal names here would mean a child repeats its parent's temporary names.
    EXPECT_NE(std::string(theirs, 36), mine);
}

TEST(PrivateFile, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
    PrivateDir p;
    const fs::path target = p.dir / "secret";
    pf::write(target, "old bytes");
    const fs::path victim = p.root.path() / "victim";
    plant(victim, "victim bytes", 0644);

    // With zeroed random bytes, randomUUID returns the same value that the writer will use. A link
    // can therefore be planted at the exact ".tmp-" name in advance.
    predictableRandom.store(true);
    const std::string name = ".tmp-" + pf::randomUUID();
    fs::create_symlink(victim, p.dir / name);
    const fs::path dangling = p.root.path() / "would-be-created";
    // The first try finds a link to an existing file and the second finds a dangling link. Both
    // must fail at creation, with nothing written through the link.
    const auto first = failureOf([&] { pf::write(target, "new bytes"); });
    fs::remove(p.dir / name);
    fs::create_symlink(dangling, p.dir / name);
    const auto second = failureOf([&] { pf::write(target, "new bytes"); });
    predictableRandom.store(false);

    // createFailed for both tries, with the victim intact and the dangling target absent, means
    // the temporary was created without following the planted link.
    EXPECT_EQ(first, pf::Failure::createFailed);
    EXPECT_EQ(second, pf::Failure::createFailed);
    EXPECT_EQ(tt::readFile(victim), "victim bytes");
    EXPECT_EQ(modeOf(victim), 0644u);
    EXPECT_FALSE(fs::exists(dangling));
    EXPECT_EQ(tt::readFile(target), "old bytes");
    // What the writer did not create, it does not remove.
    EXPECT_TRUE(fs::is_symlink(p.dir / name));
}

TEST(PrivateFile, RefusesUnsafeFoldersWhenAnOwnerIsRequired) {
    PrivateDir p;
    const fs::path open = p.root.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0705);
    const fs::path group = p.root.path() / "group";
    fs::create_directory(group);
    ::chmod(group.c_str(), 0770);
    const fs::path link = p.root.path() / "link";
    fs::create_directory_symlink(p.dir, link);
    const fs::path foreign = p.root.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    const tt::ForeignPath other = tt::makeForeign(foreign, kOtherUid);
    const fs::path plainFile = p.root.path() / "file";
    plant(plainFile, "", 0600);

    pf::WriteOptions options;
    options.requireDirectoryOwner = ::geteuid();
    options.createParent = false;
    // Each of these folders fails the owner check: "open" lets others in, "group" lets its group
    // write, "link" is a link to a folder, and plainFile is not a folder at all.
    for (const fs::path& dir : {open, group, link, plainFile}) {
        EXPECT_EQ(failureOf([&] { pf::write(dir / "secret", "x", options); }), pf::Failure::unsafeDirectory) << dir;
    }
    pf::WriteOptions asker = options;
    // The foreign folder is checked against other.asker rather than other.owner, so the owner test
    // must refuse it even though its mode is 0700.
    asker.requireDirectoryOwner = other.asker;
    EXPECT_EQ(failureOf([&] { pf::write(foreign / "secret", "x", asker); }), pf::Failure::unsafeDirectory);
    EXPECT_TRUE(fs::is_empty(open));
    EXPECT_TRUE(fs::is_empty(group));
    EXPECT_TRUE(fs::is_empty(p.dir));
    EXPECT_TRUE(fs::is_empty(foreign));
    // A missing folder is reported as unavailable, not as unsafe.
    EXPECT_EQ(failureOf([&] { pf::requirePrivateDirectory(p.root.path() / "absent", ::geteuid()); }),
              pf::Failure::directoryUnavailable);
    pf::WriteOptions noParent;
    noParent.createParent = false;
    // With createParent off and no owner required, a missing parent shows up only when the
    // temporary file cannot be created.
    EXPECT_EQ(failureOf([&] { pf::write(p.root.path() / "absent" / "secret", "x", noParent); }),
              pf::Failure::createFailed);
    // With default options, a parent path that is an existing plain file is reported as
    // directoryUnavailable.
    EXPECT_EQ(failureOf([&] { pf::write(plainFile / "secret", "x"); }), pf::Failure::directoryUnavailable);

    // The foreign folder belongs to its owner; our own private folder is foreign to them.
    EXPECT_NO_THROW(pf::requirePrivateDirectory(foreign, other.owner));
    EXPECT_EQ(failureOf([&] { pf::requirePrivateDirectory(p.dir, kOtherUid); }), pf::Failure::unsafeDirectory);
}

TEST(PrivateFile, ReaderRefusesWhatItCannotTrust) {
    PrivateDir p;
    const fs::path good = p.dir / "good";
    plant(good, "0123456789", 0600);
    // Both fields start as the current user, so every row is read as the current user except the
    // foreign row, whose make step replaces the pair.
    tt::ForeignPath foreign{::geteuid(), ::geteuid()};  // each row is read as its owner, the foreign one as another
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        pf::Failure expected;
    };
    // Every row expects unsafeFile except the link row: a link is refused at open, before any
    // ownership or mode check.
    const std::vector<Case> cases = {
        {"group-readable", [](const fs::path& f) { plant(f, "x", 0640); }, pf::Failure::unsafeFile},
        {"other-readable", [](const fs::path& f) { plant(f, "x", 0604); }, pf::Failure::unsafeFile},
        {"group-writable", [](const fs::path& f) { plant(f, "x", 0620); }, pf::Failure::unsafeFile},
        {"foreign", [&](const fs::path& f) { plant(f, "x", 0600); foreign = tt::makeForeign(f, kOtherUid); }, pf::Failure::unsafeFile},
        {"folder", [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0700); }, pf::Failure::unsafeFile},
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, pf::Failure::unsafeFile},
        {"link", [&](const fs::path& f) { fs::create_symlink(good, f); }, pf::Failure::openFailed},
    };
    for (const auto& c : cases) {
        const fs::path path = p.dir / c.name;
        c.make(path);
        EXPECT_EQ(failureOf([&] { pf::read(path, readAs(foreign.asker)); }), c.expected) << c.name;
        // Resetting the asker after each row limits the other user's ID to the foreign row alone.
        foreign.asker = ::geteuid();
    }
    EXPECT_EQ(failureOf([&] { pf::read(p.dir / "absent", readAs(::geteuid())); }), pf::Failure::missing);
    // The owner is the one asked for, not whoever runs the test.
    EXPECT_EQ(failureOf([&] { pf::read(good, readAs(kOtherUid)); }), pf::Failure::unsafeFile);
    // The same foreign file is accepted when the owner asked for is the owner that makeForeign
    // gave it.
    EXPECT_EQ(pf::read(p.dir / "foreign", readAs(foreign.owner)), "x");
}

TEST(PrivateFile, WithoutAnOwnerAnyFileWillDoButStillOnlyARegularOne) {
    PrivateDir p;
    const fs::path shared = p.dir / "shared";
    plant(shared, "x", 0644);
    tt::makeForeign(shared, kOtherUid);  // another user's when root runs the tests
    pf::ReadOptions anyone;
    EXPECT_EQ(pf::read(shared, anyone), "x");
    fs::create_symlink(shared, p.dir / "link");
    // Even with no owner required, a link is refused at open unless followLinks is set.
    EXPECT_EQ(failureOf([&] { pf::read(p.dir / "link", anyone); }), pf::Failure::openFailed);
    anyone.followLinks = true;
    // Once links are followed, the target is read.
    EXPECT_EQ(pf::read(p.dir / "link", anyone), "x");
    fs::create_directory(p.dir / "folder");
    fs::create_symlink(p.dir / "folder", p.dir / "folder-link");
    // Following a link to a folder still fails the regular-file check.
    EXPECT_EQ(failureOf([&] { pf::read(p.dir / "folder-link", anyone); }), pf::Failure::unsafeFile);
}

TEST(PrivateFile, TheSweepRemovesOnlyStaleTemporariesOfTheGivenWriter) {
    PrivateDir p;
    const std::string uuid = pf::randomUUID();
    struct Case {
        std::string name;
        bool folder;
        int minutesOld;
        bool removed;
    };
    // Exactly one row qualifies: the right prefix followed by an exact UUID, a regular file, and
    // older than the one-minute cutoff. Every other row differs from it in one of those ways.
    const std::vector<Case> cases = {
        {".restart-" + uuid, false, 5, true},
        {".restart-" + pf::randomUUID(), false, 0, false},  // a write in progress elsewhere
        {".restart-" + uuid + "x", false, 5, false},
        {".restart-" + std::string(36, 'A'), false, 5, false},
        {".restart-notes", false, 5, false},
        {".agent-" + uuid, false, 5, false},  // another writer's
        {"restart.json", false, 5, false},
        {".restart-" + pf::randomUUID(), true, 5, false},
    };
    for (const Case& c : cases) {
        const fs::path path = p.dir / c.name;
        if (c.folder) fs::create_directory(path);
        else plant(path, "half", 0600);
        const auto then = std::chrono::system_clock::now() - std::chrono::minutes(c.minutesOld);
        // The access and modification times are both set to the chosen age. For example, a row
        // marked 5 minutes is 5 minutes old against a one-minute cutoff, while a row marked 0
        // minutes is not yet stale.
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(then), 0}, {std::chrono::system_clock::to_time_t(then), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // The return value counts removed entries, so 1 means only the stale ".restart-" + uuid file
    // went.
    EXPECT_EQ(pf::sweepTemporaryFiles(p.dir, ".restart-", std::chrono::minutes(1)), 1u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(p.dir / c.name), !c.removed) << c.name;
    // A missing folder yields zero removals rather than an exception.
    EXPECT_EQ(pf::sweepTemporaryFiles(p.dir / "absent", ".restart-", std::chrono::minutes(1)), 0u);
}

TEST(PrivateFile, ReaderEnforcesTheSizeLimit) {
    PrivateDir p;
    const fs::path file = p.dir / "file";
    plant(file, "0123456789", 0600);
    // The limit is inclusive: a 10-byte file passes with maxBytes 10 and fails with 9.
    EXPECT_EQ(pf::read(file, readAs(::geteuid(), 10)), "0123456789");
    EXPECT_EQ(failureOf([&] { pf::read(file, readAs(::geteuid(), 9)); }), pf::Failure::badSize);
    const fs::path empty = p.dir / "empty";
    plant(empty, "", 0600);
    EXPECT_EQ(pf::read(empty, readAs(::geteuid(), 10, true)), "");
    // An empty file is badSize only when allowEmpty is false, even though it is within the limit.
    EXPECT_EQ(failureOf([&] { pf::read(empty, readAs(::geteuid(), 10, false)); }), pf::Failure::badSize);
    const std::string big(3 * 1024 * 1024 + 17, 'z');
    plant(file, big, 0600);
    // With no limit, a file of 3 MiB plus 17 bytes must come back whole, down to the last byte.
    EXPECT_EQ(pf::read(file, readAs(::geteuid())), big);
}

TEST(PrivateFile, AFailedRenameRemovesTheTemporaryFile) {
    PrivateDir p;
    const fs::path target = p.dir / "secret";
    // A non-empty folder at the target makes rename fail after the temporary has been fully
    // written.
    fs::create_directories(target / "occupied");
    EXPECT_EQ(failureOf([&] { pf::write(target, "x"); }), pf::Failure::renameFailed);
    EXPECT_EQ(namesIn(p.dir), std::vector<std::string>{"secret"});
}

TEST(PrivateFile, AWriteErrorKeepsTheOldFileAndRemovesTheTemporary) {
    PrivateDir p;
    const fs::path target = p.dir / "secret";
    pf::write(target, "old bytes");
    // A file-size limit makes write(2) fail part-way (EFBIG) when SIGXFSZ is ignored.
    int status = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // In a fork, the 4096-byte file size limit and the ignored SIGXFSZ stay out of the test
        // process. The 1 MiB write therefore fails with EFBIG instead of killing the child.
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        try {
            pf::write(target, std::string(1 << 20, 'n'));
        } catch (const pf::PrivateFileError& error) {
            // Exit 0 means writeFailed, 11 means some other Failure, 12 means no exception, and 10
            // means the limit could not be set.
            return error.failure() == pf::Failure::writeFailed ? 0 : 11;
        }
        return 12;
    });
    ASSERT_TRUE(WIFEXITED(status));
    // The parent checks afterwards that the old content survived and that the temporary was
    // removed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tt::readFile(target), "old bytes");
    EXPECT_EQ(namesIn(p.dir), std::vector<std::string>{"secret"});
}

TEST(PrivateFile, ACrashMidWriteLeavesTheOldFileAndAPrivateStray) {
    PrivateDir p;
    const fs::path target = p.dir / "secret";
    pf::write(target, "old bytes");
    // The child is killed by SIGXFSZ part-way through writing the temporary file:
    // nothing of the writer's clean-up runs, as in a crash or a power cut.
    int status = inChild([&] {
        ::signal(SIGXFSZ, SIG_DFL);
        ::umask(022);
        // Here SIGXFSZ keeps its default action, so the child dies at the limit. umask 022 would
        // give 0644 to a file opened with 0666, so a 0600 stray shows that the mode comes from the
        // writer.
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        pf::write(target, std::string(1 << 20, 'n'));
        return 12;
    });
    // The child must die by signal. A normal exit would mean the limit never stopped the write.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(pf::read(target, readAs(::geteuid())), "old bytes");

    auto names = namesIn(p.dir);
    ASSERT_EQ(names.size(), 2u);
    const fs::path stray = p.dir / (names[0] == "secret" ? names[1] : names[0]);
    // The stray is whichever of the two entries is not "secret", and it must carry the ".tmp-"
    // prefix.
    EXPECT_EQ(stray.filename().string().rfind(".tmp-", 0), 0u);
    // The half-written temporary was private from its first byte.
    EXPECT_EQ(modeOf(stray), 0600u);
    // The stray is cut off exactly at the 4096-byte file size limit.
    EXPECT_EQ(fs::file_size(stray), 4096u);

    // The stray does not get in the way of the next write.
    pf::write(target, "new bytes");
    EXPECT_EQ(pf::read(target, readAs(::geteuid())), "new bytes");
}

TEST(PrivateFile, AsAnUnprivilegedUser) {
    // A child of root's really drops to another user, beside files of root's.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user and become that user";
    tt::TempDir root;
    // Mode 0711 lets the other user pass through the root folder without listing it.
    ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
    const fs::path dir = root.path() / "home";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    // The "home" folder belongs to the other user, so its owner check passes for them. The files
    // planted in it below stay root's.
    ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
    const fs::path rootsFile = dir / "roots";
    plant(rootsFile, "root", 0600);
    const fs::path rootsOpenFile = dir / "roots-open";
    // This file is readable by others but is root's, so the other user can open it and the reader
    // must still refuse it.
    plant(rootsOpenFile, "root", 0644);
    const fs::path rootsDir = root.path() / "roots-dir";
    fs::create_directory(rootsDir);
    // rootsDir is root's and world-writable, so it fails the owner check for the other user on two
    // counts.
    ASSERT_EQ(::chmod(rootsDir.c_str(), 0777), 0);

    int status = inChild([&]() -> int {
        // setgid comes first because, once setuid has dropped root, the group can no longer be
        // changed.
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) return 20;
        const uid_t me = ::geteuid();
        pf::WriteOptions options;
        options.requireDirectoryOwner = me;
        pf::write(dir / "secret", "mine", options);
        if (pf::read(dir / "secret", readAs(me, 100)) != "mine") return 21;
        // A root-owned private file cannot even be opened; a readable one is refused.
        if (failureOf([&] { pf::read(rootsFile, readAs(me)); }) != pf::Failure::openFailed) return 22;
        // Exit codes 20 to 24 name the step that went wrong. 0 means every check held.
        if (failureOf([&] { pf::read(rootsOpenFile, readAs(me)); }) != pf::Failure::unsafeFile) return 23;
        // A world-writable folder of someone else's is refused before anything is created.
        if (failureOf([&] { pf::write(rootsDir / "secret", "x", options); }) != pf::Failure::unsafeDirectory) return 24;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    // Seen from root, the new file belongs to the user who wrote it and has mode 0600.
    EXPECT_EQ(st.st_uid, kOtherUid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_empty(rootsDir));
}
