/*
 * Exercises quorvel::httpRequest against in-process loopback servers and checks the
 * ServiceResponse it returns: status, raw and parsed body, lower-cased headers, transport errors
 * and elapsed time. Most redirect tests run twice through kRedirectModes, once with an empty check
 * so libcurl follows redirects itself and once with a check accepting every target so hops are
 * followed one at a time; both modes must agree on body bounds, failed hops, header merging, the
 * five-hop limit and refused protocols. Other tests cover method handling, sent headers, timeouts
 * spanning hops, credentials across origins and urlEncode.
 */
#include "web_service/external/service_http_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"

using nlohmann::json;
using quorvel::HeaderMap;
using quorvel::httpRequest;
using quorvel::RedirectCheck;
using quorvel::urlEncode;

namespace {

// Refuses nothing, so it selects the one-hop-at-a-time mode without changing where a chain ends,
// letting tests compare that mode with libcurl's.
const RedirectCheck kAcceptEveryTarget = [](const std::string&) { return true; };

// Both ways of following redirects: libcurl's own, and one at a time through a check.
struct RedirectMode {
    const char* name;
    // Empty leaves redirects to libcurl; a set check is consulted for each hop.
    RedirectCheck check;
};
const std::vector<RedirectMode> kRedirectModes = {{"libcurl follows", {}}, {"checked one by one", kAcceptEveryTarget}};

// Shorthand for a bodiless GET with no extra headers; timeout is in seconds, as the 1-second
// timeout test's elapsed_ms bounds show.
quorvel::ServiceResponse get(const std::string& url, const RedirectCheck& check = {}, int timeout = 5) {
    return httpRequest("GET", url, "", {}, timeout, check);
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers "arrived".
void addRedirectChain(LoopbackHttpServer& server, int length) {
    // Registers hops 1 to length, so a request for /hop/length takes exactly length redirects to
    // reach /hop/0.
    for (int n = 1; n <= length; ++n) {
        server.route("/hop/" + std::to_string(n), [n](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/hop/" + std::to_string(n - 1), 302);
        });
    }
    server.route("/hop/0",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
}

// Empty bodies parse to null, JSON parses whatever the Content-Type, and other text is wrapped as
// {"raw": text}; raw_body always keeps the bytes as received.
TEST(ServiceHttpClient, BodyIsParsedWhateverItsContentType) {
    LoopbackHttpServer server;
    const struct {
        const char* path;
        std::string text;
        const char* type;
        json body;
    } cases[] = {
        {"/empty", "", "text/plain", nullptr},
        {"/text", "plain words", "text/plain", {{"raw", "plain words"}}},
        {"/json-as-text", R"({"a":[1,2]})", "text/plain", {{"a", {1, 2}}}},
        {"/json", "[true]", "application/json", {true}},
        // Bytes of a legacy encoding stay readable instead of making the reply unwritable.
        {"/latin1", "caf\xE9", "text/plain", {{"raw", "caf\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        // Captures c by reference into the cases array, which lives for the whole test.
        server.route(c.path,
                     [&c](const httplib::Request&, httplib::Response& res) { res.set_content(c.text, c.type); });
        const quorvel::ServiceResponse r = get(server.url(c.path));
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(r.transport_error) << r.error;
        EXPECT_EQ(r.http_status, 200);
        EXPECT_EQ(r.raw_body, c.text);
        EXPECT_EQ(r.body, c.body);
    }
}

// A body beyond the bound ends the exchange with an error and nothing of it is kept; a body of
// exactly the bound is taken whole.
TEST(ServiceHttpClient, BodyBeyondTheBoundEndsTheExchange) {
    // 3 MiB plus 7 bytes, so the body arrives in many write callbacks and the running total must
    // be kept across them.
    constexpr std::size_t kBound = 3 * 1024 * 1024 + 7;  // more than one block of libcurl's
    LoopbackHttpServer server;
    server.route("/at-bound", [](const httplib::Request&, httplib::Response& res) { setFillerBody(res, kBound); });
    server.route("/beyond", [](const httplib::Request&, httplib::Response& res) { setFillerBody(res, kBound + 1); });
    // Reaches the oversized body through a redirect, so the bound must also hold for a body that
    // follows a hop.
    server.route("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/beyond", 302); });
    for (const auto& mode : kRedirectModes) {
        SCOPED_TRACE(mode.name);
        // The last argument is the body bound; a body of exactly kBound bytes is accepted whole.
        const quorvel::ServiceResponse whole =
            httpRequest("GET", server.url("/at-bound"), "", {}, 5, mode.check, kBound);
        EXPECT_FALSE(whole.transport_error) << whole.error;
        EXPECT_EQ(whole.raw_body.size(), kBound);

        for (const char* path : {"/beyond", "/moved"}) {
            const quorvel::ServiceResponse r = httpRequest("GET", server.url(path), "", {}, 5, mode.check, kBound);
            EXPECT_TRUE(r.transport_error) << path;
            // The error names the bound, the status stays the 200 already received, and raw_body
            // and body are left empty rather than holding a truncated prefix.
            EXPECT_EQ(r.error, "response body too large: more than " + std::to_string(kBound) + " bytes") << path;
            EXPECT_EQ(r.http_status, 200) << path;
            EXPECT_EQ(r.raw_body, "") << path;
            EXPECT_TRUE(r.body.is_null()) << path;
        }
    }
}

// An HTTP error status is a completed exchange: transport_error stays false and the JSON error
// body is parsed as usual.
TEST(ServiceHttpClient, ErrorStatusIsNoTransportError) {
    LoopbackHttpServer server;
    server.route("/fail", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"error":"down"})", "application/json");
    });
    const quorvel::ServiceResponse r = get(server.url("/fail"));
    EXPECT_FALSE(r.transport_error);
    EXPECT_EQ(r.http_status, 500);
    EXPECT_EQ(r.body, json({{"error", "down"}}));
}

// No response arrives at all, so http_status stays 0 and error carries libcurl's message text.
TEST(ServiceHttpClient, UnreachablePortGivesStatusZero) {
    RefusingLoopbackPort port;
    const quorvel::ServiceResponse r = get(port.url("/"));
    EXPECT_TRUE(r.transport_error);
    EXPECT_EQ(r.http_status, 0);
    EXPECT_EQ(r.error, "Couldn't connect to server");
    EXPECT_TRUE(r.body.is_null());
}

// A hop that fails after a redirect leaves the status of the redirect, the last one received.
TEST(ServiceHttpClient, FailedHopAfterARedirectKeepsTheRedirectStatus) {
    // The redirect points at the refusing port, so the second hop fails at connect after a 302 was
    // already received.
    LoopbackHttpServer server;
    RefusingLoopbackPort closed;
    server.route("/to-closed", [&closed](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(closed.url("/"), 302);
    });
    for (const auto& mode : kRedirectModes) {
        SCOPED_TRACE(mode.name);
        const quorvel::ServiceResponse r = get(server.url("/to-closed"), mode.check);
        EXPECT_TRUE(r.transport_error);
        EXPECT_EQ(r.error, "Couldn't connect to server");
        EXPECT_EQ(r.http_status, 302);
    }
}

// The limit covers the whole exchange: a response already begun keeps its status.
TEST(ServiceHttpClient, TimeOutEndsTheExchangeNearItsLimit) {
    // The route sends seven bytes and then stalls in its chunk provider for 30 seconds, so status
    // and headers arrive but the body never completes.
    LoopbackHttpServer server;
    server.route("/stall", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&server](std::size_t, httplib::DataSink& sink) {
            sink.write("partial", 7);
            server.pause(30000);
            return false;
        });
    });
    const quorvel::ServiceResponse r = get(server.url("/stall"), {}, 1);
    EXPECT_TRUE(r.transport_error);
    EXPECT_EQ(r.error, "Timeout was reached");
    EXPECT_EQ(r.http_status, 200);
    // At least the full second shows the limit was not cut short.
    EXPECT_GE(r.elapsed_ms, 1000);
    EXPECT_LT(r.elapsed_ms, 10000);  // not by the stalled reply's end
}

// Following redirects one at a time must not give every hop a fresh limit.
TEST(ServiceHttpClient, TimeOutSpansCheckedRedirects) {
    // The first hop takes 2.5 s and the second would take 30 s; with 3 s for the whole exchange
    // the request must end near 3 s, leaving only 0.5 s for the second hop.
    LoopbackHttpServer server;
    server.route("/slow-redirect", [&server](const httplib::Request&, httplib::Response& res) {
        server.pause(2500);
        res.set_redirect("/slow", 302);
    });
    server.route("/slow", [&server](const httplib::Request&, httplib::Response& res) {
        server.pause(30000);
        res.set_content("late", "text/plain");
    });
    const quorvel::ServiceResponse r = get(server.url("/slow-redirect"), kAcceptEveryTarget, 3);
    EXPECT_TRUE(r.transport_error);
    EXPECT_EQ(r.error, "Timeout was reached");
    EXPECT_GE(r.elapsed_ms, 3000);
    // A fresh limit for the second hop would end at 2.5 + 3 seconds.
    EXPECT_LT(r.elapsed_ms, 5000);
}

// Surrounding spaces are trimmed but tabs are kept, a repeated name keeps its last value, keys are
// lower-cased, and headers of the redirect response stay in the map after the final response.
TEST(ServiceHttpClient, HeaderMapKeepsBareValuesAndTheLastOfARepeatedName) {
    LoopbackHttpServer server;
    server.route("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Redirect-Seen", "yes");
        res.set_redirect("/headers", 302);
    });
    server.route("/headers", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Padded", "   spaced value   ");
        res.set_header("X-Tabbed", "\tkept\t");
        res.set_header("X-Twice", "first");
        res.set_header("X-Twice", "second");
        res.set_header("X-Empty", "");
        res.set_content("ok", "text/plain");
    });
    for (const auto& mode : kRedirectModes) {
        SCOPED_TRACE(mode.name);
        const quorvel::ServiceResponse r = get(server.url("/moved"), mode.check);
        ASSERT_FALSE(r.transport_error) << r.error;
        EXPECT_EQ(r.headers.at("x-padded"), "spaced value");
        EXPECT_EQ(r.headers.at("x-tabbed"), "\tkept\t");
        EXPECT_EQ(r.headers.at("x-twice"), "second");
        EXPECT_EQ(r.headers.at("x-empty"), "");
        EXPECT_EQ(r.headers.at("x-redirect-seen"), "yes");  // every response of the exchange
        EXPECT_EQ(r.headers.at("content-type"), "text/plain");
        EXPECT_EQ(r.headers.count("X-Padded"), 0u);
    }
}

// Only the exact upper-case GET, POST, PUT and DELETE are sent as given; other spellings, unknown
// methods and the empty string go out as GET, and only POST and PUT carry the body, while caller
// headers pass through beside the client's own User-Agent.
TEST(ServiceHttpClient, MethodRulesAndWhatIsSent) {
    LoopbackHttpServer server;
    server.route("/m",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    const struct {
        const char* method;
        const char* sent;
        bool sendsBody;
    } cases[] = {
        {"GET", "GET", false},  {"POST", "POST", true}, {"PUT", "PUT", true},    {"DELETE", "DELETE", false},
        {"post", "GET", false}, {"Put", "GET", false},  {"PATCH", "GET", false}, {"", "GET", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Counted before the call so exactly one new recorded request belongs to this case.
        const std::size_t before = server.requests().size();
        const quorvel::ServiceResponse r =
            httpRequest(c.method, server.url("/m"), "payload", {{"X-Custom", "v1"}, {"Accept", "text/x"}}, 5);
        ASSERT_FALSE(r.transport_error) << r.error;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& sent = requests.back();
        EXPECT_EQ(sent.method, c.sent);
        EXPECT_EQ(sent.body, c.sendsBody ? "payload" : "");
        EXPECT_EQ(sent.header("X-Custom"), "v1");
        EXPECT_EQ(sent.header("Accept"), "text/x");
        EXPECT_EQ(sent.header("User-Agent"), "QuorvelAIServer/1.0");
    }
}

// libcurl would ask a large upload to wait for "100 Continue" and stall on a server that
// never sends it.
TEST(ServiceHttpClient, LargeBodiesAreSentWithoutExpect) {
    // A 2 MiB POST must arrive whole, echoed back as its byte count, which parses as a JSON
    // number, and without an Expect header.
    LoopbackHttpServer server;
    server.route("/upload", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    const std::string body(2 * 1024 * 1024, 'x');
    const quorvel::ServiceResponse r =
        httpRequest("POST", server.url("/upload"), body, {{"Content-Type", "application/octet-stream"}}, 5);
    ASSERT_FALSE(r.transport_error) << r.error;
    EXPECT_EQ(r.body, json(body.size()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests().back().hasHeader("Expect"));
}

// From /hop/5 five redirects reach the answer; from /hop/6 the sixth redirect is not followed,
// leaving its 302 as the status.
TEST(ServiceHttpClient, AtMostFiveRedirectsAreFollowed) {
    LoopbackHttpServer server;
    addRedirectChain(server, 6);
    for (const auto& mode : kRedirectModes) {
        SCOPED_TRACE(mode.name);
        const quorvel::ServiceResponse five = get(server.url("/hop/5"), mode.check);
        EXPECT_FALSE(five.transport_error) << five.error;
        EXPECT_EQ(five.http_status, 200);
        EXPECT_EQ(five.body, json({{"raw", "arrived"}}));

        // Six requests follow, /hop/6 down to /hop/1, each answered by a redirect.
        const std::size_t before = server.requests().size();
        const quorvel::ServiceResponse six = get(server.url("/hop/6"), mode.check);
        EXPECT_TRUE(six.transport_error);
        EXPECT_EQ(six.error, "Number of redirects hit maximum amount");
        EXPECT_EQ(six.http_status, 302);
        EXPECT_EQ(server.requests().size(), before + 6);  // /hop/0 is never asked for
    }
}

// Non-HTTP schemes fail with libcurl's Unsupported protocol message, whether given directly or
// reached through a redirect, in both modes.
TEST(ServiceHttpClient, OnlyHttpAndHttpsAreSpoken) {
    LoopbackHttpServer server;
    server.route("/to-ftp", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", 302);
    });
    const std::string urls[] = {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", "file:///etc/hostname",
                                "gopher://127.0.0.1/", server.url("/to-ftp")};
    for (const auto& mode : kRedirectModes) {
        for (const auto& url : urls) {
            SCOPED_TRACE(std::string(mode.name) + " " + url);
            const quorvel::ServiceResponse r = get(url, mode.check);
            EXPECT_TRUE(r.transport_error);
            EXPECT_EQ(r.error, "Unsupported protocol");
        }
    }
}

// A check returning false ends the exchange without error on the redirect response itself: its
// status, body and Location header are returned and no further request is made.
TEST(ServiceHttpClient, RefusedRedirectTargetEndsTheExchangeWithTheRedirect) {
    LoopbackHttpServer server;
    server.route("/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/forbidden?x=1", 301);
        res.set_content("moving", "text/plain");
    });
    std::vector<std::string> asked;
    // The check records what it is asked and refuses; it must be asked once, with the Location
    // already resolved against the request URL.
    const quorvel::ServiceResponse r = get(server.url("/start"), [&asked](const std::string& target) {
        asked.push_back(target);
        return false;
    });
    EXPECT_FALSE(r.transport_error) << r.error;
    EXPECT_EQ(r.http_status, 301);
    EXPECT_EQ(r.body, json({{"raw", "moving"}}));
    EXPECT_EQ(r.headers.at("location"), "/forbidden?x=1");
    EXPECT_EQ(asked, std::vector<std::string>{server.url("/forbidden?x=1")});  // absolute form
    EXPECT_EQ(server.requests().size(), 1u);
}

// What the next hop sends after a redirect that is followed one at a time (the forwarder's way,
// which sends every method).
TEST(ServiceHttpClient, CheckedRedirectsChangeMethodAndKeepCredentialsAtTheirOrigin) {
    // Two servers on different ports: 302 and 303 turn POST or PUT into a bodiless GET, 307 keeps
    // method and body, DELETE stays DELETE after 302, and Authorization is dropped only when the
    // target's origin differs, while other headers follow.
    LoopbackHttpServer server;
    LoopbackHttpServer other;
    other.route("/land",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.route("/land",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    for (int code : {302, 303, 307}) {
        server.route("/same/" + std::to_string(code),
                     [code](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", code); });
    }
    server.route("/elsewhere", [&other](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/land"), 307);
    });
    const HeaderMap headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
    const struct {
        const char* path;
        const char* method;
        const char* landedMethod;
        bool landedWithBody;
        bool elsewhere;
    } cases[] = {
        {"/same/302", "POST", "GET", false, false}, {"/same/303", "PUT", "GET", false, false},
        {"/same/307", "POST", "POST", true, false}, {"/same/302", "DELETE", "DELETE", false, false},
        {"/elsewhere", "PUT", "PUT", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Always the checked mode, since these cases describe how the client itself builds each
        // next hop.
        const auto r = httpRequest(c.method, server.url(c.path), "data", headers, 5, kAcceptEveryTarget);
        ASSERT_FALSE(r.transport_error) << r.error;
        // Reads from whichever server the case lands on; its last recorded request is the landing.
        const auto requests = (c.elsewhere ? other : server).requests();
        ASSERT_FALSE(requests.empty());
        const auto& landed = requests.back();
        EXPECT_EQ(landed.target, "/land");
        EXPECT_EQ(landed.method, c.landedMethod);
        EXPECT_EQ(landed.body, c.landedWithBody ? "data" : "");
        EXPECT_EQ(landed.header("X-Keep"), "1");
        EXPECT_EQ(landed.hasHeader("Authorization"), !c.elsewhere);
    }
}

// Credentials and the caller's Host belong to the origin they were given for.
TEST(ServiceHttpClient, OriginBoundHeadersAreNotSentToAnotherPort) {
    // A 302 to another port must, in both modes, drop Authorization and Cookie and replace the
    // caller's Host with the new target's host and port, while the first request still carries
    // them.
    LoopbackHttpServer server;
    LoopbackHttpServer other;
    other.route("/land",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.route("/elsewhere", [&other](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/land"), 302);
    });
    for (const auto& mode : kRedirectModes) {
        SCOPED_TRACE(mode.name);
        const HeaderMap headers = {
            {"Authorization", "Bearer secret"}, {"cookie", "id=1"}, {"Host", "first.example"}, {"X-Keep", "1"}};
        const auto r = httpRequest("GET", server.url("/elsewhere"), "", headers, 5, mode.check);
        ASSERT_FALSE(r.transport_error) << r.error;
        ASSERT_FALSE(other.requests().empty());
        const auto landed = other.requests().back();
        EXPECT_FALSE(landed.hasHeader("Authorization"));
        EXPECT_FALSE(landed.hasHeader("Cookie"));
        EXPECT_EQ(landed.header("Host"), "127.0.0.1:" + std::to_string(other.port()));
        EXPECT_EQ(landed.header("X-Keep"), "1");
        const auto first = server.requests().back();
        EXPECT_EQ(first.header("Authorization"), "Bearer secret");
        EXPECT_EQ(first.header("Host"), "first.example");
    }
}

// Letters, digits and -._~ pass unchanged; every other byte, each byte of a multi-byte UTF-8
// character included, becomes % and two upper-case hex digits, and empty input gives empty output.
TEST(ServiceHttpClient, UrlEncodeEscapesEveryByteButTheUnreserved) {
    EXPECT_EQ(urlEncode(""), "");
    EXPECT_EQ(urlEncode("New York"), "New%20York");
    EXPECT_EQ(urlEncode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(urlEncode("Z\xC3\xBCrich/?&="), "Z%C3%BCrich%2F%3F%26%3D");
}

}  // namespace
