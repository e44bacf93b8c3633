/*
 * Implements the agent-API client. post checks the control URL, builds one JSON POST carrying the
 * bearer token and machine ID, and turns the answer into a body or a typed failure; control builds
 * the server-control body on top of it. Before sending, post checks the process-wide stop first
 * and this client's own stop token second, so a stopping helper sends nothing. appVersion reads
 * the running bundle's short version once, and isOutdated compares dotted versions part by part as
 * numbers, with missing parts counted as zero.
 */
#include "panel/control_panel_client.h"

#include "host/paths.h"
#include "host/program_stop.h"
#include "panel/http_client.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace tessaron {
namespace {

constexpr const char* httpsRequired = "The control server must use HTTPS.";

void requireUsableControlURL(const Url& url) {
    // Credentials embedded in the URL are refused with the same sentence as a wrong scheme.
    if (url.userInfo()) throw LifecycleFailure(httpsRequired);
    // Scheme and host are compared exactly as written.
    const std::string& scheme = url.writtenScheme();
    if (scheme == "https") return;
    const std::string host = url.writtenHost();
    // Plain http is accepted only for these three loopback spellings, exactly as written; "HTTP"
    // or "LOCALHOST" falls through to the refusal.
    if (scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")) return;
    throw LifecycleFailure(httpsRequired);
}

// Gives the body's "error" text, or nullopt whenever parsing or reading it throws, so an
// unparsable refusal falls back to the status-based sentence.
std::optional<std::string> panelErrorText(const std::string& body) {
    try {
        return json::optionalString(json::parseObject(body), "error");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A whole decimal number with an optional sign; anything else fails.
std::optional<long long> wholeNumber(const std::string& text) {
    // Only ASCII digits after at most one sign are accepted: "+7" gives 7, while "", "-", " 7" and
    // "7e2" give nullopt.
    std::size_t start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        start = 1;
    }
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned long long magnitude = 0;
    // from_chars fails with result_out_of_range past unsigned long long, so a 30-digit text ends
    // here.
    auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (negative) {
        // A negative magnitude may be one above LLONG_MAX: "-9223372036854775808" gives LLONG_MIN,
        // which negating a long long could not produce.
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<long long>(magnitude);
}

// Empty pieces are skipped, so "1..2" gives {1, 2}, ".1." gives {1} and "" gives an empty vector;
// the loop runs while start <= size so that the piece after the last dot is read.
std::optional<std::vector<long long>> versionParts(const std::string& text) {
    std::vector<long long> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        if (dot > start) {
            auto number = wholeNumber(text.substr(start, dot - start));
            if (!number) return std::nullopt;
            parts.push_back(*number);
        }
        start = dot + 1;
    }
    return parts;
}

// Searches the plist as text rather than parsing it: the short-version key, then optional
// whitespace, then <string>…</string>. Any missing piece gives "unknown".
std::string readBundleVersion() {
    auto bundle = bundle::mainBundle();
    if (!bundle) return "unknown";
    std::ifstream in(*bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return "unknown";
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string plist = buffer.str();
    const std::string key = "<key>CFBundleShortVersionString</key>";
    auto at = plist.find(key);
    if (at == std::string::npos) return "unknown";
    at = plist.find_first_not_of(" \t\r\n", at + key.size());
    const std::string open = "<string>";
    if (at == std::string::npos || plist.compare(at, open.size(), open) != 0) return "unknown";
    const auto valueStart = at + open.size();
    const auto close = plist.find("</string>", valueStart);
    if (close == std::string::npos) return "unknown";
    return plist.substr(valueStart, close - valueStart);
}

}  // namespace

MachineRemovedError::MachineRemovedError(RemovalNotice notice)
    : Error(description(notice)), notice_(std::move(notice)) {}

std::string MachineRemovedError::description(const RemovalNotice& notice) {
    if (notice.deleteServer)
        return "This Mac was removed from its Tessaron account, and its Linux server is being deleted as requested.";
    return "This Mac was removed from its Tessaron account. Its Linux server and files are kept.";
}

LifecycleClient::LifecycleClient(AgentConfiguration configuration, std::string token, std::stop_token stop)
    : configuration_(std::move(configuration)), token_(std::move(token)), stop_(std::move(stop)) {}

// Checks run in this order: control URL, then process stop, then client stop, then the transport;
// a refusal at any step means nothing is sent.
std::string LifecycleClient::post(const std::string& path, json::Json body, std::chrono::milliseconds timeout) const {
    const Url& control = configuration_.controlURL;
    requireUsableControlURL(control);

    http::Request request;
    request.method = "POST";
    request.url = control.appendingPathComponent("api/tessaron/agent/" + path).absoluteString();
    request.headers = {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}};
    // A non-object body is replaced by an empty object, dropping its content, so that machineId
    // can always be added.
    if (!body.is_object()) body = json::Json::object();
    body["machineId"] = configuration_.machineID;
    request.body = json::encode(body);
    request.timeout = timeout;
    // Without redirects, the bearer token only ever reaches the configured control host.
    request.followRedirects = false;
    // The limit is for successful answers; a longer refusal is cut there and told by its
    // status (a cut body decodes as neither a removal nor an error text).
    request.maxResponseBytes = maxAnswerBytes;
    request.truncateLongAnswers = true;
    request.stop = stop_;

    // A stopping helper reports nothing more: what it cut is left for its next start.
    program_stop::throwIfRequested();
    // A stop on this client's token is reported as the time-out sentence, both before sending and
    // after a transport failure.
    const auto unanswered = [] { return LifecycleFailure("The control panel did not respond in time."); };
    if (stop_.stop_requested()) throw unanswered();
    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::TransportError&) {
        // After the stop, the transport's "cancelled" error is replaced by the time-out sentence;
        // other transport errors propagate unchanged.
        if (stop_.stop_requested()) throw unanswered();
        throw;
    }
    const long status = response.status;
    // A value outside 100–999 cannot be a status line's code; for example, 0 means none was read.
    if (status < 100 || status > 999) throw LifecycleFailure("The panel returned an invalid response.");
    if (status >= 200 && status <= 299) {
        // A success body cut at maxAnswerBytes is only a prefix, so it is refused rather than
        // handed to a JSON decoder.
        if (response.truncated) throw LifecycleFailure("The panel response was too large.");
        return std::move(response.body);
    }
    if (response.truncated) response.body.clear();
    // The removal check runs before the 404 and error-text cases, so this machine's removal notice
    // wins over any status sentence.
    if (auto notice = RemovalNotice::from(status, response.body, configuration_.machineID))
        throw MachineRemovedError(*notice);
    if (status == 404)
        throw LifecycleFailure("Server controls are not available on this panel yet. Hosting was not changed.");
    // The panel's own text becomes the whole message; a 500 without one gives "Server control
    // request failed (HTTP 500).".
    if (auto text = panelErrorText(response.body)) throw LifecycleFailure(*text);
    throw LifecycleFailure("Server control request failed (HTTP " + std::to_string(status) + ").");
}

std::string LifecycleClient::control(const std::string& action, const std::optional<std::string>& requestId,
                                     bool confirmRestart) const {
    json::Json body = json::Json::object();
    body["action"] = action;
    if (requestId) body["requestId"] = *requestId;
    if (confirmRestart) body["confirmRestart"] = true;
    // Any action other than exactly "status", including an unknown one, gets 10 seconds.
    const auto timeout = action == "status" ? std::chrono::seconds(5) : std::chrono::seconds(10);
    return post("control", std::move(body), timeout);
}

const std::string& LifecycleClient::appVersion() {
    // A function-local static is initialised once, thread-safely, on the first call; an "unknown"
    // result is cached too.
    static const std::string version = readBundleVersion();
    return version;
}

bool LifecycleClient::isOutdated(const std::string& installed, const std::string& published) {
    auto mine = versionParts(installed);
    auto theirs = versionParts(published);
    // An unparsable or empty text on either side, such as "unknown", means not outdated.
    if (!mine || !theirs || mine->empty() || theirs->empty()) return false;
    const std::size_t count = std::max(mine->size(), theirs->size());
    for (std::size_t i = 0; i < count; ++i) {
        // Missing parts count as zero: "1.2" against "1.2.0" is equal and not outdated, while
        // against "1.2.1" it compares 0 < 1 and is outdated.
        const long long a = i < mine->size() ? (*mine)[i] : 0;
        const long long b = i < theirs->size() ? (*theirs)[i] : 0;
        // The first differing part decides numerically: installed "1.10" against published "1.9"
        // compares 10 with 9, so it is not outdated.
        if (a != b) return a < b;
    }
    return false;
}

}  // namespace tessaron
