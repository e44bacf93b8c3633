#pragma once
// The edge's requests refused by the helper: why (the bound each met, in the log's words),
// their answers, and the one log that says so. A refused request is answered as unavailable
// ("Local port … is unavailable."), as for any failure to reach its service; the log names
// the bound it met. The log is bounded for each cause of refusal, so that a flood of
// refused requests neither fills the background service's log nor holds up the frame loop
// on its writes: the first refusal of a cause is logged at once, those in the second after
// it as one line when that second ends, at most two lines a second. That line gives their
// count and the bound they met, or, when they met several, each of the first boundsNamed
// bounds with its own count, those that met others counted "for other reasons". Visitor
// text in a bound's words is quoted short (see notSentAgainMet), so the line stays short.
// Once the connection has ended, its refusals are not logged: none of them is answered.

#include "cli/edge/request_bounds.h"
#include "panel/tunnel_messages.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::cli {

// The causes of refusal the log bounds apart.
enum class RefusalCause {
    waitingForPort,    // the requests waiting for one port (bounded apart for each port)
    waitingForAll,     // the requests waiting for all ports
    connectionWait,    // no connection came free in time
    memory,            // no room in memory for a request's fields or head
    field,             // a header field longer than the HTTP library holds
    head,              // a head larger than its bound
    body,              // a request's body with no room
    members,           // a frame's members with no room
    frame,             // a frame beyond the decoder's bounds
    service,           // its service did not take it, fell silent, or closed on it
    answer,            // its answer beyond its bounds, or with no room
    unreadable,        // its body or answer could not be read back from disk
    failure,           // a failure in the helper itself
};

// A refusal: its cause, and the bound it met in the log's words (after "…: ").
struct Refusal {
    RefusalCause cause;
    std::string what;
};

// The log line of a request that met one of the bounds; the edge is told, as for any
// failure to reach the service, that the local port is unavailable.
std::string boundMetSentence(const std::string& requestID, int port, const std::string& what);
// The log line of `count` more requests that met the same bound.
std::string moreBoundMetSentence(std::size_t count, const std::string& what);
// A bound met within one second, and by how many requests.
struct BoundCount {
    std::string what;
    std::size_t count = 0;
};
// The log line of `count` more requests that met the bounds given, each with its count (as
// moreBoundMetSentence when all met one); those the bounds do not count met other ones.
std::string moreBoundsMetSentence(std::size_t count, const std::vector<BoundCount>& bounds);
// The log line of a request whose answer was cut off midway, which ends the edge connection.
std::string answerCutOffSentence(const std::string& requestID, int port, const std::string& what);

// The bounds met, in the log's words.
// A request that its service may have acted on is not sent again on a new connection. The
// method is the visitor's: quoted escaped, its first 32 bytes at most, a cut one ending "…".
std::string notSentAgainMet(const std::string& method);
std::string answerBytesMet(const RequestBounds& bounds);
std::string answerHeadBytesMet(const RequestBounds& bounds);
std::string connectionWaitMet(const RequestBounds& bounds, std::chrono::milliseconds waited);
std::string connectTimeMet(std::chrono::milliseconds timeout);
std::string silenceMet(std::chrono::milliseconds timeout);
// A request's body or its answer whose part on disk could not be read back (`error`: the
// system's words).
std::string unreadableMet(const std::string& what, const std::string& error);
// A request frame whose members other than its body had no room in memory.
std::string membersRefusedMet(std::size_t frameBytes);
// A request frame beyond one of the decoder's bounds.
std::string frameBoundMet(tunnel::FrameBound bound);
// A request whose path and header fields had no room in its port's share of memory.
std::string headRoomMet(const RequestBounds& bounds);
// A request whose head, built for its service, had no room in memory.
std::string builtHeadRoomMet(const RequestBounds& bounds);
std::string requestHeadBytesMet(const RequestBounds& bounds);
std::string fieldBytesMet();
// A request whose handling failed in the helper itself (`error`: the failure's words).
std::string failedMet(const std::string& error);
std::string waitingMet(const RequestBounds& bounds, int port);
std::string connectionWaitingMet(const RequestBounds& bounds);

// Logs refused requests within bounds, for each cause apart (see above).
class RefusalLog {
public:
    using Print = std::function<void(const std::string&)>;
    RefusalLog(boost::asio::any_io_executor executor, Print print);
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;
    void refused(const std::string& requestID, int port, const Refusal& refusal);
    // The connection has ended: logs what was counted so far, lets the timers go, and logs no
    // refusal from now on.
    void close();

    // The bounds a cause's count line names apart; refusals for others are counted together.
    static constexpr std::size_t boundsNamed = 8;

private:
    struct Cause {
        explicit Cause(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
        boost::asio::steady_timer timer;
        bool counting = false;  // within the second after a logged line
        std::size_t count = 0;
        std::vector<BoundCount> bounds;  // met by those counted, in order, at most boundsNamed
    };
    struct State {
        boost::asio::any_io_executor executor;
        Print print;
        // By cause, and by port for the causes bounded apart for each port.
        std::map<std::pair<RefusalCause, int>, Cause> causes;
        bool closed = false;  // the connection has ended
    };
    // Logs the count, if any, and ends the second.
    static void flush(const State& state, Cause& cause);
    // Shared with the timers' handlers, which may run once the log is gone.
    std::shared_ptr<State> state_;
};

// The answer to a refused request, "Local port … is unavailable."; the log says why while
// the connection lasts (see RefusalLog).
tunnel::TunnelResponseMessage refusedAnswer(const tunnel::TunnelRequestMessage& request, const Refusal& refusal,
                                            RefusalLog& log);
// "Local port … is unavailable." without a line in the log (the edge connection has ended,
// or the service could not be reached).
tunnel::TunnelResponseMessage unavailableAnswer(const tunnel::TunnelRequestMessage& request);
// A 502, 400 … answer with a plain text body.
tunnel::TunnelResponseMessage plainAnswer(const std::string& id, int status, const std::string& text);
// The answer to a request whose body is not valid Base64 (its service is not asked): 400
// "Invalid request body.".
tunnel::TunnelResponseMessage invalidBodyAnswer(const tunnel::TunnelRequestMessage& request);

}  // namespace tessaron::cli
