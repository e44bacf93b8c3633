/*
 * Lists this process's descriptors from their /proc/self/fd links and can neuter those pointing
 * into a folder.
 */
#include "open_files.h"

#include <fcntl.h>
#include <unistd.h>

namespace tessaron::testing {

namespace fs = std::filesystem;

std::vector<std::pair<int, std::string>> openFilesIn(const fs::path& folder) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // The "/" suffix keeps a sibling such as "spool2" from matching "spool" and leaves out the
        // folder itself.
        if (!ec && target.rfind(folder.string() + "/", 0) == 0) {
            found.emplace_back(std::stoi(entry.path().filename()), target);
        }
    }
    return found;
}

void breakReadsOfFilesIn(const fs::path& folder) {
    // One /dev/null descriptor is dup2'd over each match, so every descriptor number stays taken
    // but can no longer be read.
    const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const auto& [fd, target] : openFilesIn(folder)) ::dup2(writeOnly, fd);
    ::close(writeOnly);
}

}  // namespace tessaron::testing
