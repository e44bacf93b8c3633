#include "panel/control_panel_client.h"

#include "panel/http_client.h"
#include "support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tessaron {
namespace {
using testing::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Response;

const char* httpsRequired = "The control server must use HTTPS.";

AgentConfiguration configurationFor(const std::string& controlURL, const std::string& machineID = "mac-1") {
    auto url = Url::parse(controlURL);
    if (!url) throw std::runtime_error("bad test URL " + controlURL);
    return AgentConfiguration{machineID, *url, {}, "127.0.0.1", std::nullopt, std::nullopt};
}

Reply reply(int status, std::string body) { return {status, std::move(body), {{"Content-Type", "application/json"}}}; }

// The text of the LifecycleFailure the call throws, or a marker naming what happened instead.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const LifecycleFailure& failure) {
        return failure.what();
    } catch (const MachineRemovedError& removed) {
        return std::string("(removed) ") + removed.what();
    } catch (const http::TransportError& error) {
        return std::string("(transport) ") + error.what();
    }
    return "(no failure)";
}

TEST(ControlPanelClient, SendsTheControlRequestWithTokenAndMachineID) {
    ScriptedHttpServer server([](const auto&) { return reply(200, R"({"state":"connected"})"); });
    LifecycleClient client(configurationFor(server.base()), "token-123");

    EXPECT_EQ(client.control("status", std::nullopt, false), R"({"state":"connected"})");
    EXPECT_EQ(client.control("restart", std::string("req-9"), true), R"({"state":"connected"})");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/tessaron/agent/control");
        EXPECT_EQ(request.header("authorization"), "Bearer token-123");
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
    EXPECT_EQ(json::parse(requests[0].body), (json::Json{{"action", "status"}, {"machineId", "mac-1"}}));
    EXPECT_EQ(json::parse(requests[1].body), (json::Json{{"action", "restart"},
                                                          {"requestId", "req-9"},
                                                          {"confirmRestart", true},
                                                          {"machineId", "mac-1"}}));
}

TEST(ControlPanelClient, KeepsThePanelsOwnPathAndReplacesACallersMachineID) {
    ScriptedHttpServer server([](const auto&) { return reply(200, "{}"); });
    LifecycleClient client(configurationFor(server.base() + "/panel"), "t");
    client.post("commands", json::Json{{"machineId", "someone-else"}, {"action", "poll"}}, std::chrono::seconds(5));
    LifecycleClient slash(configurationFor(server.base() + "/panel/"), "t");
    slash.control("connect", std::nullopt, false);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/panel/api/tessaron/agent/commands");
    EXPECT_EQ(json::parse(requests[0].body), (json::Json{{"action", "poll"}, {"machineId", "mac-1"}}));
    EXPECT_EQ(requests[1].target, "/panel/api/tessaron/agent/control");
}

TEST(ControlPanelClient, RefusesControlURLsThatAreNotHTTPS) {
    ScriptedHttpServer server([](const auto&) { return reply(200, "{}"); });
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> refused = {
        "http://example.com",
        "http://127.0.0.2:" + port,
        "ftp://127.0.0.1:" + port,
        "ws://localhost:" + port,
        "https://user:secret@panel.example",
        "http://user@127.0.0.1:" + port,
        "HTTP://127.0.0.1:" + port,
        "http://LOCALHOST:" + port,
        "file:///tmp/panel",
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        LifecycleClient client(configurationFor(url), "t");
        EXPECT_EQ(failureOf([&] { client.control("status", std::nullopt, false); }), httpsRequired);
    }
    EXPECT_TRUE(server.requests().empty());

    for (const auto& url : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
        SCOPED_TRACE(url);
        LifecycleClient client(configurationFor(url), "t");
        EXPECT_EQ(failureOf([&] { client.control("status", std::nullopt, false); }), "(no failure)");
    }
    // [::1] passes the rule; nothing listens there, so the failure is the transport's.
    LifecycleClient loopback6(configurationFor("http://[::1]:" + port), "t");
    EXPECT_NE(failureOf([&] { loopback6.control("status", std::nullopt, false); }), httpsRequired);
}

TEST(ControlPanelClient, TurnsRefusalsIntoTheirMessages) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {500, R"({"error":"busy"})", "busy"},
        {500, "", "Server control request failed (HTTP 500)."},
        {503, "<html>down</html>", "Server control request failed (HTTP 503)."},
        {400, R"({"error":42})", "Server control request failed (HTTP 400)."},
        {403, R"({"error":"This Mac\u2019s token was revoked."})", "This Mac\u2019s token was revoked."},
        {404, R"({"error":"no such route"})",
         "Server controls are not available on this panel yet. Hosting was not changed."},
        {410, R"({"error":"gone"})", "gone"},
        {410, R"({"code":"something_else"})", "Server control request failed (HTTP 410)."},
        {410, R"({"code":"machine_removed"})",
         "(removed) This Mac was removed from its Tessaron account. Its Linux server and files are kept."},
        {410, R"({"code":"machine_removed","deleteServer":true})",
         "(removed) This Mac was removed from its Tessaron account, and its Linux server is being deleted as "
         "requested."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        ScriptedHttpServer server([&](const auto&) { return reply(c.status, c.body); });
        LifecycleClient client(configurationFor(server.base()), "t");
        EXPECT_EQ(failureOf([&] { client.control("disconnect", std::nullopt, false); }), c.expected);
    }
}

TEST(ControlPanelClient, TheRemovalErrorCarriesTheNoticeForThisMachine) {
    ScriptedHttpServer server(
        [](const auto&) { return reply(410, R"({"code":"machine_removed","deleteServer":true,"machineId":"x"})"); });
    LifecycleClient client(configurationFor(server.base(), "mac-42"), "t");
    try {
        client.control("status", std::nullopt, false);
        FAIL() << "no removal error";
    } catch (const MachineRemovedError& removed) {
        EXPECT_EQ(removed.notice(), (RemovalNotice{"mac-42", true}));
    }
}

TEST(ControlPanelClient, NeverFollowsARedirect) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request& request) {
        if (request.target == "/elsewhere") return reply(200, R"({"followed":true})");
        return Reply{302, R"({"error":"moved"})", {{"Location", "/elsewhere"}, {"Content-Type", "application/json"}}};
    });
    LifecycleClient client(configurationFor(server.base()), "t");
    EXPECT_EQ(failureOf([&] { client.control("connect", std::nullopt, false); }), "moved");
    server.setHandler([](const auto&) { return Reply{307, "", {{"Location", "/elsewhere"}}}; });
    EXPECT_EQ(failureOf([&] { client.control("connect", std::nullopt, false); }),
              "Server control request failed (HTTP 307).");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.target, "/api/tessaron/agent/control");
}

TEST(ControlPanelClient, CapsSuccessfulAnswersAt64KiBAndTellsLongRefusalsByTheirStatus) {
    // A JSON object padded to `bytes` with a "pad" string after `prefix`.
    const auto padded = [](const std::string& prefix, std::size_t bytes) {
        std::string body = "{" + prefix + "\"pad\":\"";
        body.append(bytes - body.size() - 2, 'a');
        return body + "\"}";
    };
    const std::size_t limit = LifecycleClient::maxAnswerBytes;
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {200, padded("", limit), "(no failure)"},
        {200, padded("", limit + 1), "The panel response was too large."},
        {200, std::string(1 << 20, 'b'), "The panel response was too large."},
        {404, padded("\"error\":\"x\",", limit + 1),
         "Server controls are not available on this panel yet. Hosting was not changed."},
        {410, padded("\"code\":\"machine_removed\",", limit + 1), "Server control request failed (HTTP 410)."},
        {500, padded("\"error\":\"busy\",", limit + 1), "Server control request failed (HTTP 500)."},
        {500, padded("\"error\":\"busy\",", limit), "busy"},
        {503, std::string(3 << 20, 'c'), "Server control request failed (HTTP 503)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.body.size()) + " bytes");
        ScriptedHttpServer server([&](const auto&) { return reply(c.status, c.body); });
        LifecycleClient client(configurationFor(server.base()), "t");
        EXPECT_EQ(failureOf([&] { client.control("status", std::nullopt, false); }), c.expected);
    }
}

TEST(ControlPanelClient, ATransportFailureIsThrownAsItIs) {
    // A port that was just free: bind, read it back, close.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    LifecycleClient client(configurationFor("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))), "t");
    EXPECT_THROW(client.control("status", std::nullopt, false), http::TransportError);
}

TEST(ControlPanelClient, ComparesDottedVersions) {
    struct Case {
        const char* installed;
        const char* published;
        bool outdated;
    };
    const std::vector<Case> cases = {
        {"1.2", "1.10", true},    {"1.2.0", "1.2", false}, {"1.2", "1.2.1", true},  {"2.0", "1.9.9", false},
        {"unknown", "1.0", false}, {"1.0", "", false},     {"", "1.0", false},      {"1..2", "1.3", true},
        {"1.0", "1.0.0.1", true}, {"3-beta", "4", false},  {"1.0", "1. 1", false}, {"+1.0", "1.1", true},
        {"1.-1", "1.0", true},    {"1.0", "99999999999999999999", false},          {"1.0", "1.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + " vs " + c.published);
        EXPECT_EQ(LifecycleClient::isOutdated(c.installed, c.published), c.outdated);
    }
}

}  // namespace
}  // namespace tessaron
