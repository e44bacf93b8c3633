/*
 * Formats byte counts and millisecond durations as the phrases the helper's sentences use, in the
 * largest binary unit that divides the amount exactly.
 */
#include "cli/edge/tunnel_sizes.h"

#include <cstdio>

namespace tessaron::cli {

std::string amountText(std::uint64_t bytes) {
    if (bytes > 0 && bytes % (std::uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    // Zero skips the GiB test and lands here as "0 MiB"; 1572864 bytes falls through to "1536
    // KiB".
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string durationText(std::chrono::milliseconds time) {
    if (time.count() == 1000) return "1 second";
    char text[32];
    std::snprintf(text, sizeof text, "%g seconds", static_cast<double>(time.count()) / 1000);
    return text;
}

}  // namespace tessaron::cli
