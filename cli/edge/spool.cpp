#include "cli/edge/spool.h"

#include "cli/edge/stream_budgets.h"
#include "host/error.h"
#include "host/paths.h"
#include "host/private_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tessaron::cli {

namespace fs = std::filesystem;

namespace {

// Memory is held in pieces of at most this size (a stream frame's payload makes one), each
// allocated at the size it holds.
constexpr std::size_t pieceBytes = 256u << 10;
// Disk is held for a file in steps of this size, so that the free space is looked at
// once a step rather than once a write.
constexpr std::uint64_t diskStep = 1u << 20;

// The name of a spool file: the process that made it and a count, so that the files of a
// helper still running are told from those of one that was killed.
std::string fileName(pid_t pid, std::uint64_t count) {
    return std::to_string(pid) + "-" + std::to_string(count) + ".spool";
}

bool leftBehind(const std::string& name) {
    const auto dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || !name.ends_with(".spool")) return false;
    pid_t pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 100'000'000) return false;
        pid = pid * 10 + (name[i] - '0');
    }
    if (pid == ::getpid()) return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void writeAllAt(int fd, std::string_view bytes, std::uint64_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw SystemError("The helper could not write waiting data to disk: " +
                                          std::string(std::strerror(n < 0 ? errno : ENOSPC)) + ".",
                                      n < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

bool MemoryBudget::tryTake(std::size_t bytes) {
    for (const MemoryBudget* budget = this; budget; budget = budget->parent_) {
        if (bytes > budget->limit_ || budget->used_ > budget->limit_ - bytes) return false;
    }
    for (MemoryBudget* budget = this; budget; budget = budget->parent_) budget->used_ += bytes;
    return true;
}

void MemoryBudget::give(std::size_t bytes) {
    for (MemoryBudget* budget = this; budget; budget = budget->parent_) budget->used_ -= std::min(bytes, budget->used_);
}

std::string spoolFullWords(const SpoolLimits& limits) {
    return "the helper’s " + amountText(limits.diskBytes) + " on disk for waiting data were in use";
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

SpoolDirectory::SpoolDirectory(fs::path folder, SpoolLimits limits) : folder_(std::move(folder)), limits_(limits) {
    private_file::createDirectories(folder_);
    private_file::requirePrivateDirectory(folder_, ::geteuid());
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (leftBehind(name)) fs::remove(it->path(), ec);
    }
}

std::shared_ptr<SpoolDirectory> SpoolDirectory::forThisUser(SpoolLimits limits) {
    const auto caches = paths::caches();
    if (!caches) throw Error("The helper has no home folder to keep waiting data in.");
    return std::make_shared<SpoolDirectory>(*caches / "Tessaron" / "EdgeSpool", limits);
}

SpoolFile SpoolDirectory::createFile() {
    // Counted for the process, not the folder object: each runner of one helper may have its
    // own object for the same folder, and their files' names must differ.
    static std::atomic<std::uint64_t> created{0};
    const fs::path path = folder_ / fileName(::getpid(), ++created);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    ::unlink(path.c_str());
    return SpoolFile(fd);
}

bool SpoolDirectory::reserve(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (bytes > limits_.diskBytes || used_ > limits_.diskBytes - bytes) return false;
    struct statvfs disk {};
    if (::statvfs(folder_.c_str(), &disk) != 0) return false;
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < limits_.freeFloorBytes || free - limits_.freeFloorBytes < bytes) return false;
    used_ += bytes;
    return true;
}

void SpoolDirectory::release(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
}

std::uint64_t SpoolDirectory::used() const {
    const std::lock_guard lock(mutex_);
    return used_;
}

Spool::Spool(MemoryBudget& memory, std::shared_ptr<SpoolDirectory> directory)
    : memory_(memory), directory_(std::move(directory)) {}

Spool::~Spool() { clear(); }

bool Spool::append(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (fileBytes_ == 0 && memory_.tryTake(bytes.size())) {
        memoryBytes_ += bytes.size();
        // Fill the last piece up to its size, then new pieces, each at the size it holds.
        if (!pieces_.empty() && pieces_.back().size() < pieceBytes && pieces_.back().capacity() > pieces_.back().size()) {
            const std::size_t room = std::min(pieces_.back().capacity() - pieces_.back().size(), bytes.size());
            pieces_.back().append(bytes.substr(0, room));
            bytes.remove_prefix(room);
        }
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), pieceBytes);
            pieces_.emplace_back(bytes.substr(0, take));
            bytes.remove_prefix(take);
        }
        return true;
    }
    if (!directory_) return false;
    const std::uint64_t end = fileStart_ + fileBytes_;
    if (end + bytes.size() > reserved_) {
        // A whole step, or just what is needed when the budget's last part is less than one.
        const std::uint64_t needed = end + bytes.size() - reserved_;
        const std::uint64_t step = (needed + diskStep - 1) / diskStep * diskStep;
        if (directory_->reserve(step)) {
            reserved_ += step;
        } else if (step != needed && directory_->reserve(needed)) {
            reserved_ += needed;
        } else {
            return false;
        }
    }
    if (!file_) {
        file_ = directory_->createFile();
        if (!file_) return false;
    }
    try {
        writeAllAt(file_.fd(), bytes, end);
    } catch (const SystemError&) {
        return false;
    }
    fileBytes_ += bytes.size();
    return true;
}

std::string_view Spool::view(std::uint64_t offset, char* scratch, std::size_t room) const {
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
    if (offset >= fileBytes_ || room == 0) return {};
    const std::size_t want = std::min<std::uint64_t>(fileBytes_ - offset, room);
    std::size_t done = 0;
    while (done < want) {
        const ssize_t n = ::pread(file_.fd(), scratch + done, want - done, static_cast<off_t>(fileStart_ + offset + done));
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

void Spool::consume(std::uint64_t bytes) {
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
    if (bytes == 0) return;
    const std::uint64_t fromFile = std::min(bytes, fileBytes_);
    fileStart_ += fromFile;
    fileBytes_ -= fromFile;
    if (fileBytes_ == 0 && file_) {
        // The file part is consumed: it starts again from nothing, and memory takes the next
        // bytes again while it has room.
        file_ = SpoolFile();
        if (directory_) directory_->release(reserved_);
        reserved_ = 0;
        fileStart_ = 0;
    }
}

void Spool::clear() {
    memory_.give(static_cast<std::size_t>(memoryBytes_));
    memoryBytes_ = 0;
    pieces_.clear();
    firstPiece_ = 0;
    pieceStart_ = 0;
    file_ = SpoolFile();
    if (directory_ && reserved_ > 0) directory_->release(reserved_);
    reserved_ = 0;
    fileStart_ = 0;
    fileBytes_ = 0;
}

}  // namespace tessaron::cli
