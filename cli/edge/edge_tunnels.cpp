#include "cli/edge/edge_tunnels.h"

#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tessaron::cli {

namespace {

// Descriptors kept for everything but streams (the WebSockets, panel requests, local HTTP).
constexpr rlim_t reservedDescriptors = 256;

// What the descriptors go to: each runner's streams (a local socket each) and the spool's
// files (one for each spool that waits on disk), shared by all runners.
struct DescriptorPlan {
    std::size_t streamsPerRunner;
    std::size_t spoolFiles;
};

// Raises the soft limit on open files towards what the streams and the spool's files may
// need (a Mac starts at 256), and shares what it has between them in proportion.
DescriptorPlan planDescriptors(std::size_t runners, std::size_t streams, std::size_t spoolFiles) {
    const DescriptorPlan wanted{streams, spoolFiles};
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    const rlim_t needed = reservedDescriptors + static_cast<rlim_t>(runners * streams + spoolFiles);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? needed : std::min(needed, files.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= needed) return wanted;
    const rlim_t room = files.rlim_cur > reservedDescriptors * 2 ? files.rlim_cur - reservedDescriptors : files.rlim_cur / 2;
    const double share = static_cast<double>(room) / static_cast<double>(runners * streams + spoolFiles);
    return {std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(streams) * share)),
            std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(spoolFiles) * share))};
}

}  // namespace

void runEdgeTunnels(const EdgeTunnelConfiguration& configuration, const std::string& token, std::stop_token stop,
                    const EdgeTunnelSettings& settings) {
    if (configuration.edgeURLs.empty()) return;
    EdgeTunnelSettings bounded = settings;
    const std::size_t edges = configuration.edgeURLs.size();
    const DescriptorPlan plan = planDescriptors(edges, settings.limits.openStreams, settings.limits.disk.files);
    bounded.limits.openStreams = plan.streamsPerRunner;
    bounded.limits.disk.files = plan.spoolFiles;
    // The requests' local connections of all runners share the descriptors kept beside the
    // streams, with room left for the rest.
    const std::size_t forRequests = static_cast<std::size_t>(reservedDescriptors / 2) / edges;
    bounded.limits.requests.connections =
        std::max<std::size_t>(1, std::min(settings.limits.requests.connections, forRequests));
    // One spool folder, and so one disk budget and one count of its files, for all of them.
    if (!bounded.spool) bounded.spool = SpoolDirectory::forThisUser(bounded.limits.disk);
    std::vector<std::jthread> runners;
    for (const auto& edgeURL : configuration.edgeURLs) {
        runners.emplace_back([configuration, edgeURL, token, bounded, stop] {
            EdgeTunnelRunner runner(configuration, edgeURL, token, bounded);
            runner.runForever(stop);
        });
    }
    for (auto& runner : runners) runner.join();
}

}  // namespace tessaron::cli
