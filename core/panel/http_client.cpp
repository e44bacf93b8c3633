/*
 * Runs one HTTP exchange at a time with libcurl. perform rejects headers that would split lines,
 * then configures an easy handle: protocols, redirects limited to https, time-outs, an optional
 * authority file, and a TLS-context hook that makes OpenSSL check the host name. It drives the
 * handle through a private multi handle so that a stop token can interrupt the wait, then maps the
 * outcome to a Response or a TransportError. Transfer is the state the body and header callbacks
 * share during one run: the collected response, the byte limit, and whether overflowing cuts the
 * answer or fails it. jsonRequest builds the usual JSON request with a bearer token for perform to
 * send.
 */
#include "panel/http_client.h"

#include "host/tls_trust.h"
#include "host/url.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <mutex>
#include <stop_token>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace tessaron::http {
namespace {

// curl_global_init must run before any handle is made and is not thread-safe; call_once makes the
// first perform do it exactly once per process.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    Response response;
    std::size_t limit = 0;
    bool truncate = false;
    // Set by onBody when the answer exceeds limit; perform then treats it as a cut answer or as
    // tooLarge, depending on truncate.
    bool overflow = false;
};

// Returning fewer bytes than given makes libcurl abort with a write error. In truncate mode the
// body is first filled exactly to the limit: with limit 65536, 65000 bytes held and a 1000-byte
// chunk, 536 are kept and overflow is set.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > transfer->limit) {
        transfer->overflow = true;
        if (transfer->truncate) transfer->response.body.append(data, transfer->limit - transfer->response.body.size());
        return 0;  // aborts the transfer
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// Called once per header line, status lines included. Each "HTTP/" line starts a new response
// (after 100 Continue or a followed redirect), so only the last response's headers remain. Lines
// without a colon, such as the blank end line, are skipped; leading blanks of a value are trimmed
// and trailing CR/LF removed.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();  // a new answer (after 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        auto start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? std::string() : value.substr(start);
        transfer->response.headers.emplace_back(line.substr(0, colon), value);
    }
    return bytes;
}

// Runs the transfer to its end, or until `stop` is requested: the request wakes the wait at
// once, whichever thread makes it (CURLE_ABORTED_BY_CALLBACK then, as a refused callback).
CURLcode transferUnlessStopped(CURL* curl, const std::stop_token& stop) {
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    // Starts as the abort code, so a stop seen by the loop condition returns it without any result
    // being read.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    {
        // The callback runs at once if the stop is already requested, otherwise on the requesting
        // thread; curl_multi_wakeup ends a blocked curl_multi_poll and the loop condition then
        // sees the stop. The block closes before the multi handle is freed, so a late stop cannot
        // wake a freed handle.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        for (int running = 1; !stop.stop_requested();) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            // With a single easy handle, running 0 means it has finished, and its CURLMSG_DONE
            // result is the transfer's code.
            if (running == 0) {
                int left = 0;
                const CURLMsg* message = curl_multi_info_read(multi, &left);
                code = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
                break;
            }
            // libcurl shortens the wait to its own next time-out.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    // The easy handle leaves the multi handle here, so perform can still read its info and clean
    // it up afterwards.
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return code;
}

// A line break or NUL in a header would end the line early and start another.
bool breaksHeaderLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // Compares as unsigned char so bytes above 127 never reach tolower as negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A stop's CURLE_ABORTED_BY_CALLBACK reads as "cancelled"; any unlisted code quotes
// curl_easy_strerror's text.
TransportError errorFor(CURLcode code) {
    using Kind = TransportError::Kind;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return TransportError(Kind::timedOut, "The request timed out.");
    case CURLE_COULDNT_RESOLVE_HOST:
        return TransportError(Kind::cannotConnect, "A server with the specified hostname could not be found.");
    case CURLE_COULDNT_CONNECT:
        return TransportError(Kind::cannotConnect, "Could not connect to the server.");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return TransportError(Kind::badURL, "The URL is not a valid http or https address.");
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return TransportError(Kind::other, "The network connection was lost.");
    case CURLE_ABORTED_BY_CALLBACK:
        return TransportError(Kind::other, "The request was cancelled.");
    default:
        return TransportError(Kind::other, std::string("The request failed: ") + curl_easy_strerror(code) + ".");
    }
}

// OpenSSL checks the host name while it verifies the chain, so that a certificate for
// another host has a verification result of its own, and against the subject
// alternative names only (libcurl's own check afterwards would fall back to the common
// name of a certificate without them). The host is the one being connected to, also
// after a followed redirect; a connection whose host cannot be told is not made.
CURLcode requireHostName(CURL* curl, void* context, void*) {
    // The CURLOPT_SSL_CTX_FUNCTION hook receives the SSL_CTX as its second argument. An unparsable
    // effective URL or an empty host fails the connection with CURLE_SSL_CONNECT_ERROR, which
    // tlsErrorFor turns into the failed-connection sentence.
    char* current = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
    const auto url = Url::parse(current ? current : "");
    if (!url || url->hostName().empty()) return CURLE_SSL_CONNECT_ERROR;
    const bool taken = tls::requirePeerName(SSL_CTX_get0_param(static_cast<SSL_CTX*>(context)), url->hostName());
    return taken ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

// A refused server certificate, or a secure connection that failed, in the user's words.
std::optional<TransportError> tlsErrorFor(CURLcode code, long verifyResult, const std::string& url) {
    const auto parsed = Url::parse(url);
    // The sentence names the whole URL when no host can be parsed from it.
    const std::string host = parsed && !parsed->host().empty() ? parsed->host() : url;
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
        return TransportError(TransportError::Kind::tls, tls::refusedCertificateSentence(host, verifyResult));
    case CURLE_SSL_CACERT_BADFILE:
        // A configured but unreadable authority file is named; without one configured, the generic
        // failed-connection sentence is used.
        if (const auto file = tls::authorityFile())
            return TransportError(TransportError::Kind::tls, tls::unreadableAuthorityFileSentence(*file));
        return TransportError(TransportError::Kind::tls, tls::failedConnectionSentence(host));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
        return TransportError(TransportError::Kind::tls, tls::failedConnectionSentence(host));
    // Codes that are not about TLS return nullopt, so perform falls back to errorFor.
    default:
        return std::nullopt;
    }
}

}  // namespace

// The first header matching case-insensitively wins, and only the last response's headers are held
// (see onHeader).
std::optional<std::string> Response::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

Response perform(const Request& request) {
    // Headers are checked before any handle exists, so this throw leaves nothing to free.
    for (const auto& [name, value] : request.headers) {
        if (breaksHeaderLine(name) || breaksHeaderLine(value))
            throw TransportError(TransportError::Kind::other,
                                 "A request header held a line break, so the request was not sent.");
    }
    initialiseOnce();
    CURL* curl = curl_easy_init();
    if (!curl) throw TransportError(TransportError::Kind::other, "The HTTP client could not be initialised.");
    Transfer transfer;
    transfer.limit = request.maxResponseBytes;
    transfer.truncate = request.truncateLongAnswers;
    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : request.headers) headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    // With a body and no caller-given Expect header, an empty "Expect:" stops libcurl from sending
    // 100-continue and waiting for it.
    if (request.body && std::none_of(request.headers.begin(), request.headers.end(),
                                     [](const auto& h) { return equalsIgnoringCase(h.first, "Expect"); }))
        headerList = curl_slist_append(headerList, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The first URL may be http or https, but redirects may go only to https; a redirect to http
    // ends with CURLE_UNSUPPORTED_PROTOCOL, which is mapped below to insecureRedirect.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its time-outs, which it needs when used from several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Loopback hosts bypass any proxy configured in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    const auto authorities = tls::authorityFile();
    if (authorities) curl_easy_setopt(curl, CURLOPT_CAINFO, authorities->c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, requireHostName);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // The connect time-out defaults to the whole request's time-out; both are in milliseconds.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.value_or(request.timeout).count()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // HEAD also needs NOBODY, otherwise libcurl would wait for a body that never comes.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // POSTFIELDS keeps a pointer rather than a copy; request is held by reference until the
        // transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // Without truncation, MAXFILESIZE lets libcurl refuse an answer whose declared length is too
    // large before any body arrives (CURLE_FILESIZE_EXCEEDED); onBody still catches bodies of
    // undeclared length.
    if (request.maxResponseBytes > 0 && !request.truncateLongAnswers)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));

    CURLcode code = transferUnlessStopped(curl, request.stop);
    long status = 0;
    // Status, verify result and effective URL must be read before the handle is cleaned up; status
    // stays 0 when no response line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long verifyResult = X509_V_OK;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string lastURL = effective ? effective : request.url;  // after a followed redirect, its target
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);

    // A cut answer skips every error check: its code is onBody's write error, and the status is
    // whatever had arrived.
    if (transfer.overflow && transfer.truncate) {
        transfer.response.truncated = true;
    } else {
        if (transfer.overflow || code == CURLE_FILESIZE_EXCEEDED)
            throw TransportError(TransportError::Kind::tooLarge, "The server\u2019s answer was larger than allowed.");
        // Only the first address was checked to be http or https; a refused scheme after
        // an answer that redirected comes from following that redirect.
        if (code == CURLE_UNSUPPORTED_PROTOCOL && request.followRedirects && status >= 300 && status <= 399)
            throw TransportError(TransportError::Kind::insecureRedirect,
                                 "The server redirected to an address that is not https; the redirect was not followed.");
        if (code != CURLE_OK) {
            // TLS failures get their own sentences, built with the last URL's host; every other
            // failure goes through errorFor.
            if (auto refusal = tlsErrorFor(code, verifyResult, lastURL)) throw *refusal;
            throw errorFor(code);
        }
    }
    transfer.response.status = status;
    return std::move(transfer.response);
}

// Authorization is left out for an empty token, and Content-Type is set only with a body; other
// fields keep Request's defaults.
Request jsonRequest(std::string method, std::string url, const std::string& bearerToken, std::optional<std::string> body) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back("Accept", "application/json");
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    if (!bearerToken.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearerToken);
    request.body = std::move(body);
    return request;
}

}  // namespace tessaron::http
