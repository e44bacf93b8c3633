// The spool that data waiting for a reader is kept in: memory within its budgets, then an
// unlinked private file within the helper's disk budget, in a folder of its own.

#include "cli/edge/spool.h"

#include "host/error.h"
#include "support/open_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tessaron;
namespace fs = std::filesystem;
using tessaron::testing::openFilesIn;

namespace {

// Everything the spool holds, read back from its start in small views (so that a view ends
// at the switch from memory to the file, and reads of the file are partial).
std::string contents(const cli::Spool& spool) {
    std::string all;
    char scratch[7];
    for (std::string_view part; !(part = spool.view(all.size(), scratch, sizeof scratch)).empty();) all += part;
    return all;
}

std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A process id that no process has: a child that has ended and been waited for.
pid_t endedProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// Bytes that differ from one position to the next, so that data out of order shows.
char byteAt(std::uint64_t at) { return static_cast<char>(at * 31 + (at >> 9)); }

// The disk that the spool's files really take.
std::uint64_t allocatedIn(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& [fd, path] : openFilesIn(folder)) {
        struct stat st {};
        if (fstat(fd, &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

struct Setting {
    tessaron::testing::TempDir dir;
    fs::path folder = dir / "EdgeSpool";
    std::shared_ptr<cli::SpoolDirectory> directory;
    // Spools a case keeps open while it plays, on no memory.
    cli::MemoryBudget none{0};
    std::vector<std::unique_ptr<cli::Spool>> holding;
    explicit Setting(cli::SpoolLimits limits) : directory(std::make_shared<cli::SpoolDirectory>(folder, limits)) {}
};

// 32 MiB through a spool on disk whose reader keeps about 100 KiB waiting: every append is
// taken, every byte comes back in order, and the disk held (counted and taken) stays near
// what waits, within `slack`.
void passSteadyBacklog(Setting& s, std::uint64_t slack) {
    cli::MemoryBudget none(0);
    cli::Spool spool(none, s.directory);
    std::uint64_t written = 0, read = 0;
    std::string part(40'000, '\0'), scratch(30'001, '\0');
    while (read < (32u << 20)) {
        for (std::size_t i = 0; i < part.size(); ++i) part[i] = byteAt(written + i);
        ASSERT_TRUE(spool.append(part)) << spool.refused();
        written += part.size();
        ASSERT_LE(s.directory->used(), spool.size() + slack);
        ASSERT_LE(allocatedIn(s.folder), spool.size() + slack);
        ASSERT_LE(s.directory->openFiles(), 2u);
        while (spool.size() > 100'000) {
            const auto view = spool.view(0, scratch.data(), scratch.size());
            for (std::size_t i = 0; i < view.size(); ++i) ASSERT_EQ(view[i], byteAt(read + i)) << read + i;
            spool.consume(view.size());
            read += view.size();
        }
    }
}

}  // namespace

TEST(Spool, KeepsDataInOrderInMemoryThenOnDiskWithinItsBudgets) {
    struct Case {
        const char* name;
        cli::SpoolLimits limits;
        std::function<void(Setting&)> play;
    };
    const cli::SpoolLimits roomy{1u << 20, 0};
    const auto punchesFail = [](const char* name, int error) {
        return Case{name, {3u << 20, 0}, [error](Setting& s) {
                        s.directory->failPunches(error);
                        passSteadyBacklog(s, 3u << 20);
                        EXPECT_FALSE(s.directory->punchesHoles());
                    }};
    };
    const std::vector<Case> cases = {
        {"memory first, then the file, in order; memory again once the file part is consumed", roomy,
         [](Setting& s) {
             cli::MemoryBudget memory(100);
             cli::Spool spool(memory, s.directory);
             ASSERT_TRUE(spool.append(std::string(60, 'a')));
             ASSERT_TRUE(spool.append(std::string(60, 'b')));  // beyond the budget
             ASSERT_TRUE(spool.append(std::string(10, 'c')));  // fits, but follows bytes on disk
             EXPECT_EQ(spool.inMemory(), 60u);
             EXPECT_EQ(spool.size(), 130u);
             EXPECT_EQ(contents(spool), std::string(60, 'a') + std::string(60, 'b') + std::string(10, 'c'));
             spool.consume(65);
             EXPECT_EQ(memory.used(), 0u);
             ASSERT_TRUE(spool.append("d"));
             EXPECT_EQ(spool.inMemory(), 0u);
             EXPECT_EQ(contents(spool), std::string(55, 'b') + std::string(10, 'c') + "d");
             spool.consume(66);
             EXPECT_TRUE(spool.empty());
             EXPECT_EQ(s.directory->used(), 0u);
             ASSERT_TRUE(spool.append("e"));
             EXPECT_EQ(spool.inMemory(), 1u);
             EXPECT_EQ(contents(spool), "e");
         }},
        {"a connection's budget limits its streams' budgets", roomy,
         [](Setting& s) {
             cli::MemoryBudget connection(100);
             cli::MemoryBudget first(80, &connection), second(80, &connection);
             cli::Spool one(first, s.directory), two(second, s.directory);
             ASSERT_TRUE(one.append(std::string(70, 'x')));
             ASSERT_TRUE(two.append(std::string(40, 'y')));
             EXPECT_EQ(two.inMemory(), 0u);
             EXPECT_EQ(connection.used(), 70u);
             EXPECT_LT(connection.used(), connection.limit());
             ASSERT_TRUE(one.append(std::string(10, 'x')));
             EXPECT_EQ(first.used(), first.limit());
             EXPECT_EQ(connection.used(), 80u);
             one.clear();
             two.consume(40);
             ASSERT_TRUE(two.append(std::string(40, 'y')));
             EXPECT_EQ(two.inMemory(), 40u);
             EXPECT_EQ(connection.used(), 40u);
         }},
        {"data beyond the disk budget is refused whole, and the budget is shared", cli::SpoolLimits{64u << 10, 0},
         [](Setting& s) {
             cli::MemoryBudget none(0);
             cli::Spool spool(none, s.directory), other(none, s.directory);
             ASSERT_TRUE(spool.append(std::string(40u << 10, 'a')));
             EXPECT_FALSE(spool.append(std::string(30u << 10, 'b')));
             EXPECT_EQ(spool.size(), 40u << 10);
             EXPECT_EQ(s.directory->used(), 40u << 10);
             ASSERT_TRUE(other.append(std::string(24u << 10, 'c')));
             EXPECT_FALSE(spool.append("d"));
             EXPECT_EQ(contents(spool), std::string(40u << 10, 'a'));
             spool.clear();
             EXPECT_TRUE(spool.append("d"));
         }},
        {"nothing goes to a disk below its free floor", cli::SpoolLimits{1u << 20, 1ull << 62},
         [](Setting& s) {
             cli::MemoryBudget memory(10);
             cli::Spool spool(memory, s.directory);
             ASSERT_TRUE(spool.append("in memory"));
             EXPECT_FALSE(spool.append("to disk"));
             EXPECT_EQ(contents(spool), "in memory");
             EXPECT_EQ(s.directory->used(), 0u);
         }},
        {"the file is private and has no name while it is in use", roomy,
         [](Setting& s) {
             cli::MemoryBudget none(0);
             cli::Spool spool(none, s.directory);
             ASSERT_TRUE(spool.append("secret"));
             EXPECT_EQ(fs::status(s.folder).permissions(), fs::perms::owner_all);
             EXPECT_EQ(entriesIn(s.folder), 0u);
             const auto open = openFilesIn(s.folder);
             ASSERT_EQ(open.size(), 1u);
             EXPECT_TRUE(open[0].second.ends_with(" (deleted)")) << open[0].second;
             struct stat st {};
             ASSERT_EQ(fstat(open[0].first, &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
         }},
        {"a steady backlog passes many times the budget, and the disk holds what waits", cli::SpoolLimits{256u << 10, 0},
         [](Setting& s) { passSteadyBacklog(s, 16u << 10); }},
        {"where holes cannot be punched, new files take over and the old ones go", cli::SpoolLimits{3u << 20, 0},
         [](Setting& s) {
             s.directory->punchHoles(false);
             passSteadyBacklog(s, 3u << 20);
         }},
        punchesFail("where a punch fails as on a volume that cannot (ENOTSUP), new files take over", ENOTSUP),
        punchesFail("where a punch fails otherwise (EINVAL), new files take over", EINVAL),
        {"a new file that cannot be had leaves the data to the file in use, until one can", {8u << 20, 0, 2},
         [](Setting& s) {
             s.directory->punchHoles(false);
             s.holding.push_back(std::make_unique<cli::Spool>(s.none, s.directory));
             ASSERT_TRUE(s.holding.back()->append("x"));
             cli::Spool spool(s.none, s.directory);
             ASSERT_TRUE(spool.append(std::string(3u << 20, 'a')));
             spool.consume(2u << 20);  // a new file is due from here
             ASSERT_TRUE(spool.append(std::string(1000, 'b'))) << spool.refused();
             EXPECT_EQ(s.directory->openFiles(), 2u);
             s.holding.clear();
             ASSERT_TRUE(spool.append(std::string(1000, 'c'))) << spool.refused();
             EXPECT_EQ(s.directory->openFiles(), 2u);
             EXPECT_EQ(contents(spool), std::string(1u << 20, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
         }},
        {"a file in use takes more after its folder has gone", roomy,
         [](Setting& s) {
             cli::MemoryBudget none(0);
             cli::Spool spool(none, s.directory);
             ASSERT_TRUE(spool.append(std::string(10'000, 'a')));
             fs::remove_all(s.folder);
             ASSERT_TRUE(spool.append(std::string(10'000, 'b'))) << spool.refused();
             EXPECT_EQ(contents(spool), std::string(10'000, 'a') + std::string(10'000, 'b'));
         }},
        {"memory and disk are given back as the data is consumed, cleared or let go", roomy,
         [](Setting& s) {
             cli::MemoryBudget memory(100);
             {
                 cli::Spool spool(memory, s.directory);
                 ASSERT_TRUE(spool.append(std::string(100, 'm')));
                 ASSERT_TRUE(spool.append(std::string(100, 'f')));
                 EXPECT_GT(s.directory->used(), 0u);
                 spool.consume(30);
                 EXPECT_EQ(memory.used(), 70u);
                 spool.consume(100);
                 EXPECT_EQ(memory.used(), 0u);
                 EXPECT_GT(s.directory->used(), 0u);
                 spool.clear();
                 EXPECT_EQ(s.directory->used(), 0u);
                 EXPECT_TRUE(openFilesIn(s.folder).empty());
                 ASSERT_TRUE(spool.append(std::string(100, 'm')));
                 ASSERT_TRUE(spool.append(std::string(100, 'f')));
             }
             EXPECT_EQ(memory.used(), 0u);
             EXPECT_EQ(s.directory->used(), 0u);
             EXPECT_TRUE(openFilesIn(s.folder).empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Setting setting(c.limits);
        c.play(setting);
    }
}

// The folder is the helper's alone, and what helpers that are gone left in it is removed
// when the next one starts; the files of a helper still running stay.
TEST(Spool, TheFolderIsPrivateAndLeftoversOfEndedHelpersAreRemoved) {
    tessaron::testing::TempDir dir;
    const fs::path open = dir / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    cli::SpoolDirectory refused(open, {});
    EXPECT_EQ(refused.unusable(), "The folder " + open.string() + " has unsafe ownership or permissions.");

    const fs::path folder = dir / "EdgeSpool";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string ended = std::to_string(endedProcess()) + "-3.spool";
    const std::string running = std::to_string(getppid()) + "-1.spool";
    // Left by an earlier process that had this one's id.
    const std::string ours = std::to_string(getpid()) + "-7.spool";
    for (const auto& name : {ended, running, ours, std::string("notes.txt")}) tessaron::testing::writeFile(folder / name, "x");
    cli::SpoolDirectory directory(folder, {});
    EXPECT_FALSE(fs::exists(folder / ended));
    EXPECT_FALSE(fs::exists(folder / ours));
    EXPECT_TRUE(fs::exists(folder / running));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// Data that finds no room on disk is refused with the bound it met, in the words the log and
// a stream's close give; a folder that has gone is made again before the next file, and one
// that is unsafe stays refused until it is safe again.
TEST(Spool, EveryRefusalSaysItsCauseAndAFolderThatHasGoneIsMadeAgain) {
    struct Case {
        const char* name;
        cli::SpoolLimits limits;
        std::function<void(Setting&)> before;  // what happens to the folder first
        std::function<std::string(Setting&)> refused;  // empty: the data is taken
    };
    const cli::SpoolLimits roomy{1u << 20, 0, 2};
    const std::vector<Case> cases = {
        {"the budget", cli::SpoolLimits{4u << 10, 0}, nullptr,
         [](Setting&) { return "the helper’s 4 KiB on disk for waiting data were in use"; }},
        {"the free-space floor", cli::SpoolLimits{1u << 20, 1ull << 62}, nullptr,
         [](Setting&) { return "the disk had no room for waiting data above the 4294967296 GiB the helper leaves free"; }},
        {"the files the helper may open", roomy,
         [](Setting& s) {
             for (int i = 0; i < 2; ++i) {
                 s.holding.push_back(std::make_unique<cli::Spool>(s.none, s.directory));
                 ASSERT_TRUE(s.holding.back()->append("x"));
             }
         },
         [](Setting&) { return "the helper’s 2 files for waiting data were open"; }},
        {"a folder that has gone is made again", roomy, [](Setting& s) { fs::remove_all(s.folder); }, nullptr},
        {"a folder made unsafe", roomy, [](Setting& s) { fs::permissions(s.folder, fs::perms::all); },
         [](Setting& s) {
             return "no folder for waiting data could be used (the folder " + s.folder.string() +
                    " has unsafe ownership or permissions)";
         }},
        {"a write that fails", roomy,
         [](Setting&) {
             // Files may not grow past 8 KiB: the write fails with the system's words.
             signal(SIGXFSZ, SIG_IGN);
             const rlimit small{8u << 10, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [](Setting&) { return "waiting data could not be written to disk (File too large)"; }},
    };
    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Setting s(c.limits);
        if (c.before) c.before(s);
        cli::MemoryBudget none(0);
        cli::Spool spool(none, s.directory);
        const bool taken = spool.append(std::string(16u << 10, 'd'));
        setrlimit(RLIMIT_FSIZE, &unlimited);
        if (!c.refused) {
            EXPECT_TRUE(taken) << spool.refused();
            EXPECT_EQ(contents(spool), std::string(16u << 10, 'd'));
            EXPECT_EQ(fs::status(s.folder).permissions(), fs::perms::owner_all);
            continue;
        }
        EXPECT_FALSE(taken);
        EXPECT_EQ(spool.refused(), c.refused(s));
        EXPECT_TRUE(spool.empty());
    }
    // An unsafe folder made safe again is used again.
    Setting s(cli::SpoolLimits{1u << 20, 0});
    fs::permissions(s.folder, fs::perms::all);
    cli::MemoryBudget none(0);
    cli::Spool spool(none, s.directory);
    EXPECT_FALSE(spool.append("x"));
    fs::permissions(s.folder, fs::perms::owner_all);
    EXPECT_TRUE(spool.append("x")) << spool.refused();
}
