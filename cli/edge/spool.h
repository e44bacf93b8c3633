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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
};

// The log's and a stream_close's words for data refused because the disk budget was in use
// ("the helper’s 1 GiB on disk for waiting data were in use").
std::string spoolFullWords(const SpoolLimits& limits);

// A descriptor that closes itself.
class SpoolFile {
public:
    SpoolFile() = default;
    explicit SpoolFile(int fd) : fd_(fd) {}
    SpoolFile(SpoolFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SpoolFile& operator=(SpoolFile&& other) noexcept;
    ~SpoolFile();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The spool folder of one helper process and its disk budget; shared by the process's
// tunnel connections, which run on threads of their own (thread-safe).
class SpoolDirectory {
public:
    // Creates `folder` (0700) if need be, requires it private to this user, and removes the
    // files that helpers no longer running left in it. Throws the folder's error sentence.
    SpoolDirectory(std::filesystem::path folder, SpoolLimits limits);
    // ~/Library/Caches/Tessaron/EdgeSpool with the default limits.
    static std::shared_ptr<SpoolDirectory> forThisUser(SpoolLimits limits = {});

    // A new file, 0600, already unlinked; an empty SpoolFile when none can be made.
    SpoolFile createFile();
    // Holds `bytes` more of disk for a file, when they fit in the budget and leave the floor
    // free; all or nothing.
    bool reserve(std::uint64_t bytes);
    void release(std::uint64_t bytes);
    std::uint64_t used() const;
    const SpoolLimits& limits() const { return limits_; }

private:
    std::filesystem::path folder_;
    SpoolLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
};

// Bytes in order, waiting for a reader: those appended while `memory` has room are kept in
// memory, and once one had to go to disk, every later one goes there too (so the order
// holds) until the file part has been consumed. Used on one thread; gives back what it
// holds when destroyed.
class Spool {
public:
    Spool(MemoryBudget& memory, std::shared_ptr<SpoolDirectory> directory);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends all of `bytes`, or nothing and false when neither memory nor disk has room
    // (or a file could not be written).
    bool append(std::string_view bytes);
    // Bytes appended and not consumed, and how many of them are in memory.
    std::uint64_t size() const { return memoryBytes_ + fileBytes_; }
    std::uint64_t inMemory() const { return memoryBytes_; }
    bool empty() const { return size() == 0; }
    // Up to `room` contiguous bytes from `offset` (counted from the first byte not consumed):
    // a view into memory, or bytes read from the file into `scratch` (which has `room` bytes).
    // Empty at or past the end; throws the file's error sentence when a read fails.
    std::string_view view(std::uint64_t offset, char* scratch, std::size_t room) const;
    // Drops `bytes` from the front, giving back their memory or disk.
    void consume(std::uint64_t bytes);
    // Drops everything.
    void clear();

private:
    MemoryBudget& memory_;
    std::shared_ptr<SpoolDirectory> directory_;
    // In memory, in order, from pieces_[firstPiece_] at pieceStart_ (a vector: a spool that
    // never holds a byte allocates nothing).
    std::vector<std::string> pieces_;
    std::size_t firstPiece_ = 0;
    std::size_t pieceStart_ = 0;
    std::uint64_t memoryBytes_ = 0;
    SpoolFile file_;
    std::uint64_t fileStart_ = 0;     // the first byte not consumed in the file
    std::uint64_t fileBytes_ = 0;     // bytes in the file not consumed
    std::uint64_t reserved_ = 0;      // disk held for the file
};

}  // namespace tessaron::cli
