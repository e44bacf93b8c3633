/*
 * Builds the refusal sentences and answers, and RefusalLog, which throttles refusal lines per
 * cause, and per port for waitingForPort. Each cause has its own one-second window. Its first
 * refusal prints a full sentence; later ones are counted, with up to boundsNamed distinct bound
 * texts kept with their own counts. When the window ends, flush prints them as one summary line
 * built by moreBoundsMetSentence. State is shared with the timer handlers through a shared_ptr,
 * and close flushes every cause and stops all further logging.
 */
#include "cli/edge/request_refusals.h"

#include "cli/edge/tunnel_sizes.h"
#include "cli/output.h"
#include "host/base64.h"

#include <algorithm>
#include <string_view>

namespace tessaron::cli {

namespace asio = boost::asio;

namespace {
// "Request <id> to local port <port>", as the log names a request.
std::string requestNamed(const std::string& requestID, int port) {
    return "Request " + escapedForTerminal(requestID) + " to local port " + std::to_string(port);
}

// Text of the visitor's as a log sentence quotes it: escaped, and only its first
// quotedVisitorBytes bytes (cut where a character starts), a cut shown by "…". However
// long what the visitor sent, the sentence stays a short line.
constexpr std::size_t quotedVisitorBytes = 32;
// Texts of at most 32 bytes are only escaped.
std::string quotedVisitorText(std::string_view text) {
    if (text.size() <= quotedVisitorBytes) return escapedForTerminal(text);
    std::size_t end = quotedVisitorBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return escapedForTerminal(text.substr(0, end)) + "\u2026";
}

// "10,000".
std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    // Inserts commas from the right every three digits: "1234567" becomes "1234,567", then
    // "1,234,567"; three digits or fewer are left alone.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}
}  // namespace

std::string boundMetSentence(const std::string& requestID, int port, const std::string& what) {
    return requestNamed(requestID, port) + " was answered as unavailable: " + what;
}

std::string moreBoundMetSentence(std::size_t count, const std::string& what) {
    return std::to_string(count) + (count == 1 ? " more request was" : " more requests were") +
           " answered as unavailable: " + what;
}

std::string moreBoundsMetSentence(std::size_t count, const std::vector<BoundCount>& bounds) {
    // One bound that accounts for every counted request keeps the plain sentence.
    if (bounds.size() == 1 && bounds.front().count == count) return moreBoundMetSentence(count, bounds.front().what);
    std::string reasons;
    std::size_t named = 0;
    for (const auto& [what, met] : bounds) {
        // A trailing period is trimmed so the clauses can be joined with "; ".
        const std::string_view clause(what.data(), what.ends_with('.') ? what.size() - 1 : what.size());
        reasons.append(named > 0 ? "; " : "").append(std::to_string(met)).append(" because ").append(clause);
        named += met;
    }
    // Requests whose bound went unnamed (beyond boundsNamed) are reported together: count 10 with
    // A:6 and B:3 gives "6 because A; 3 because B; 1 for other reasons.".
    if (named < count) {
        reasons.append(named > 0 ? "; " : "").append(std::to_string(count - named)).append(" for other reasons");
    }
    return moreBoundMetSentence(count, reasons + ".");
}

std::string answerCutOffSentence(const std::string& requestID, int port, const std::string& what) {
    return requestNamed(requestID, port) +
           " had its answer cut off, and the edge connection ends (nothing may follow a message cut off midway): " +
           what;
}

std::string notSentAgainMet(const std::string& method) {
    // The method is the visitor's text, so it is quoted short.
    return "its service closed a kept connection after it had taken the request, and a " + quotedVisitorText(method) +
           " request is not sent twice.";
}

std::string answerBytesMet(const RequestBounds& bounds) {
    return "its answer was larger than " + amountText(bounds.answerBytes) + ".";
}

std::string answerHeadBytesMet(const RequestBounds& bounds) {
    return "its answer’s head was larger than " + amountText(bounds.answerHeadBytes) + ".";
}

std::string connectionWaitMet(const RequestBounds& bounds, std::chrono::milliseconds waited) {
    return "no connection to the port came free within " + durationText(waited) + " (at most " +
           std::to_string(bounds.connectionsPerPort) + " at once).";
}

std::string connectTimeMet(std::chrono::milliseconds timeout) {
    return "its service did not accept a connection within " + durationText(timeout) + ".";
}

std::string silenceMet(std::chrono::milliseconds timeout) {
    return "its service made no progress for " + durationText(timeout) +
           " (it took none of the request and sent none of its answer).";
}

std::string unreadableMet(const std::string& what, const std::string& error) {
    return "its " + what + " could not be read back from disk (" + error + ").";
}

std::string membersRefusedMet(std::size_t frameBytes) {
    return "its path and header fields took more memory than was left for them (at most " + amountText(frameBytes) +
           ").";
}

std::string frameBoundMet(tunnel::FrameBound bound) {
    if (bound == tunnel::FrameBound::fields) {
        // Any bound other than fields is taken to be nesting depth.
        return "its frame had more than " + grouped(tunnel::maxHeaderFields) + " header fields.";
    }
    return "its frame was nested more than " + std::to_string(tunnel::maxFrameNesting) + " levels deep.";
}

std::string headRoomMet(const RequestBounds& bounds) {
    return "its path and header fields had no room in memory (the requests to one port hold at most " +
           amountText(bounds.portMemoryBytes()) + " of them).";
}

std::string builtHeadRoomMet(const RequestBounds& bounds) {
    return "its head had no room in memory (requests and answers hold at most " + amountText(bounds.memoryBytes) +
           " together).";
}

std::string requestHeadBytesMet(const RequestBounds& bounds) {
    return "its head was larger than " + amountText(bounds.requestHeadBytes) + ".";
}

std::string fieldBytesMet() {
    return "a header field’s name or value was longer than " + amountText(longestFieldBytes) + ".";
}

std::string failedMet(const std::string& error) {
    const std::string words = !error.empty() && error.back() == '.' ? error.substr(0, error.size() - 1) : error;
    return "the helper failed to handle it (" + words + ").";
}

std::string waitingMet(const RequestBounds& bounds, int port) {
    return std::to_string(bounds.waitingRequests) + " requests were already waiting for a connection to local port " +
           std::to_string(port) + ".";
}

std::string connectionWaitingMet(const RequestBounds& bounds) {
    return std::to_string(bounds.connectionWaitingRequests) +
           " requests to all ports were already waiting for a local connection.";
}

// ---- RefusalLog ----

RefusalLog::RefusalLog(asio::any_io_executor executor, Print print)
    : state_(std::make_shared<State>(State{std::move(executor), std::move(print), {}})) {}

void RefusalLog::refused(const std::string& requestID, int port, const Refusal& refusal) {
    // After close nothing is logged, since none of these requests is answered.
    if (state_->closed) return;
    // Only waitingForPort keys on the port, so each port gets its own window; every other cause
    // shares key port 0.
    const int apart = refusal.cause == RefusalCause::waitingForPort ? port : 0;
    // try_emplace builds the Cause, with its timer, only once per key; std::map keeps element
    // addresses on insertion, and no entry is erased, so the &cause captured below refers to a
    // live entry.
    auto& cause = state_->causes.try_emplace({refusal.cause, apart}, state_->executor).first->second;
    if (cause.counting) {
        ++cause.count;
        // A known bound text gains a count, and a new one is named while fewer than boundsNamed
        // are; beyond that the refusal counts only in the total and is reported "for other
        // reasons".
        const auto met = std::find_if(cause.bounds.begin(), cause.bounds.end(),
                                      [&](const BoundCount& bound) { return bound.what == refusal.what; });
        if (met != cause.bounds.end()) {
            ++met->count;
        } else if (cause.bounds.size() < boundsNamed) {
            cause.bounds.push_back({refusal.what, 1});
        }
        return;
    }
    // The window's first refusal is printed in full and is not part of the later count.
    if (state_->print) state_->print(boundMetSentence(requestID, port, refusal.what));
    cause.counting = true;
    cause.timer.expires_after(std::chrono::seconds(1));
    // The handler holds state so the entry outlives this log; a cancelled wait skips flush.
    cause.timer.async_wait([state = state_, &cause](const boost::system::error_code& ec) {
        if (!ec) flush(*state, cause);
    });
}

void RefusalLog::close() {
    // Set before flushing, so any refused call from here on returns at once.
    state_->closed = true;
    for (auto& [key, cause] : state_->causes) {
        flush(*state_, cause);
        cause.timer.cancel();
    }
}

// Swapping with an empty vector also frees the capacity the bound texts held.
void RefusalLog::flush(const State& state, Cause& cause) {
    if (cause.count > 0 && state.print) state.print(moreBoundsMetSentence(cause.count, cause.bounds));
    cause.count = 0;
    cause.counting = false;
    std::vector<BoundCount>().swap(cause.bounds);
}

// ---- Answers ----

tunnel::TunnelResponseMessage plainAnswer(const std::string& id, int status, const std::string& text) {
    return {"response", id, status, {{"content-type", "text/plain; charset=utf-8"}}, base64Encode(text)};
}

tunnel::TunnelResponseMessage unavailableAnswer(const tunnel::TunnelRequestMessage& request) {
    return plainAnswer(request.id, 502, "Local port " + std::to_string(request.targetPort) + " is unavailable.");
}

tunnel::TunnelResponseMessage refusedAnswer(const tunnel::TunnelRequestMessage& request, const Refusal& refusal,
                                            RefusalLog& log) {
    // The log, not the caller, decides whether this refusal prints now or is counted for the
    // window's summary line.
    log.refused(request.id, static_cast<int>(request.targetPort), refusal);
    return unavailableAnswer(request);
}

tunnel::TunnelResponseMessage invalidBodyAnswer(const tunnel::TunnelRequestMessage& request) {
    return plainAnswer(request.id, 400, "Invalid request body.");
}

}  // namespace tessaron::cli
