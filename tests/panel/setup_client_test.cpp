/*
 * Tests SetupClient against a local ScriptedHttpServer. They cover which panel origins the
 * constructor accepts, how start posts the profile and checks the ticket's shape, how update,
 * status and resume authenticate with the device secret, how failed answers map to SetupError
 * messages, and that transport errors pass through unchanged. Each server handler captures a local
 * string or Reply by reference, so a test changes that variable between calls to script the next
 * answer. server.requests() records what the client actually sent, so the tests can check the
 * outgoing side too.
 */
#include "panel/setup_client.h"

#include "panel/http_client.h"
#include "support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaron {
namespace {
using testing::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Response;

// The id is "setup_" followed by 36 lower-case hex characters. The shape cases below vary only the
// case or the length of this id to show where acceptance stops.
const std::string setupID = "setup_0123456789abcdef0123456789abcdef0123";
// Expected whenever the client fails without usable panel text, and also when it refuses a saved
// secret before sending anything.
const std::string unconfirmed = "Could not confirm setup. Reopen the Mac app and try again; your VM is preserved.";
// The single fixed message that start throws for every ticket that fails a shape check, whichever
// field is wrong.
const std::string invalidDetails = "The panel returned invalid setup details.";

// The JSON content type is set on every scripted answer, so cases that fail do so for their status
// or body and not for a missing type.
Reply reply(int status, std::string body) { return {status, std::move(body), {{"Content-Type", "application/json"}}}; }

// An empty link means the well-formed authorize URL built from base and id, so a caller passes a
// link only to test a broken one. The default secret of 40 'k' characters is the one later
// expected in the bearer header.
std::string ticketJSON(const std::string& base, const std::string& link, const std::string& secret = std::string(40, 'k'),
                       const std::string& code = "ABCDEF012345", const std::string& id = setupID) {
    json::Json ticket{{"id", id}, {"code", code}, {"deviceSecret", secret}, {"expiresAt", 1765000000},
                      {"authorizeURL", link.empty() ? base + "/console/connect?setup=" + id : link}};
    return json::encode(ticket);
}

// Returns the text of a SetupError and, if asked, its endsSetup flag. When nothing is thrown it
// returns a sentinel that matches no expected message, so EXPECT_EQ fails visibly. Exceptions of
// other types propagate to the test.
std::string setupMessage(const std::function<void()>& call, bool* endsSetup = nullptr) {
    try {
        call();
    } catch (const SetupError& error) {
        if (endsSetup) *endsSetup = error.endsSetup();
        return error.what();
    }
    return "(no setup error)";
}

// Builds a ticket from its JSON without calling start, so tests of update, status and resume send
// only the requests they check.
SetupTicket validTicket(const std::string& base) {
    return SetupTicket::fromJson(json::parseObject(ticketJSON(base, "")));
}

TEST(SetupClient, AcceptsOnlyPlainOrigins) {
    for (const char* origin : {"https://panel.example", "https://panel.example/", "http://127.0.0.1:8080",
                               "http://localhost", "http://[::1]:9/", "https://panel.example:8443"})
        EXPECT_NO_THROW(SetupClient(*Url::parse(origin))) << origin;
    for (const char* origin : {"http://panel.example", "http://10.0.0.1", "ftp://panel.example", "https://panel.example/app",
                               "https://user:pw@panel.example", "https://user@panel.example", "https://panel.example?x=1",
                               "https://panel.example#top", "https:panel.example", "https:///path",
                               // Scheme and host are compared as written, as the panel client does.
                               "HTTPS://panel.example", "HTTP://127.0.0.1:8080", "http://LOCALHOST:8080"})
        EXPECT_EQ(setupMessage([&] { SetupClient(*Url::parse(origin)); }),
                  "Use an HTTPS Tessaron panel address without a path or password.")
            << origin;
}

// Checks the request that start sends as well as the ticket it returns.
TEST(SetupClient, StartPostsTheProfileUnchangedAndChecksTheTicket) {
    std::string base;
    // The ticket's link must name the server's own address, which is known only after the server
    // starts. The handler therefore reads base by reference, and base is assigned on the next line
    // before any request is made.
    ScriptedHttpServer server([&](const auto&) { return reply(201, ticketJSON(base, "")); });
    base = server.base();
    // The origin has a trailing slash, yet the target below is "/api/tessaron/setup" with no
    // doubled slash.
    SetupClient client(*Url::parse(base + "/"));
    // The profile is compared byte for byte with the sent body, so the client must pass it through
    // without re-encoding.
    const std::string profile = R"({"name":"Studio","allocatedCpu":4})";
    SetupTicket ticket = client.start(profile);
    EXPECT_EQ(ticket.id, setupID);
    EXPECT_EQ(ticket.code, "ABCDEF012345");
    EXPECT_EQ(ticket.expiresAt, 1765000000.0);

    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/tessaron/setup");
    EXPECT_EQ(sent.body, profile);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // No authorization header is sent, because the device secret only exists once the ticket has
    // been returned.
    EXPECT_EQ(sent.header("authorization"), "");
}

TEST(SetupClient, RefusesTicketsOfTheWrongShape) {
    std::string answer;
    ScriptedHttpServer server([&](const auto&) { return reply(200, answer); });
    const std::string base = server.base();
    const std::string link = base + "/console/connect?setup=" + setupID;
    SetupClient client(*Url::parse(base));

    struct Case {
        std::string name;
        std::string body;
        bool valid;
    };
    // The same host on the next port number, used as an origin that differs only by port.
    const std::string otherPort = "http://127.0.0.1:" + std::to_string(server.port() + 1);
    // Accepted: secrets of 32 to 128 printable ASCII characters with no space or line break, the
    // 12-character upper-case code, and the exact id shape. The link must match the origin's
    // scheme, host and port, with path /console/connect and a single setup query item naming this
    // id (a percent-encoded name is accepted). It may have no fragment and no user.
    const std::vector<Case> cases = {
        {"32-character secret", ticketJSON(base, "", std::string(32, 'k')), true},
        {"128-character secret", ticketJSON(base, "", std::string(128, 'k')), true},
        {"percent-encoded query", ticketJSON(base, base + "/console/connect?%73etup=" + setupID), true},
        {"31-character secret", ticketJSON(base, "", std::string(31, 'k')), false},
        // The secret is sent as a bearer token on every poll: nothing that could end the line.
        {"secret with a line break", ticketJSON(base, "", std::string(20, 'k') + "\r\nX-Injected: yes"), false},
        {"secret with a space", ticketJSON(base, "", std::string(20, 'k') + " " + std::string(20, 'k')), false},
        {"secret beyond ASCII", ticketJSON(base, "", std::string(38, 'k') + "\u00e9"), false},
        {"129-character secret", ticketJSON(base, "", std::string(129, 'k')), false},
        {"lower-case code", ticketJSON(base, "", std::string(40, 'k'), "abcdef012345"), false},
        {"short code", ticketJSON(base, "", std::string(40, 'k'), "ABCDEF01234"), false},
        {"upper-case id", ticketJSON(base, "", std::string(40, 'k'), "ABCDEF012345", "setup_" + std::string(36, 'A')), false},
        {"id with a tail", ticketJSON(base, "", std::string(40, 'k'), "ABCDEF012345", setupID + "0"), false},
        {"extra query item", ticketJSON(base, link + "&x=1"), false},
        {"query naming another setup", ticketJSON(base, base + "/console/connect?setup=setup_" + std::string(36, 'b')), false},
        {"no query", ticketJSON(base, base + "/console/connect"), false},
        {"other path", ticketJSON(base, base + "/console/approve?setup=" + setupID), false},
        {"other port", ticketJSON(base, otherPort + "/console/connect?setup=" + setupID), false},
        {"other scheme", ticketJSON(base, "https://127.0.0.1:" + std::to_string(server.port()) + "/console/connect?setup=" + setupID), false},
        {"other host", ticketJSON(base, "http://localhost:" + std::to_string(server.port()) + "/console/connect?setup=" + setupID), false},
        {"fragment", ticketJSON(base, link + "#x"), false},
        {"user", ticketJSON(base, "http://me@127.0.0.1:" + std::to_string(server.port()) + "/console/connect?setup=" + setupID), false},
    };
    // The handler reads answer at request time, so each start sees the body of its own case.
    for (const auto& c : cases) {
        answer = c.body;
        if (c.valid)
            EXPECT_NO_THROW(client.start("{}")) << c.name;
        else
            EXPECT_EQ(setupMessage([&] { client.start("{}"); }), invalidDetails) << c.name;
    }

    // A ticket missing fields fails in JSON decoding, before any shape check, so the DecodingError
    // reaches the caller rather than becoming a SetupError.
    answer = R"({"id":"x"})";
    EXPECT_THROW(client.start("{}"), json::DecodingError);
}

TEST(SetupClient, ReportsStagesAndReadsStatusWithTheDeviceSecret) {
    // The extra "id" in the reply is not compared with the ticket; only the stage is read.
    std::string answer = R"({"stage":"linking","id":"other"})";
    ScriptedHttpServer server([&](const auto&) { return reply(200, answer); });
    SetupClient client(*Url::parse(server.base()));
    // The 2 passed here is what requestedCPU() later reports, as the resume test checks.
    PendingSetup setup(validTicket(server.base()), *Url::parse(server.base()), 2, 4);

    EXPECT_EQ(client.update(setup, "linking").stage, "linking");
    answer = R"({"stage":"complete","machineId":"m-7"})";
    EXPECT_EQ(client.update(setup, "complete").machineId, "m-7");
    EXPECT_EQ(client.status(setup).stage, "complete");

    auto sent = server.requests();
    // Three calls produce exactly three requests, with no retries or extra round trips.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& request : sent) {
        EXPECT_EQ(request.target, "/api/tessaron/agent/setup/" + setupID);
        EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(40, 'k'));
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
    EXPECT_EQ(json::parseObject(sent[0].body), (json::Json{{"stage", "linking"}}));
    // Only the "complete" update carries deviceToken, which is taken from the PendingSetup.
    EXPECT_EQ(json::parseObject(sent[1].body), (json::Json{{"stage", "complete"}, {"deviceToken", setup.deviceToken()}}));
    // status is a GET with an empty body, yet the loop above shows it still sends the JSON content
    // type and the bearer secret.
    EXPECT_EQ(sent[2].method, "GET");
    EXPECT_EQ(sent[2].body, "");
}

TEST(SetupClient, ASavedSecretThatCouldBreakTheHeaderIsNeverSent) {
    ScriptedHttpServer server([](const auto&) { return reply(200, R"({"stage":"linking"})"); });
    SetupClient client(*Url::parse(server.base()));
    PendingSetup setup(validTicket(server.base()), *Url::parse(server.base()), 2, 4);
    // The secret is set directly, skipping fromJson's checks, as a value read back from disk would
    // be.
    setup.ticket.deviceSecret = std::string(32, 'k') + "\r\nX-Injected: yes";  // as a damaged pending-setup.json holds it
    EXPECT_EQ(setupMessage([&] { client.status(setup); }), unconfirmed);
    EXPECT_EQ(setupMessage([&] { client.update(setup, "linking"); }), unconfirmed);
    // Both calls fail before connecting, so the header check runs ahead of any network traffic.
    EXPECT_TRUE(server.requests().empty());
}

TEST(SetupClient, ResumeKeepsTheRecordButTakesTheNewCodeAndExpiry) {
    std::string answer = R"({"stage":"awaiting_account","code":"FEDCBA987654","expiresAt":1765009999,"id":"ignored"})";
    ScriptedHttpServer server([&](const auto&) { return reply(200, answer); });
    SetupClient client(*Url::parse(server.base()));
    PendingSetup setup(validTicket(server.base()), *Url::parse(server.base()), 2, 4);

    // resume returns a new PendingSetup and leaves the one passed in unchanged.
    PendingSetup resumed = client.resume(setup);
    EXPECT_EQ(json::parseObject(server.requests().at(0).body), (json::Json{{"stage", "resume"}}));
    EXPECT_EQ(resumed.ticket.code, "FEDCBA987654");
    EXPECT_EQ(resumed.ticket.expiresAt, 1765009999.0);
    // The "id" in the reply is ignored; the record's id and secret carry over from the input.
    EXPECT_EQ(resumed.ticket.id, setup.ticket.id);
    EXPECT_EQ(resumed.ticket.deviceSecret, setup.ticket.deviceSecret);
    EXPECT_EQ(resumed.deviceToken(), setup.deviceToken());
    EXPECT_EQ(resumed.requestedCPU(), 2);

    // A missing code, a lower-case code and a missing expiresAt are each refused with the progress
    // message.
    for (const char* bad : {R"({"stage":"awaiting_account","expiresAt":1})",
                            R"({"stage":"awaiting_account","code":"fedcba987654","expiresAt":1})",
                            R"({"stage":"awaiting_account","code":"FEDCBA987654"})"}) {
        answer = bad;
        EXPECT_EQ(setupMessage([&] { client.resume(setup); }), "The panel returned invalid setup progress.") << bad;
    }
}

TEST(SetupClient, FailedAnswersCarryThePanelTextOrTheFixedMessage) {
    Reply next;
    ScriptedHttpServer server([&](const auto&) { return next; });
    SetupClient client(*Url::parse(server.base()));
    PendingSetup setup(validTicket(server.base()), *Url::parse(server.base()), 2, 4);

    struct Case {
        std::string name;
        Reply answer;
        std::string message;  // empty: success
        bool endsSetup = false;  // the panel has ended the setup for good
    };
    // The 2xx wrapper {"stage":"ok","x":"…"} adds 19 + 2 = 21 characters, so 65,536 − 21 filler
    // characters make the body exactly 65,536 bytes.
    const std::string big(65'536 - 21, 'x');
    // 401, 403 and 410 set endsSetup; 500 does not. Panel text is used when "error" is a string: a
    // string member beside it still works, but a numeric one falls back to the fixed message.
    // Redirects are not followed, and a 2xx body over 65,536 bytes fails.
    const std::vector<Case> cases = {
        {"403 with error text", reply(403, R"({"error":"This setup has expired.","code":"E1"})"), "This setup has expired.", true},
        {"403 with a number beside the error", reply(403, R"({"error":"Nope","retry":3})"), unconfirmed, true},
        {"410 with error text", reply(410, R"({"error":"Gone."})"), "Gone.", true},
        {"401 without a body", {401, "", {}}, unconfirmed, true},
        {"500 with error text", reply(500, R"({"error":"Try later."})"), "Try later."},
        {"500 without error key", reply(500, R"({"message":"boom"})"), unconfirmed},
        {"404 with text body", {404, "not found", {}}, unconfirmed},
        {"302 is not followed", {302, "", {{"Location", server.base() + "/elsewhere"}}}, unconfirmed},
        {"2xx of exactly 65,536 bytes", reply(200, R"({"stage":"ok","x":")" + big + R"("})"), ""},
        {"2xx of 65,537 bytes", reply(200, R"({"stage":"ok","x":")" + big + R"(x"})"), unconfirmed},
        {"2xx far beyond the read limit", reply(200, std::string(3 << 20, ' ')), unconfirmed},
    };
    // Guards the boundary arithmetic, so a later edit cannot quietly move the 65,536-byte case off
    // its limit.
    ASSERT_EQ(std::string(R"({"stage":"ok","x":")" + big + R"("})").size(), 65'536u);
    for (const auto& c : cases) {
        next = c.answer;
        // Reset for every case. Success cases leave it false, which matches their default
        // endsSetup.
        bool ends = false;
        if (c.message.empty())
            EXPECT_NO_THROW(client.status(setup)) << c.name;
        else
            EXPECT_EQ(setupMessage([&] { client.status(setup); }, &ends), c.message) << c.name;
        EXPECT_EQ(ends, c.endsSetup) << c.name;
    }
    // One request per case shows that nothing is retried and that the 302 did not lead to a second
    // request.
    EXPECT_EQ(server.requests().size(), cases.size());  // nothing retried, no redirect followed
}

TEST(SetupClient, TransportErrorsPassThrough) {
    int port;
    {
        // The server is destroyed at the end of this block, so the port it used has no listener
        // when start connects.
        ScriptedHttpServer gone([](const auto&) { return Reply{}; });
        port = gone.port();
    }
    SetupClient client(*Url::parse("http://127.0.0.1:" + std::to_string(port)));
    // The transport failure surfaces as http::TransportError rather than being turned into a
    // SetupError.
    EXPECT_THROW(client.start("{}"), http::TransportError);
}

}  // namespace
}  // namespace tessaron
