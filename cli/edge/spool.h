#pragma once
// Where the edge tunnel keeps the data that waits for a reader: in memory while its budget
// has room, then in a private file on disk, as a web server keeps large request bodies in
// temporary files. A request's body waiting for its local service, an answer waiting to be
// sent to the edge and a stream's data waiting for its local reader all wait here, so the
// connection's frames are read on whatever a local service does, and what a connection
// holds in memory stays within its budget.
//
// The files live in one folder of the user's caches (~/Library/Caches/Tessaron/EdgeSpool),
// 0700; each file is created 0600 and unlinked at once, so that it is gone with the last
// descriptor, however the helper ends. The leftovers of a helper killed between the two
// steps are removed when the next one starts. All spools of one helper share a disk
// budget (1 GiB by default), and never take the disk below a floor of free space.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::cli {

// A count of bytes held in memory, within a limit and within that of its parent (a stream's
// share within its connection's). Used on one thread.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit, MemoryBudget* parent = nullptr) : limit_(limit), parent_(parent) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` when they fit here and in every parent; all or nothing.
    bool tryTake(std::size_t bytes);
    // Gives back bytes taken (here and in every parent).
    void give(std::size_t bytes);
    std::size_t used() const { return used_; }

    // Bytes taken from a budget, given back when the hold goes; empty when nothing was taken.
    class Hold {
    public:
        Hold() = default;
        Hold(MemoryBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
        Hold(Hold&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Hold& operator=(Hold&& other) noexcept {
            std::swap(budget_, other.budget_);
            std::swap(bytes_, other.bytes_);
            return *this;
        }
        ~Hold() {
            if (budget_) budget_->give(bytes_);
        }
        explicit operator bool() const { return budget_ != nullptr; }

    private:
        MemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };
    // A hold on `bytes`, or an empty one when they do not fit (as tryTake).
    Hold hold(std::size_t bytes) { return tryTake(bytes) ? Hold(*this, bytes) : Hold(); }
    // A hold on `bytes` already in memory, whether they fit or not: what is held beyond the
    // limit leaves no room for others until it is given back.
    Hold holdAnyway(std::size_t bytes);
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    MemoryBudget* parent_;
    std::size_t used_ = 0;
};

// The disk that one helper's spool files may take.
struct SpoolLimits {
    std::uint64_t diskBytes = 1ull << 30;
    // Left free on the spool folder's file system, whatever the budget says.
    std::uint64_t freeFloorBytes = 2ull << 30;
    // Files open at once for all of a helper's spools (each holds a descriptor).
    std::size_t files = 1024;
};

// Why data found no room on disk: the bound it met, in the words the log and a stream's
// "stream_close" give after "…: " or ", and " ("the helper’s 1 GiB on disk for waiting
// data were in use"). `detail` is the folder's error sentence or the system's words.
enum class SpoolRefusal { budget, floor, folder, files, write };
std::string spoolRefusedWords(SpoolRefusal refusal, const SpoolLimits& limits, const std::string& detail = {});

class SpoolDirectory;

// A descriptor that closes itself, and counts itself among its folder's open files.
class SpoolFile {
public:
    SpoolFile() = default;
    SpoolFile(int fd, SpoolDirectory* owner) : fd_(fd), owner_(owner) {}
    SpoolFile(SpoolFile&& other) noexcept : fd_(other.fd_), owner_(other.owner_) { other.fd_ = -1; }
    SpoolFile& operator=(SpoolFile&& other) noexcept;
    ~SpoolFile();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset();
    int fd_ = -1;
    SpoolDirectory* owner_ = nullptr;
};

// The spool folder of one helper process and its disk budget; shared by the process's
// tunnel connections, which run on threads of their own (thread-safe).
class SpoolDirectory {
public:
    // Makes `folder` (0700) if need be, requires it private to this user, and removes the
    // files that helpers no longer running left in it. A folder that cannot be used is
    // looked at again at the next file (unusable() says why until then).
    SpoolDirectory(std::filesystem::path folder, SpoolLimits limits);
    // ~/Library/Caches/Tessaron/EdgeSpool with the default limits.
    static std::shared_ptr<SpoolDirectory> forThisUser(SpoolLimits limits = {});

    // Why the folder could not be used when last looked at (its error sentence), or empty.
    std::string unusable() const;
    // A new file, 0600, already unlinked; the folder is made again first when it has gone.
    // An empty SpoolFile and the refusal's words in `refused` when none can be had.
    SpoolFile createFile(std::string& refused);
    // Holds `bytes` more of disk for the file `fd`, when they fit in the budget and leave the
    // floor free on its file system; all or nothing, the refusal's words in `refused` when not.
    bool reserve(std::uint64_t bytes, int fd, std::string& refused);
    void release(std::uint64_t bytes);
    std::uint64_t used() const;
    std::size_t openFiles() const;
    const SpoolLimits& limits() const { return limits_; }
    // Whether what was read of a file is given back to the disk by punching holes in it
    // (where the file system cannot, a spool starts a new file instead); tests turn it off.
    bool punchesHoles() const { return punchHoles_; }
    void punchHoles(bool punch) { punchHoles_ = punch; }
    // Gives the blocks of [at, at + length) of the file `fd` back to the file system: 0, or
    // the error that kept it from doing so.
    int punchHole(int fd, std::uint64_t at, std::uint64_t length) const;
    // Tests make every punch fail with `error`, as a file system that cannot punch would.
    void failPunches(int error) { punchFailure_ = error; }

private:
    friend class SpoolFile;
    // Makes the folder and checks it; its error sentence, or empty. Called with mutex_ held.
    std::string prepare();
    void fileClosed();

    std::filesystem::path folder_;
    SpoolLimits limits_;
    mutable std::mutex mutex_;
    std::string unusable_;
    std::uint64_t used_ = 0;
    std::size_t openFiles_ = 0;
    std::atomic<bool> punchHoles_ = true;
    std::atomic<int> punchFailure_ = 0;
};

// Bytes in order, waiting for a reader: those appended while `memory` has room are kept in
// memory, and once one had to go to disk, every later one goes there too (so the order
// holds) until the disk part has been consumed. The disk holds what waits, not what has
// passed: what was read of a file is given back as it is read (holes punched in it, or,
// where the file system cannot, a new file started once the read part is most of the old
// one), and disk is counted in the file system's blocks. Used on one thread; gives back
// what it holds when destroyed.
class Spool {
public:
    Spool(MemoryBudget& memory, std::shared_ptr<SpoolDirectory> directory);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends all of `bytes`, or nothing and false when neither memory nor disk has room
    // (or a file could not be written): refused() then says why. Where a new file is due but
    // none can be had, the current file takes the bytes while the disk budget allows.
    bool append(std::string_view bytes);
    // The words of the last refusal ("the helper’s 1 GiB on disk for waiting data were in
    // use"), or empty.
    const std::string& refused() const { return refused_; }
    // Bytes appended and not consumed, and how many of them are in memory.
    std::uint64_t size() const { return memoryBytes_ + diskBytes_; }
    std::uint64_t inMemory() const { return memoryBytes_; }
    bool empty() const { return size() == 0; }
    // Up to `room` contiguous bytes from `offset` (counted from the first byte not consumed):
    // a view into memory, or bytes read from a file into `scratch` (which has `room` bytes).
    // Empty at or past the end; throws the file's error sentence when a read fails.
    std::string_view view(std::uint64_t offset, char* scratch, std::size_t room) const;
    // Drops `bytes` from the front, giving back their memory or disk.
    void consume(std::uint64_t bytes);
    // Drops everything.
    void clear();

private:
    // One file of the disk part: bytes [start, end) wait in it, and the blocks from heldFrom
    // to the end are held in the directory's budget.
    struct DiskFile {
        SpoolFile file;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t heldFrom = 0;
        std::uint64_t held = 0;
    };
    bool appendToDisk(std::string_view bytes);
    // Gives back the blocks of the front file that were wholly read.
    void giveBackRead(DiskFile& file);
    void closeFront();

    MemoryBudget& memory_;
    std::shared_ptr<SpoolDirectory> directory_;
    // In memory, in order, from pieces_[firstPiece_] at pieceStart_ (a vector: a spool that
    // never holds a byte allocates nothing).
    std::vector<std::string> pieces_;
    std::size_t firstPiece_ = 0;
    std::size_t pieceStart_ = 0;
    std::uint64_t memoryBytes_ = 0;
    // On disk, after the memory part: read from the front file, written to the back one (two
    // only while an old file whose holes could not be punched is read to its end).
    std::vector<DiskFile> files_;
    std::uint64_t diskBytes_ = 0;
    std::uint64_t block_ = 4096;
    bool punch_ = true;
    std::string refused_;
};

}  // namespace tessaron::cli
