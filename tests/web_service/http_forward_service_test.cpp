/*
 * These tests check how HttpForwardService judges a target URL's host against the allowed and
 * denied lists from its JSON config, and how it sends the request and reports the answer. The pure
 * checks call isHostAllowed, matchesHostPattern and timeoutSeconds on services built from config
 * alone. The Forwarding fixture makes real calls to a LoopbackHttpServer that records each request
 * it receives. RawUpstream and readWire keep and re-read the exact bytes of a connection, so
 * header injection or a second request shows up. The wire tests go through callExternalService
 * with a registry, so they also pin down the JSON the route returns, including "_status".
 */
#include "web_service/external/http_forward_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_core/config.h"
#include "platform/ascii_lower.h"
#include "platform/unique_fd.h"
#include "support/loopback_http_server.h"
#include "support/raw_connection.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/routes/external_routes.h"

using nlohmann::json;
using quorvel::ExternalServiceRegistry;
using quorvel::HttpForwardService;
using quorvel::matchesHostPattern;
using quorvel::ServiceResponse;

namespace {

// One expected decision for isHostAllowed. A refusal is checked only against a prefix of its
// reason, so a case can name the kind of refusal without the full message.
struct HostCase {
    const char* url;
    bool allowed;
    std::string reason;  // "" when allowed; a prefix of the reason otherwise
};

// SCOPED_TRACE puts the URL on every failure inside the loop, and the reason is printed when the
// decision differs. The reason of an allowed host is never checked.
void expectHostDecisions(const HttpForwardService& service, const std::vector<HostCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string reason;
        EXPECT_EQ(service.isHostAllowed(c.url, reason), c.allowed) << reason;
        if (!c.allowed) {
            // substr(0, n) returns the whole reason when it is shorter than the expected prefix,
            // so a short reason fails the comparison instead of reading past its end.
            EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
        }
    }
}

// These cases show the scheme check runs before either list. With no allowed hosts configured, a
// URL is still refused if it lacks a leading scheme.
TEST(HttpForwardService, HostListsDecide) {
    // An empty allowed list, given or not, admits every host.
    for (const json& open : {json::object(), json{{"allowed_hosts", json::array()}}}) {
        // Both configs, one without the key and one with an empty array, must give the same
        // decisions. A scheme that appears only later in the string, as in a query, does not
        // count, and a leading digit is not taken as a scheme.
        expectHostDecisions(HttpForwardService(open),
                            {
                                {"http://anything.example/", true, ""},
                                {"https://127.0.0.1:8080/x", true, ""},
                                {"ftp://files.example/x", true, ""},  // other schemes fail later, in the client
                                {"file:///etc/passwd", true, ""},
                                {"no-scheme.example/path?next=http://a.example", false, "URL missing scheme"},
                                {"/relative?u=https://a.example/", false, "URL missing scheme"},
                                {"1http://a.example/", false, "URL missing scheme"},
                                {"", false, "URL missing scheme"},
                            });
    }

    // The lists mix letter case, a "*." wildcard, a bracketed IPv6 literal, a host named in both
    // lists, and two entries that are not strings (7 and null).
    const HttpForwardService lists(
        json{{"allowed_hosts", {"API.Example.com", "*.Trusted.org", "[::1]", "both.example", 7, nullptr}},
             {"denied_hosts", {"both.example", "Evil.Trusted.org", "*.trusted.org"}}});
    // Six entries minus the two that are not strings leaves 4.
    EXPECT_EQ(lists.allowedHosts().size(), 4u);  // non-strings skipped
    // Matching ignores letter case, port and userinfo, but the reason repeats the host as the URL
    // wrote it ("Other.Example", "both.example."). The denied list wins over the allowed list for
    // both.example. "*.trusted.org" covers subdomains at any depth but not trusted.org itself.
    expectHostDecisions(lists,
                        {
                            {"http://api.example.com/v1", true, ""},
                            {"HTTPS://api.EXAMPLE.com:444/v1", true, ""},  // case and port do not matter
                            {"http://user:pw@api.example.com/", true, ""},
                            {"http://api.example.com@other.example/", false, "host not in allowed list: other.example"},
                            {"http://Other.Example/", false, "host not in allowed list: Other.Example"},
                            {"http://both.example/", false, "host in denied list: both.example"},
                            {"http://EVIL.trusted.org/", false, "host in denied list: EVIL.trusted.org"},
                            {"http://a.trusted.org/", true, ""},  // "*." means nothing in the denied list
                            {"http://a.b.trusted.org/", true, ""},
                            {"http://trusted.org/", false, "host not in allowed list: trusted.org"},
                            {"http://untrusted.org/", false, "host not in allowed list: untrusted.org"},
                            {"http://[::1]/", true, ""},
                            {"http://[::1]:8080/x", true, ""},
                            {"http://[::2]/", false, "host not in allowed list: [::2]"},
                            {"http://api.example.com./", true, ""},  // a final dot names the same host
                            {"http://both.example./", false, "host in denied list: both.example."},
                        });
}

// A host list of the wrong type refuses every host, naming the setting, instead of being ignored.
TEST(HttpForwardService, WronglyTypedHostListRefusesEveryHost) {
    // Each reason names the config path and the JSON type found there, or says that the list holds
    // only non-string elements.
    const struct {
        json config;
        std::string reason;
    } cases[] = {
        {{{"allowed_hosts", "api.example.com"}},
         "web.external_services.allowed_hosts must be an array of host names, but is string"},
        {{{"allowed_hosts", nullptr}},
         "web.external_services.allowed_hosts must be an array of host names, but is null"},
        {{{"allowed_hosts", {"api.example.com"}}, {"denied_hosts", {{"evil.example", true}}}},
         "web.external_services.denied_hosts must be an array of host names, but is object"},
        // Left empty by its skipped elements, the list would let every host through.
        {{{"allowed_hosts", {1}}},
         "web.external_services.allowed_hosts holds no host name, only elements of other types"},
        {{{"allowed_hosts", {nullptr, json::object()}}},
         "web.external_services.allowed_hosts holds no host name, only elements of other types"},
    };
    for (const auto& c : cases) {
        const HttpForwardService service(c.config);
        expectHostDecisions(service, {{"http://api.example.com/", false, c.reason},
                                      {"http://other.example/", false, c.reason},
                                      {"http://127.0.0.1/", false, c.reason},
                                      {"http://LOCALHOST/", false, c.reason}});
        // The call goes through a fresh instance built from the same config, so the refusal comes
        // from the config, not from state left by isHostAllowed. It comes back as a 403 transport
        // error whose text is "Forbidden: " followed by configError().
        const ServiceResponse r = HttpForwardService(c.config).call("get", {{"url", "http://api.example.com/"}}, "");
        EXPECT_TRUE(r.transport_error);
        EXPECT_EQ(r.http_status, 403);
        EXPECT_EQ(r.error, "Forbidden: " + service.configError());
        EXPECT_NE(r.error.find("every call is refused until it is fixed"), std::string::npos) << r.error;
    }
}

// Only a leading "*." makes a pattern a wildcard, and it needs a non-empty label before the
// suffix: ".a.com" fails. "*a.com" and "**.a.com" match only literally, and the bare "*." matched
// only the identical string here.
TEST(HttpForwardService, HostPatterns) {
    const struct {
        const char* pattern;
        const char* host;
        bool matches;
        // clang-format off
    } cases[] = {
        {"a.com", "a.com", true},    {"a.com", "b.a.com", false}, {"*.a.com", "b.a.com", true},
        {"*.a.com", "c.b.a.com", true}, {"*.a.com", "a.com", false}, {"*.a.com", "ba.com", false},
        {"*.a.com", ".a.com", false}, {"*.", "x.", false},          {"*.", "*.", true},
        {"*a.com", "ba.com", false},  {"**.a.com", "b.a.com", false}, {"", "", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(matchesHostPattern(c.pattern, c.host), c.matches) << c.pattern << " vs " << c.host;
    }
}

// URLs that one reading could take for a harmless host while libcurl connects elsewhere: each
// must be refused, whatever the lists say of the host the quick reading found.
TEST(HttpForwardService, CraftedUrlsAreJudgedByTheHostLibcurlReaches) {
    // Only a denied list is set, so every host not in it would pass. Each crafted URL must
    // therefore be refused by the two-readings check, not by the list. "differs" and "unparsable"
    // are only reason prefixes, so these cases check the kind of refusal.
    const HttpForwardService denyLocal(json{{"denied_hosts", {"127.0.0.1", "[::1]", "evil.example", "localhost"}}});
    const std::string differs = "host '";
    const std::string unparsable = "URL not accepted by libcurl";
    // In the backslash-before-"@" and "%2f@" cases, both readings end on evil.example, so the
    // denied list itself refuses them. After "#", both readings see only ok.example.
    expectHostDecisions(denyLocal,
                        {
                            {"http://2130706433/", false, differs},  // a decimal address
                            {"http://0x7f.1/", false, differs},      // hexadecimal and short forms
                            {"http://127.1/", false, differs},
                            {"http://0177.0.0.1/", false, differs},
                            {"http://[0:0:0:0:0:0:0:1]/", false, differs},           // an IPv6 address written out
                            {"http://[::1%25lo]/", false, differs},                  // a zone identifier
                            {"http://ev%69l.example/", false, differs},              // percent-encoding
                            {"http:///evil.example/", false, differs},               // an empty authority
                            {"http://\xEF\xBD\x85vil.example/", false, unparsable},  // a full-width letter
                            {"http://evil.example /", false, unparsable},            // a blank
                            {"http://evil.example\t/", false, unparsable},
                            {"http://evil.ex\x01"
                             "ample/",
                             false, unparsable},                              // a control byte
                            {"http://a@b@evil.example/", false, unparsable},  // two at signs
                            {"http://ok.example\\@evil.example/", false, "host in denied list"},
                            {"http://evil.example\\.ok.example/", false, unparsable},  // a backslash in the host
                            {"http://ok.example%2f@evil.example/", false, "host in denied list"},
                            {"http://evil.example:80:80/", false, unparsable},
                            {"http://[::1]evil/", false, unparsable},
                            {"http://ok.example/", true, ""},
                            {"http://ok.example#@evil.example/", true, ""},  // both readings stop at "#"
                        });

    // With only an allowed list, the backslash case reports evil.example as the host, while the
    // reversed order reads ok.example and passes. Percent-encoding inside an allowed name still
    // makes the readings differ, and an encoded byte in the middle of the host is unparsable.
    const HttpForwardService allowOne(json{{"allowed_hosts", {"ok.example"}}});
    expectHostDecisions(allowOne,
                        {
                            {"http://ok.example\\@evil.example/", false, "host not in allowed list: evil.example"},
                            {"http://evil.example\\@ok.example/", true, ""},  // both read the host ok.example
                            {"http://ok.%65xample/", false, differs},
                            {"http://ok.example%00.evil.example/", false, unparsable},
                        });
}

// A positive integer is kept; 0, negatives and false fall back to 30. true counts as 1, 2.9 is cut
// to 2, -0.5 falls back to 30, and 1e12 is clamped to 2147483647, the largest int.
TEST(HttpForwardService, TimeOutSetting) {
    const struct {
        json value;
        int seconds;
    } cases[] = {{45, 45}, {0, 30}, {-5, 30}, {false, 30}, {true, 1}, {2.9, 2}, {-0.5, 30}, {1e12, 2147483647}};
    for (const auto& c : cases) {
        EXPECT_EQ(HttpForwardService(json{{"timeout_seconds", c.value}}).timeoutSeconds(), c.seconds) << c.value;
    }
    // The default is 30 when the key is missing or the config is not an object at all.
    EXPECT_EQ(HttpForwardService(json::object()).timeoutSeconds(), 30);
    EXPECT_EQ(HttpForwardService(json("not an object")).timeoutSeconds(), 30);
    // A string or null value throws json::type_error from the constructor instead of falling back
    // to the default.
    EXPECT_THROW(HttpForwardService(json{{"timeout_seconds", "10"}}), json::type_error);
    EXPECT_THROW(HttpForwardService(json{{"timeout_seconds", nullptr}}), json::type_error);
}

// Forwarding to a loopback server that echoes what it received.
class Forwarding : public ::testing::Test {
protected:
    // /echo answers with the method and body it saw, so a test can read them back from r.body as
    // well as from the recorded request.
    Forwarding() {
        server_.route("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json{{"method", req.method}, {"body", req.body}}.dump(), "application/json");
        });
    }
    // Tests pass params by value, and the token defaults to empty, which the tests below show
    // sends no Authorization header.
    ServiceResponse call(const std::string& action, json params, const std::string& token = "") {
        return service_.call(action, params, token);
    }
    // Throws rather than returning a default, so a test whose request never arrived fails at once.
    // Each call takes a fresh snapshot of the recorded requests.
    LoopbackHttpServer::Request lastRequest() {
        const auto requests = server_.requests();
        if (requests.empty()) throw std::runtime_error("no request arrived");
        return requests.back();
    }

    LoopbackHttpServer server_;
    HttpForwardService service_{json{{"allowed_hosts", {"127.0.0.1"}}}};
};

// None of these params is an object holding a string url. Each gives a transport error with status
// 200, not 4xx, and a body holding only the error, and the server receives nothing.
TEST_F(Forwarding, MissingUrlSendsNothing) {
    const json expected = {{"error", "params.url (string) is required"}};
    for (const json& params : {json(nullptr), json::array(), json::object(), json{{"url", 5}}}) {
        SCOPED_TRACE(params.dump());
        const ServiceResponse r = call("get", params);
        EXPECT_TRUE(r.transport_error);
        EXPECT_EQ(r.http_status, 200);
        EXPECT_EQ(r.error, "params.url (string) is required");
        EXPECT_EQ(r.body, expected);
    }
    EXPECT_TRUE(server_.requests().empty());
}

// localhost reaches the same server yet is refused by its name. The body carries both the error
// and the URL.
TEST_F(Forwarding, RefusedHostIsForbiddenAndNothingIsSent) {
    const std::string url = "http://localhost:" + std::to_string(server_.port()) + "/echo";
    const ServiceResponse r = call("get", {{"url", url}});
    EXPECT_TRUE(r.transport_error);
    EXPECT_EQ(r.http_status, 403);
    EXPECT_EQ(r.error, "Forbidden: host not in allowed list: localhost");
    EXPECT_EQ(r.body, json({{"error", r.error}, {"url", url}}));
    EXPECT_TRUE(server_.requests().empty());
}

// get, post, put and delete are read in any letter case. Every other action, "patch" included,
// falls back to GET.
TEST_F(Forwarding, ActionChoosesTheMethod) {
    const struct {
        const char* action;
        const char* method;
    } cases[] = {{"get", "GET"},       {"post", "POST"}, {"Put", "PUT"},
                 {"DELETE", "DELETE"}, {"patch", "GET"}, {"x", "GET"}};
    for (const auto& c : cases) {
        const ServiceResponse r = call(c.action, {{"url", server_.url("/echo")}});
        ASSERT_FALSE(r.transport_error) << r.error;
        EXPECT_EQ(lastRequest().method, c.method) << c.action;
        EXPECT_EQ(r.body["method"], c.method);
    }
}

// A JSON body is serialised with keys in sorted order (b, a becomes a, b) and UTF-8 left
// unescaped, and it defaults to Content-Type application/json. A null body is sent as the text
// "null".
TEST_F(Forwarding, BodyAndHeaderRules) {
    call("post", {{"url", server_.url("/echo")}, {"body", {{"b", 2}, {"a", "é"}}}});
    EXPECT_EQ(lastRequest().body, R"({"a":"é","b":2})");
    EXPECT_EQ(lastRequest().header("Content-Type"), "application/json");

    call("put", {{"url", server_.url("/echo")}, {"body", nullptr}});
    EXPECT_EQ(lastRequest().body, "null");

    // The caller's Content-Type replaces the default. X-Num is dropped because its value is not a
    // string.
    call("post", {{"url", server_.url("/echo")},
                  {"body", {1}},
                  {"headers", {{"Content-Type", "text/x-custom"}, {"X-Num", 5}, {"X-Str", "s"}}}});
    EXPECT_EQ(lastRequest().header("Content-Type"), "text/x-custom");
    EXPECT_EQ(lastRequest().header("X-Str"), "s");
    EXPECT_FALSE(lastRequest().hasHeader("X-Num"));
    // Another letter case names the same header: one Content-Type goes out, the caller's.
    call("post", {{"url", server_.url("/echo")}, {"body", {1}}, {"headers", {{"content-type", "text/plain"}}}});
    EXPECT_EQ(lastRequest().headers.count("Content-Type"), 1u);
    EXPECT_EQ(lastRequest().header("Content-Type"), "text/plain");

    // A string body is sent as it stands, with no Content-Type at all.
    call("post", {{"url", server_.url("/echo")}, {"body", "a=1&b=2"}});
    EXPECT_EQ(lastRequest().body, "a=1&b=2");
    EXPECT_FALSE(lastRequest().hasHeader("Content-Type"));  // none added, libcurl's form type neither

    // A GET sends no body even when one is given, and headers that are not an object are ignored.
    call("get", {{"url", server_.url("/echo")}, {"body", "dropped"}, {"headers", "not an object"}});
    EXPECT_EQ(lastRequest().body, "");
}

// A non-empty token replaces any Authorization header from params, whatever its letter case, so
// exactly one goes out. Without a token, the caller's header is sent unchanged.
TEST_F(Forwarding, AuthTokenBecomesTheAuthorization) {
    const json params = {{"url", server_.url("/echo")}, {"headers", {{"Authorization", "from-headers"}}}};
    call("get", params);
    EXPECT_EQ(lastRequest().header("Authorization"), "from-headers");
    call("get", {{"url", server_.url("/echo")}});
    EXPECT_FALSE(lastRequest().hasHeader("Authorization"));
    call("get", params, "Bearer t0k");
    EXPECT_EQ(lastRequest().header("Authorization"), "Bearer t0k");
    EXPECT_EQ(lastRequest().headers.count("Authorization"), 1u);
    call("get", {{"url", server_.url("/echo")}, {"headers", {{"authorization", "lower"}}}}, "Bearer t0k");
    EXPECT_EQ(lastRequest().headers.count("Authorization"), 1u);
    EXPECT_EQ(lastRequest().header("Authorization"), "Bearer t0k");
}

// An upstream error status is a normal answer, not a transport error. A body that is not JSON is
// wrapped as {"raw": ...}.
TEST_F(Forwarding, UpstreamAnswerAndFailures) {
    server_.route("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    const ServiceResponse missing = call("get", {{"url", server_.url("/missing")}});
    EXPECT_FALSE(missing.transport_error);
    EXPECT_EQ(missing.http_status, 404);
    EXPECT_EQ(missing.body, json({{"raw", "gone"}}));

    // Used as a URL where nothing answers: the call fails with status 0 and the client's message
    // "Couldn't connect to server".
    RefusingLoopbackPort closed;
    const ServiceResponse down = call("get", {{"url", closed.url("/")}});
    EXPECT_TRUE(down.transport_error);
    EXPECT_EQ(down.http_status, 0);
    EXPECT_EQ(down.body, json({{"error", "Couldn't connect to server"}, {"url", closed.url("/")}}));

    // The host is allowed, so this ftp URL gets past the host check and fails in the client with
    // "Unsupported protocol".
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x";
    const ServiceResponse other = call("get", {{"url", ftp}});
    EXPECT_TRUE(other.transport_error);
    EXPECT_EQ(other.body, json({{"error", "Unsupported protocol"}, {"url", ftp}}));

    // The redirect is followed to the closed port, and the failure keeps 302, the status of the
    // last response that arrived.
    server_.route("/to-closed", [&closed](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(closed.url("/"), 302);
    });
    const ServiceResponse lostHop = call("get", {{"url", server_.url("/to-closed")}});
    EXPECT_TRUE(lostHop.transport_error);
    EXPECT_EQ(lostHop.http_status, 302);  // the last response that arrived

    server_.route("/huge",
                  [](const httplib::Request&, httplib::Response& res) { setFillerBody(res, 1024 * 1024 + 1); });
    // gtest builds a new fixture for each test, so this limit applies only here. A body of 1048576
    // + 1 bytes exceeds it by one byte. The status stays 200, while raw_body is left empty.
    service_.setMaxBodyBytes(1024 * 1024);
    const ServiceResponse huge = call("get", {{"url", server_.url("/huge")}});
    EXPECT_TRUE(huge.transport_error);
    EXPECT_EQ(huge.http_status, 200);
    EXPECT_EQ(huge.body,
              json({{"error", "response body too large: more than 1048576 bytes"}, {"url", server_.url("/huge")}}));
    EXPECT_EQ(huge.raw_body, "");
}

// The redirects to localhost and to [::1] point at the same server, but neither host is allowed.
// The redirect itself comes back as the answer, not as a transport error, and the server sees
// exactly one request. The relative redirect stays on the allowed host and is followed to /echo.
TEST_F(Forwarding, RedirectToAHostNotAllowedIsNotFollowed) {
    server_.route("/away", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://localhost:" + std::to_string(server_.port()) + "/echo", 302);
    });
    server_.route("/to-ipv6", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://[::1]:" + std::to_string(server_.port()) + "/echo", 307);
    });
    server_.route("/near", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });

    for (const char* path : {"/away", "/to-ipv6"}) {
        SCOPED_TRACE(path);
        const std::size_t before = server_.requests().size();
        const ServiceResponse r = call("get", {{"url", server_.url(path)}});
        EXPECT_FALSE(r.transport_error) << r.error;
        EXPECT_EQ(r.http_status, std::string(path) == "/away" ? 302 : 307);
        EXPECT_EQ(server_.requests().size(), before + 1);
    }
    const ServiceResponse followed = call("post", {{"url", server_.url("/near")}});
    EXPECT_EQ(followed.http_status, 200);
    EXPECT_EQ(lastRequest().target, "/echo");
}

// An upstream that keeps every byte of each connection as it arrived: a second request, or a
// header that a value's line break added, shows there, where an HTTP parser would split or hide
// it. Each connection gets `reply` once, after the first request's head and body.
class RawUpstream {
public:
    // By default the reply is a minimal 200 with a two-byte body. The address is zeroed, so bind
    // takes a free loopback port, which getsockname then reads back. The thread starts only after
    // port_ is set.
    explicit RawUpstream(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        : reply_(std::move(reply)), listening_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_.get(), 8) != 0 ||
            ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("raw upstream: cannot listen on a loopback port");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Joins the serving thread, so a test that never calls stop() does not leave it running.
    ~RawUpstream() { stop(); }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

    // Stops accepting and gives the bytes of every connection, each read until the client closed.
    std::vector<std::string> stop() {
        // The serving thread notices the flag within one 20 ms poll. Joining first means
        // connections_ is complete and no longer written when it is copied out.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return connections_;
    }

private:
    // Serves one connection at a time. It reads the first request, sends reply_ once, then gathers
    // further reads until one comes back empty. That way a second request in the same connection
    // ends up in the stored bytes rather than being answered.
    void serve() {
        while (!stopping_) {
            pollfd pending{listening_.get(), POLLIN, 0};
            // The short poll timeout lets the loop recheck stopping_. An error or timeout simply
            // loops again.
            if (::poll(&pending, 1, 20) <= 0) continue;
            // A failed accept4 gives a connection that is not connected, and it is skipped.
            RawConnection connection(UniqueFd(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
            if (!connection.connected()) continue;
            std::string bytes = connection.readReply(std::chrono::seconds(5));
            connection.send(reply_);
            for (std::string more; !(more = connection.readReply(std::chrono::seconds(2))).empty();) bytes += more;
            connections_.push_back(std::move(bytes));
        }
    }

    std::string reply_;
    UniqueFd listening_;
    int port_ = 0;
    // Atomic because stop() sets it from the test's thread while serve() reads it.
    std::atomic<bool> stopping_{false};
    std::vector<std::string> connections_;  // only the serving thread writes, until stop() joins it
    std::thread thread_;
};

// A request as a lenient server reads it: every CR and every LF ends a line of the head, and the
// body is as long as the one Content-Length says.
struct WireRequest {
    std::string start_line;
    std::map<std::string, std::vector<std::string>> headers;  // lower-cased names
    std::string body;
    std::string after;  // the bytes beyond the body: a request of their own
};

// Finds the head at the first blank CRLF line and splits it at each CR and each LF on its own,
// skipping the empty pieces. The first line is the start line, and each later line is split at its
// first colon. For "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET ...", body is "abc" and
// after starts at "GET".
WireRequest readWire(const std::string& bytes) {
    WireRequest request;
    std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) headEnd = bytes.size();
    const std::string head = bytes.substr(0, headEnd);
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find_first_of("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (request.start_line.empty()) {
            request.start_line = line;
            continue;
        }
        const std::size_t colon = line.find(':');
        // A line with no colon becomes a name made of the whole line, with an empty value.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[asciiLower(line.substr(0, colon))].push_back(value);
    }
    const auto lengths = request.headers.find("content-length");
    // A Content-Length counts only when exactly one is present. Otherwise the body is taken as
    // empty and every byte after the head lands in after. std::stoul throws on a value that is not
    // a number.
    const std::size_t length =
        lengths != request.headers.end() && lengths->second.size() == 1 ? std::stoul(lengths->second[0]) : 0;
    // Without a blank line, headEnd is the end of the input, and the min keeps bodyStart there, so
    // body and after come out empty.
    const std::size_t bodyStart = std::min(headEnd + 4, bytes.size());
    request.body = bytes.substr(bodyStart, length);
    request.after = bytes.substr(std::min(bodyStart + length, bytes.size()));
    return request;
}

// One call of the forwarder through the call route, as the API makes it.
json forwardThroughRoute(const std::string& url, const json& headers, const std::string& body,
                         const std::string& token = "") {
    ExternalServiceRegistry registry;
    registry.registerService(std::make_shared<HttpForwardService>(json{{"allowed_hosts", {"127.0.0.1"}}}));
    const json request = {
        {"action", "post"}, {"params", {{"url", url}, {"headers", headers}, {"body", body}}}, {"auth_token", token}};
    return quorvel::callExternalService(registry, Config(json::object()), "http", request);
}

// What the caller writes into a header never frames the request on the wire: a line break or a
// NUL is refused before anything is sent, and the headers that frame the request (and the Host,
// which picks the site on the server) come from libcurl, whatever the caller set.
TEST(ForwardingOnTheWire, CallerHeadersCannotSplitOrSmuggleRequests) {
    // A complete second request. If it reached the upstream as bytes beyond the body, readWire
    // would show it in after.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // The shape of a validation error as the route returns it, with status 400.
    const auto refusal = [](const std::string& message) {
        return json{{"_status", 400},
                    {"error", {{"code", "validation_error"}, {"http_status", 400}, {"message", message}}}};
    };
    const json valueRefused = refusal("params.headers: the value of X-C holds CR, LF or NUL");
    // A refused case expects nothing on the wire. A sent case expects exactly libcurl's four
    // headers plus those in sent. So Connection, Host, Transfer-Encoding and the caller's
    // Content-Length must all be dropped or replaced.
    const struct {
        const char* name;
        json headers;
        std::string body;
        std::string token;
        json refused;                             // null when the request goes out
        std::map<std::string, std::string> sent;  // headers beyond libcurl's own, with their values
        // clang-format off
    } cases[] = {
        {"CR LF in a value", {{"X-C", "v\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x"}}, "", "", valueRefused, {}},
        {"bare LF in a value", {{"X-C", "a\nX-Injected: 1"}}, "", "", valueRefused, {}},
        {"bare CR in a value", {{"X-C", "a\rX-Injected: 1"}}, "", "", valueRefused, {}},
        {"NUL in a value", {{"X-C", std::string("a\0b", 3)}}, "", "", valueRefused, {}},
        {"CR LF in a name", {{"X-C\r\nX-Injected", "1"}}, "", "",
         refusal("params.headers: \"X-C\r\nX-Injected\" is not a header name"), {}},
        // libcurl would take this line for a Content-Length of the caller's and send none of its own.
        {"a colon in a name", {{"Content-Length:0, X", "1"}}, smuggled, "",
         refusal("params.headers: \"Content-Length:0, X\" is not a header name"), {}},
        {"an empty name", {{"", "1"}}, "", "", refusal("params.headers: \"\" is not a header name"), {}},
        {"CR LF in the token", json::object(), "", "Bearer t\r\nX-Injected: 1",
         refusal("auth_token holds CR, LF or NUL"), {}},
        {"Content-Length 0 before a body that is a request", {{"Content-Length", "0"}}, smuggled, "", nullptr, {}},
        // An empty value would make libcurl leave out its own Content-Length.
        {"an empty Content-Length", {{"content-length", ""}}, smuggled, "", nullptr, {}},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, smuggled, "", nullptr, {}},
        {"Connection, Host and a header of the caller's own",
         {{"CONNECTION", "close"}, {"Host", "other.example"}, {"X-Keep", "kept: yes"}}, "b", "t0k", nullptr,
         {{"x-keep", "kept: yes"}, {"authorization", "t0k"}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new upstream for each case keeps one case's connections out of the next.
        RawUpstream upstream;
        const json reply = forwardThroughRoute(upstream.url("/echo"), c.headers, c.body, c.token);
        // stop() joins the server, so every byte has arrived before the checks.
        const std::vector<std::string> received = upstream.stop();
        if (!c.refused.is_null()) {
            EXPECT_EQ(reply, c.refused);
            // gtest evaluates the streamed message only when the check fails, which is when
            // received is non-empty, so front() is valid there.
            EXPECT_TRUE(received.empty()) << received.front();
            continue;
        }
        EXPECT_EQ(reply["http_status"], 200) << reply.dump();
        // ASSERT stops the case before readWire indexes a connection that never came.
        ASSERT_EQ(received.size(), 1u);
        const WireRequest wire = readWire(received[0]);
        EXPECT_EQ(wire.start_line, "POST /echo HTTP/1.1");
        EXPECT_EQ(wire.body, c.body);
        EXPECT_EQ(wire.after, "") << "a second request reached the upstream";
        // Content-Length must equal the caller's body size, e.g. "1" for the body "b", whatever
        // the caller claimed.
        std::map<std::string, std::vector<std::string>> expected = {
            {"host", {"127.0.0.1:" + std::to_string(upstream.port())}},
            {"user-agent", {"QuorvelAIServer/1.0"}},
            {"accept", {"*/*"}},
            {"content-length", {std::to_string(c.body.size())}},
        };
        // The last case adds x-keep, whose value keeps its colon, and authorization, with the
        // token "t0k" sent as given.
        for (const auto& [name, value] : c.sent) expected[name] = {value};
        EXPECT_EQ(wire.headers, expected) << received[0];
    }
}

// libcurl reads the URL as a C string and would send "/a" for "/a\0b".
TEST(ForwardingOnTheWire, AUrlHoldingNulIsRefusedAndNothingIsSent) {
    RawUpstream upstream;
    // The NUL and "b" stay inside the std::string. The route refuses with 400 before anything is
    // sent.
    const json reply = forwardThroughRoute(upstream.url("/a") + std::string("\0b", 2), json::object(), "x");
    EXPECT_TRUE(upstream.stop().empty());
    EXPECT_EQ(reply["_status"], 400) << reply.dump();
    EXPECT_EQ(reply["error"]["message"], "params.url holds NUL");
}

// A status line with a code outside 100-599 is no HTTP answer: the gateway answers 502 and shows
// the code, rather than sending it on as its own status.
TEST(ForwardingOnTheWire, StatusOutsideTheHttpRangeIsABadGateway) {
    // 999 lies outside 100-599. The route answers 502 but keeps 999 in http_status and still wraps
    // the body as raw.
    RawUpstream upstream("HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok");
    const json reply = forwardThroughRoute(upstream.url("/odd"), json::object(), "");
    EXPECT_EQ(reply["_status"], 502) << reply.dump();
    EXPECT_EQ(reply["http_status"], 999);
    EXPECT_EQ(reply["transport_error"], true);
    EXPECT_EQ(reply["error"], "upstream answered with status 999, which is not an HTTP status");
    EXPECT_EQ(reply["body"], json({{"raw", "ok"}}));
}

}  // namespace
