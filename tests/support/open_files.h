#pragma once
// This process's descriptors open on files in a folder (a spool's unlinked files among them).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::testing {

// The descriptors open on files in `folder`, with their link targets.
std::vector<std::pair<int, std::string>> openFilesIn(const std::filesystem::path& folder);

// Makes every such descriptor refuse reads from now on ("Bad file descriptor"): each is
// replaced by a write-only one on /dev/null.
void breakReadsOfFilesIn(const std::filesystem::path& folder);

}  // namespace tessaron::testing
