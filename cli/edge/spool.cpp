/*
 * Keeps ordered bytes for a slow reader. Spool appends into memory pieces while the MemoryBudget
 * chain has room, then into unlinked files from a shared SpoolDirectory, which counts open files
 * and reserves disk blocks against the helper's budget and free-space floor. Consuming drops bytes
 * from the front: it gives memory back to the budget and returns disk either by punching holes in
 * read blocks or, where punching fails, by starting a new file. SpoolFile ties each descriptor's
 * life to the directory's open-file count. The directory's mutex guards its counters, while a
 * Spool and its MemoryBudget are used on one thread.
 */
#include "cli/edge/spool.h"

#include "cli/edge/tunnel_sizes.h"
#include "host/error.h"
#include "host/paths.h"
#include "host/private_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tessaron::cli {

namespace fs = std::filesystem;

namespace {

// The name of a spool file: the process that made it and a count, so that the files of a
// helper still running are told from those of one that was killed.
std::string fileName(pid_t pid, std::uint64_t count) {
    return std::to_string(pid) + "-" + std::to_string(count) + ".spool";
}

// A name counts only in the form "<digits>-….spool". "123-4.spool", for example, yields pid 123.
bool leftBehind(const std::string& name) {
    const auto dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || !name.ends_with(".spool")) return false;
    pid_t pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        // The cap is checked before each multiply, so pid stays at most 1,000,000,009 and within
        // int range.
        if (name[i] < '0' || name[i] > '9' || pid > 100'000'000) return false;
        pid = pid * 10 + (name[i] - '0');
    }
    // This process unlinks its own files as soon as they open, so a name still carrying this pid
    // is treated as left over.
    if (pid == ::getpid()) return true;
    // Signal 0 sends nothing and only checks whether the process exists. ESRCH means it does not,
    // while EPERM (a live process of another user) keeps the file.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Writes all of `bytes` at `at`; the system's words for the failure, or empty.
std::string writeAllAt(int fd, std::string_view bytes, std::uint64_t at) {
    while (!bytes.empty()) {
        // pwrite uses the explicit offset, never the file position. A short write continues where
        // it stopped, and a write of 0 bytes is reported as ENOSPC.
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::strerror(n < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The file system's block for a file: what its disk is counted in.
std::uint64_t blockOf(int fd) {
    struct stat st {};
    // A failed stat, a size outside 512 B to 1 MiB, or a size that is not a power of two falls
    // back to 4096. The test clears the lowest set bit: 4096 & 4095 is 0, but 3000 & 2999 is not.
    if (::fstat(fd, &st) != 0 || st.st_blksize < 512 || st.st_blksize > (1 << 20) ||
        (st.st_blksize & (st.st_blksize - 1)) != 0) {
        return 4096;
    }
    return static_cast<std::uint64_t>(st.st_blksize);
}

// "The folder /x has unsafe …." as words within a sentence: "the folder /x has unsafe …".
std::string within(std::string sentence) {
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    // The first letter is lowercased only when the second character sorts after 'Z' (or there is
    // none). So "The folder /x…" becomes "the folder /x…", while "IO…" keeps its capital.
    if (!sentence.empty() && sentence[0] >= 'A' && sentence[0] <= 'Z' && (sentence.size() < 2 || sentence[1] > 'Z')) {
        sentence[0] = static_cast<char>(sentence[0] - 'A' + 'a');
    }
    return sentence;
}

}  // namespace

// The whole chain is checked before any count changes, so a refusal at any level leaves every
// level untouched. Written as used_ > limit_ - bytes, the test cannot overflow: with limit 10,
// used 7 and 4 bytes, 7 > 6 refuses.
bool MemoryBudget::tryTake(std::size_t bytes) {
    for (const MemoryBudget* budget = this; budget; budget = budget->parent_) {
        if (bytes > budget->limit_ || budget->used_ > budget->limit_ - bytes) return false;
    }
    for (MemoryBudget* budget = this; budget; budget = budget->parent_) budget->used_ += bytes;
    return true;
}

MemoryBudget::Hold MemoryBudget::holdAnyway(std::size_t bytes) {
    // No check is made, so used_ may pass limit_. While it does, tryTake at that level refuses any
    // amount, since limit_ - bytes is then always below used_.
    for (MemoryBudget* budget = this; budget; budget = budget->parent_) budget->used_ += bytes;
    return Hold(*this, bytes);
}

void MemoryBudget::give(std::size_t bytes) {
    // Each level drops by at most what it holds, so giving back too much stops at zero rather than
    // wrapping.
    for (MemoryBudget* budget = this; budget; budget = budget->parent_) budget->used_ -= std::min(bytes, budget->used_);
}

// The phrases have no capital and no final period so that they fit after "…: ". A folder's
// sentence is passed through within() for the same reason.
std::string spoolRefusedWords(SpoolRefusal refusal, const SpoolLimits& limits, const std::string& detail) {
    switch (refusal) {
    case SpoolRefusal::budget:
        return "the helper’s " + amountText(limits.diskBytes) + " on disk for waiting data were in use";
    case SpoolRefusal::floor:
        return "the disk had no room for waiting data above the " + amountText(limits.freeFloorBytes) +
               " the helper leaves free";
    case SpoolRefusal::folder:
        return "no folder for waiting data could be used (" + within(detail) + ")";
    case SpoolRefusal::files:
        // With no detail, the helper's own file limit was met. With the system's words (EMFILE or
        // ENFILE from createFile), the process or system ran out of descriptors.
        if (detail.empty()) return "the helper’s " + std::to_string(limits.files) + " files for waiting data were open";
        return "no descriptor was left for a file of waiting data (" + detail + ")";
    case SpoolRefusal::write:
        return "waiting data could not be written to disk (" + detail + ")";
    }
    return {};
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
    if (this != &other) {
        // Closing this file first lowers the owner's count for it. The other then keeps its owner
        // but holds fd -1, so its destructor closes and uncounts nothing.
        reset();
        fd_ = other.fd_;
        owner_ = other.owner_;
        other.fd_ = -1;
    }
    return *this;
}

SpoolFile::~SpoolFile() { reset(); }

void SpoolFile::reset() {
    // Only an open descriptor lowers the directory's count, so each file counted in createFile is
    // uncounted once.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (owner_) owner_->fileClosed();
}

SpoolDirectory::SpoolDirectory(fs::path folder, SpoolLimits limits) : folder_(std::move(folder)), limits_(limits) {
    // The lock is taken because prepare() expects mutex_ held.
    const std::lock_guard lock(mutex_);
    unusable_ = prepare();
    if (!unusable_.empty()) return;
    std::error_code ec;
    // A failed remove sets ec, which ends the scan there. A successful one clears ec, so the scan
    // goes on.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (leftBehind(name)) fs::remove(it->path(), ec);
    }
}

std::shared_ptr<SpoolDirectory> SpoolDirectory::forThisUser(SpoolLimits limits) {
    const auto caches = paths::caches();
    // With no caches folder the path is empty, and prepare() turns that into the unusable sentence
    // instead of failing construction.
    return std::make_shared<SpoolDirectory>(caches ? *caches / "Tessaron" / "EdgeSpool" : fs::path(), limits);
}

std::string SpoolDirectory::prepare() {
    if (folder_.empty()) return "The helper has no home folder to keep waiting data in.";
    try {
        private_file::createDirectories(folder_);
        private_file::requirePrivateDirectory(folder_, ::geteuid());
    } catch (const std::exception& e) {
        // The private_file helpers report problems as exceptions. Their message becomes the
        // sentence stored in unusable_.
        return e.what();
    }
    return {};
}

std::string SpoolDirectory::unusable() const {
    const std::lock_guard lock(mutex_);
    return unusable_;
}

SpoolFile SpoolDirectory::createFile(std::string& refused) {
    // Counted for the process, not the folder object: each runner of one helper may have its
    // own object for the same folder, and their files' names must differ.
    static std::atomic<std::uint64_t> created{0};
    const std::lock_guard lock(mutex_);
    // The file limit is checked before the folder, so a full count refuses with no detail.
    if (openFiles_ >= limits_.files) {
        refused = spoolRefusedWords(SpoolRefusal::files, limits_);
        return {};
    }
    // The folder is looked at again for each file: one that has gone since (the platform
    // clears caches when the disk runs low) is made again, and one made unsafe is refused.
    unusable_ = prepare();
    // The loop runs only while the folder is usable. Each attempt takes a fresh count, O_EXCL
    // refuses an existing name and O_NOFOLLOW refuses a symbolic link.
    for (int attempt = 0; unusable_.empty(); ++attempt) {
        const fs::path path = folder_ / fileName(::getpid(), ++created);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(path.c_str());
            ++openFiles_;
            return SpoolFile(fd, this);
        }
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            refused = spoolRefusedWords(SpoolRefusal::files, limits_, std::strerror(error));
            return {};
        }
        // Only the first ENOENT retries, after remaking the folder. If prepare() fails, the loop
        // ends at the refusal after it. A second ENOENT refuses with the system's words.
        if (error == ENOENT && attempt == 0) {
            // Gone between the look and the file.
            unusable_ = prepare();
            continue;
        }
        refused = spoolRefusedWords(SpoolRefusal::folder, limits_,
                                    "No file could be made in " + folder_.string() + ": " + std::strerror(error));
        return {};
    }
    refused = spoolRefusedWords(SpoolRefusal::folder, limits_, unusable_);
    return {};
}

void SpoolDirectory::fileClosed() {
    const std::lock_guard lock(mutex_);
    if (openFiles_ > 0) --openFiles_;
}

bool SpoolDirectory::reserve(std::uint64_t bytes, int fd, std::string& refused) {
    const std::lock_guard lock(mutex_);
    // Both bounds are checked before used_ changes, written as subtractions so nothing overflows.
    // For example, with a 2 GiB floor, 2.5 GiB free and a 600 MiB request, only 512 MiB lie above
    // the floor, so the request is refused.
    if (bytes > limits_.diskBytes || used_ > limits_.diskBytes - bytes) {
        refused = spoolRefusedWords(SpoolRefusal::budget, limits_);
        return false;
    }
    // The file's own file system: the folder may have gone since the file was made.
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) {
        refused = spoolRefusedWords(SpoolRefusal::write, limits_, std::strerror(errno));
        return false;
    }
    // f_bavail counts the blocks available to unprivileged processes, in units of f_frsize.
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < limits_.freeFloorBytes || free - limits_.freeFloorBytes < bytes) {
        refused = spoolRefusedWords(SpoolRefusal::floor, limits_);
        return false;
    }
    used_ += bytes;
    return true;
}

void SpoolDirectory::release(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    // Releasing more than is held stops at zero.
    used_ -= std::min(bytes, used_);
}

int SpoolDirectory::punchHole(int fd, std::uint64_t at, std::uint64_t length) const {
    // A failure set by failPunches is returned before any system call.
    if (const int failure = punchFailure_) return failure;
    for (;;) {
#if defined(FALLOC_FL_PUNCH_HOLE)
        // FALLOC_FL_KEEP_SIZE frees the blocks without shrinking the file, so later offsets stay
        // valid. Only EINTR is retried.
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                        static_cast<off_t>(length)) == 0) {
            return 0;
        }
#elif defined(F_PUNCHHOLE)
        fpunchhole_t hole{};
        hole.fp_offset = static_cast<off_t>(at);
        hole.fp_length = static_cast<off_t>(length);
        if (::fcntl(fd, F_PUNCHHOLE, &hole) == 0) return 0;
#else
        (void)fd, (void)at, (void)length;
        return EOPNOTSUPP;
#endif
        if (errno != EINTR) return errno;
    }
}

std::uint64_t SpoolDirectory::used() const {
    const std::lock_guard lock(mutex_);
    return used_;
}

std::size_t SpoolDirectory::openFiles() const {
    const std::lock_guard lock(mutex_);
    return openFiles_;
}

Spool::Spool(MemoryBudget& memory, std::shared_ptr<SpoolDirectory> directory)
    : memory_(memory), directory_(std::move(directory)) {}

Spool::~Spool() { clear(); }

bool Spool::append(std::string_view bytes) {
    if (bytes.empty()) return true;
    // Memory is used only while no file exists, so new bytes never overtake bytes already on disk.
    // The budget is taken for the whole chunk before any copy.
    if (files_.empty() && memory_.tryTake(bytes.size())) {
        memoryBytes_ += bytes.size();
        // Fill the last piece up to its size, then new pieces, each at the size it holds.
        if (!pieces_.empty() && pieces_.back().size() < sizes::spoolPieceBytes && pieces_.back().capacity() > pieces_.back().size()) {
            const std::size_t room = std::min(pieces_.back().capacity() - pieces_.back().size(), bytes.size());
            pieces_.back().append(bytes.substr(0, room));
            bytes.remove_prefix(room);
        }
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), sizes::spoolPieceBytes);
            pieces_.emplace_back(bytes.substr(0, take));
            bytes.remove_prefix(take);
        }
        return true;
    }
    return appendToDisk(bytes);
}

bool Spool::appendToDisk(std::string_view bytes) {
    if (!directory_) {
        refused_ = spoolRefusedWords(SpoolRefusal::folder, {}, "The helper has no folder for waiting data.");
        return false;
    }
    // A second file starts only when punching is off, there is one file, at least
    // newSpoolFileAfterBytes of it have been read, and the read part is at least as large as the
    // waiting part. For example, start 64 MiB and end 100 MiB leave 36 MiB waiting, and 64 ≥ 36.
    const bool startNewFile = files_.empty() || (files_.size() == 1 && !punch_ && files_[0].start >= sizes::newSpoolFileAfterBytes &&
                                                 files_[0].start >= files_[0].end - files_[0].start);
    if (startNewFile) {
        DiskFile next;
        std::string refused;
        next.file = directory_->createFile(refused);
        if (next.file) {
            if (files_.empty()) {
                // Block size and punching are settled by the first file. Because punch_ is ANDed
                // with the directory's setting, it can only turn off.
                block_ = blockOf(next.file.fd());
                punch_ = punch_ && directory_->punchesHoles();
            }
            files_.push_back(std::move(next));
        } else if (files_.empty()) {
            refused_ = std::move(refused);
            return false;
        }
        // Otherwise the file in use goes on growing until a new one can be had.
    }
    DiskFile& file = files_.back();
    // Positions are rounded up to whole blocks, so grow counts only blocks not yet held. With
    // block 4096 and end 5000, 200 more bytes round to 8192 both ways (grow 0), while 4000 more
    // give 12288 − 8192 = 4096.
    const auto blocksTo = [this](std::uint64_t at) { return (at + block_ - 1) / block_ * block_; };
    const std::uint64_t grow = blocksTo(file.end + bytes.size()) - blocksTo(file.end);
    if (grow > 0 && !directory_->reserve(grow, file.file.fd(), refused_)) {
        // A file with nothing written is dropped, which closes its descriptor and uncounts it. A
        // file holding data stays.
        if (file.end == 0) files_.pop_back();
        return false;
    }
    // The blocks are held before writing. A failed write leaves end unchanged, so size() excludes
    // the bytes, while held keeps the blocks until the file closes.
    file.held += grow;
    if (const std::string failed = writeAllAt(file.file.fd(), bytes, file.end); !failed.empty()) {
        refused_ = spoolRefusedWords(SpoolRefusal::write, directory_->limits(), failed);
        return false;
    }
    file.end += bytes.size();
    diskBytes_ += bytes.size();
    return true;
}

std::string_view Spool::view(std::uint64_t offset, char* scratch, std::size_t room) const {
    // Offsets below memoryBytes_ are served only from memory. The first piece is partly consumed,
    // so pieceStart_ is added. For example, with pieceStart_ 10, pieces of 50 and 50, and offset
    // 45, at is 55, which lands at byte 5 of the second piece. A view never crosses a piece's end.
    if (offset < memoryBytes_) {
        std::uint64_t at = offset + pieceStart_;
        for (std::size_t i = firstPiece_; i < pieces_.size(); ++i) {
            const std::string& piece = pieces_[i];
            if (at < piece.size()) {
                const std::size_t take = std::min<std::uint64_t>(piece.size() - at, room);
                return std::string_view(piece).substr(static_cast<std::size_t>(at), take);
            }
            at -= piece.size();
        }
        return {};
    }
    offset -= memoryBytes_;
    // Whole files are skipped by their waiting bytes. In the file that holds the offset, pread
    // fills scratch from start + offset, and a 0-byte read is reported as EIO.
    for (const DiskFile& file : files_) {
        const std::uint64_t waiting = file.end - file.start;
        if (offset >= waiting) {
            offset -= waiting;
            continue;
        }
        const std::size_t want = std::min<std::uint64_t>(waiting - offset, room);
        std::size_t done = 0;
        while (done < want) {
            const ssize_t n = ::pread(file.file.fd(), scratch + done, want - done,
                                      static_cast<off_t>(file.start + offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                throw SystemError("The helper could not read waiting data back from disk: " +
                                      std::string(std::strerror(n < 0 ? errno : EIO)) + ".",
                                  n < 0 ? errno : EIO);
            }
            done += static_cast<std::size_t>(n);
        }
        return std::string_view(scratch, done);
    }
    return {};
}

void Spool::consume(std::uint64_t bytes) {
    // Memory is consumed before disk, matching the order view() uses.
    const std::uint64_t fromMemory = std::min(bytes, memoryBytes_);
    memoryBytes_ -= fromMemory;
    memory_.give(static_cast<std::size_t>(fromMemory));
    std::uint64_t left = fromMemory;
    while (left > 0 && firstPiece_ < pieces_.size()) {
        const std::size_t rest = pieces_[firstPiece_].size() - pieceStart_;
        if (left < rest) {
            pieceStart_ += static_cast<std::size_t>(left);
            left = 0;
        } else {
            left -= rest;
            // Swapping with an empty string frees the piece's buffer but keeps its slot, so
            // firstPiece_ stays a valid index.
            std::string().swap(pieces_[firstPiece_++]);
            pieceStart_ = 0;
        }
    }
    // The consumed pieces' places go once they are most of the list.
    if (firstPiece_ == pieces_.size()) {
        pieces_.clear();
        firstPiece_ = 0;
    } else if (firstPiece_ >= 16 && firstPiece_ * 2 >= pieces_.size()) {
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(firstPiece_));
        firstPiece_ = 0;
    }
    bytes -= fromMemory;
    while (bytes > 0 && !files_.empty()) {
        DiskFile& front = files_.front();
        const std::uint64_t take = std::min(bytes, front.end - front.start);
        front.start += take;
        diskBytes_ -= take;
        bytes -= take;
        // A file wholly read goes with its disk; once none is left, memory takes the next
        // bytes again while it has room.
        if (front.start == front.end) {
            closeFront();
        } else {
            giveBackRead(front);
        }
    }
}

void Spool::giveBackRead(DiskFile& file) {
    if (!punch_) return;
    // Only whole blocks before start are given back. With block 4096, heldFrom 0 and start 10000,
    // readTo is 8192, so 8192 bytes are punched and released and heldFrom moves there. The partly
    // read block stays held.
    const std::uint64_t readTo = file.start / block_ * block_;
    if (readTo <= file.heldFrom) return;
    if (directory_->punchHole(file.file.fd(), file.heldFrom, readTo - file.heldFrom) != 0) {
        // This file system keeps what was read until the file goes (volumes that cannot punch
        // answer with various errors): new files take over.
        punch_ = false;
        // The shared directory is told as well, so files started later by any spool sharing it
        // begin with punching off.
        directory_->punchHoles(false);
        return;
    }
    directory_->release(readTo - file.heldFrom);
    file.held -= readTo - file.heldFrom;
    file.heldFrom = readTo;
}

void Spool::closeFront() {
    // Every block still held for the file is released. Erasing it destroys its SpoolFile, which
    // closes the descriptor and lowers the directory's open count.
    directory_->release(files_.front().held);
    files_.erase(files_.begin());
}

void Spool::clear() {
    // The memory is given back in one call. Then every file closes, so nothing stays reserved once
    // the destructor runs this.
    memory_.give(static_cast<std::size_t>(memoryBytes_));
    memoryBytes_ = 0;
    pieces_.clear();
    firstPiece_ = 0;
    pieceStart_ = 0;
    while (!files_.empty()) closeFront();
    diskBytes_ = 0;
}

}  // namespace tessaron::cli
