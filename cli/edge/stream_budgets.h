#pragma once
// How much one tunnel connection holds in memory for its TCP/UDP streams, and the sentences
// of a stream closed because its local reader stopped or its waiting data found no room.

#include <chrono>
#include <cstddef>
#include <string>

namespace tessaron::cli {

struct SpoolLimits;

// What one tunnel connection holds for its streams. The edge cannot slow down one stream
// alone (the frames have no window), and the connection reads its frames on whatever a
// local reader does (the relay's pings must be answered), so data for a local reader that
// is slower than the edge waits, in order, in its stream's spool:
//  - in memory while the stream has less than streamBytes there and the connection less
//    than connectionBytes for all its streams, then on disk within the helper's disk budget
//    (see SpoolLimits); data that finds no room there either closes its stream with a
//    "stream_close" that says why;
//  - a stream whose reader has taken nothing for stuckAfter while more than streamBytes
//    wait for it (in memory and on disk), or while the connection's memory has no room for
//    one more frame, is closed with a "stream_close" that says why; the other streams go on;
//  - towards the edge, a stream's reader reads its local socket only while the frames not
//    yet written to the edge hold less than sendingBytes.
struct StreamBudgets {
    std::size_t streamBytes = 4u << 20;
    std::size_t connectionBytes = 32u << 20;
    std::chrono::milliseconds stuckAfter{30'000};
    std::size_t sendingBytes = 4u << 20;
};

// The sentence of a "stream_close" for a stream whose local reader stopped taking its data.
std::string stuckStreamSentence(const StreamBudgets& budgets, bool overStreamBudget);
// The sentence of a "stream_close" for a stream whose waiting data found no room on disk,
// with the spool's words for why (see spoolRefusedWords).
std::string spoolFullSentence(const std::string& refused);
// The log line of a stream closed because its task failed in the helper (`why`: the sentence
// its "stream_close" gives).
std::string streamFailedSentence(const std::string& id, const std::string& why);

}  // namespace tessaron::cli
