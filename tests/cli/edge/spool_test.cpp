// The spool that data waiting for a reader is kept in: memory within its budgets, then an
// unlinked private file within the helper's disk budget, in a folder of its own.

#include "cli/edge/spool.h"

#include "host/error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tessaron;
namespace fs = std::filesystem;

namespace {

// Everything the spool holds, read back from its start in small views (so that a view ends
// at the switch from memory to the file, and reads of the file are partial).
std::string contents(const cli::Spool& spool) {
    std::string all;
    char scratch[7];
    for (std::string_view part; !(part = spool.view(all.size(), scratch, sizeof scratch)).empty();) all += part;
    return all;
}

// The descriptors of this process open on files in `folder`, with their link targets.
std::vector<std::pair<int, std::string>> openFilesIn(const fs::path& folder) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(folder.string() + "/", 0) == 0) found.emplace_back(std::stoi(entry.path().filename()), target);
    }
    return found;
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

struct Setting {
    tessaron::testing::TempDir dir;
    fs::path folder = dir / "EdgeSpool";
    std::shared_ptr<cli::SpoolDirectory> directory;
    explicit Setting(cli::SpoolLimits limits) : directory(std::make_shared<cli::SpoolDirectory>(folder, limits)) {}
};

}  // namespace

TEST(Spool, KeepsDataInOrderInMemoryThenOnDiskWithinItsBudgets) {
    struct Case {
        const char* name;
        cli::SpoolLimits limits;
        std::function<void(Setting&)> play;
    };
    const cli::SpoolLimits roomy{1u << 20, 0};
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
    try {
        cli::SpoolDirectory refused(open, {});
        ADD_FAILURE() << "a folder others can read was taken";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "The folder " + open.string() + " has unsafe ownership or permissions.");
    }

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
