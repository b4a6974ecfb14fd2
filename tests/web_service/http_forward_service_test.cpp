#include "web_service/external/http_forward_service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"

using nlohmann::json;
using quorvel::HttpForwardService;
using quorvel::matchesHostPattern;
using quorvel::ServiceResponse;

namespace {

struct HostCase {
    const char* url;
    bool allowed;
    std::string reason;  // "" when allowed; a prefix of the reason otherwise
};

void expectHostDecisions(const HttpForwardService& service, const std::vector<HostCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string reason;
        EXPECT_EQ(service.isHostAllowed(c.url, reason), c.allowed) << reason;
        if (!c.allowed) {
            EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
        }
    }
}

TEST(HttpForwardService, HostListsDecide) {
    expectHostDecisions(HttpForwardService(json::object()),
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

    const HttpForwardService lists(
        json{{"allowed_hosts", {"API.Example.com", "*.Trusted.org", "[::1]", "both.example", 7, nullptr}},
             {"denied_hosts", {"both.example", "Evil.Trusted.org", "*.trusted.org"}}});
    EXPECT_EQ(lists.allowedHosts().size(), 4u);  // non-strings skipped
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
    };
    for (const auto& c : cases) {
        const HttpForwardService service(c.config);
        expectHostDecisions(service,
                            {{"http://api.example.com/", false, c.reason}, {"http://other.example/", false, c.reason}});
        const ServiceResponse r = HttpForwardService(c.config).call("get", {{"url", "http://api.example.com/"}}, "");
        EXPECT_TRUE(r.transport_error);
        EXPECT_EQ(r.http_status, 403);
        EXPECT_EQ(r.error, "Forbidden: " + service.configError());
        EXPECT_NE(r.error.find("every call is refused until it is fixed"), std::string::npos) << r.error;
    }
}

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
    const HttpForwardService denyLocal(json{{"denied_hosts", {"127.0.0.1", "[::1]", "evil.example", "localhost"}}});
    const std::string differs = "host '";
    const std::string unparsable = "URL not accepted by libcurl";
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

    const HttpForwardService allowOne(json{{"allowed_hosts", {"ok.example"}}});
    expectHostDecisions(allowOne,
                        {
                            {"http://ok.example\\@evil.example/", false, "host not in allowed list: evil.example"},
                            {"http://evil.example\\@ok.example/", true, ""},  // both read the host ok.example
                            {"http://ok.%65xample/", false, differs},
                            {"http://ok.example%00.evil.example/", false, unparsable},
                        });
}

TEST(HttpForwardService, TimeOutSetting) {
    const struct {
        json value;
        int seconds;
    } cases[] = {{45, 45}, {0, 30}, {-5, 30}, {false, 30}, {true, 1}, {2.9, 2}, {-0.5, 30}, {1e12, 2147483647}};
    for (const auto& c : cases) {
        EXPECT_EQ(HttpForwardService(json{{"timeout_seconds", c.value}}).timeoutSeconds(), c.seconds) << c.value;
    }
    EXPECT_EQ(HttpForwardService(json::object()).timeoutSeconds(), 30);
    EXPECT_EQ(HttpForwardService(json("not an object")).timeoutSeconds(), 30);
    EXPECT_THROW(HttpForwardService(json{{"timeout_seconds", "10"}}), json::type_error);
    EXPECT_THROW(HttpForwardService(json{{"timeout_seconds", nullptr}}), json::type_error);
}

// Forwarding to a loopback server that echoes what it received.
class Forwarding : public ::testing::Test {
protected:
    Forwarding() {
        server_.route("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json{{"method", req.method}, {"body", req.body}}.dump(), "application/json");
        });
    }
    ServiceResponse call(const std::string& action, json params, const std::string& token = "") {
        return service_.call(action, params, token);
    }
    LoopbackHttpServer::Request lastRequest() {
        const auto requests = server_.requests();
        if (requests.empty()) throw std::runtime_error("no request arrived");
        return requests.back();
    }

    LoopbackHttpServer server_;
    HttpForwardService service_{json{{"allowed_hosts", {"127.0.0.1"}}}};
};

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

TEST_F(Forwarding, RefusedHostIsForbiddenAndNothingIsSent) {
    const std::string url = "http://localhost:" + std::to_string(server_.port()) + "/echo";
    const ServiceResponse r = call("get", {{"url", url}});
    EXPECT_TRUE(r.transport_error);
    EXPECT_EQ(r.http_status, 403);
    EXPECT_EQ(r.error, "Forbidden: host not in allowed list: localhost");
    EXPECT_EQ(r.body, json({{"error", r.error}, {"url", url}}));
    EXPECT_TRUE(server_.requests().empty());
}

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

TEST_F(Forwarding, BodyAndHeaderRules) {
    call("post", {{"url", server_.url("/echo")}, {"body", {{"b", 2}, {"a", "é"}}}});
    EXPECT_EQ(lastRequest().body, R"({"a":"é","b":2})");
    EXPECT_EQ(lastRequest().header("Content-Type"), "application/json");

    call("put", {{"url", server_.url("/echo")}, {"body", nullptr}});
    EXPECT_EQ(lastRequest().body, "null");

    call("post", {{"url", server_.url("/echo")},
                  {"body", {1}},
                  {"headers", {{"Content-Type", "text/x-custom"}, {"X-Num", 5}, {"X-Str", "s"}}}});
    EXPECT_EQ(lastRequest().header("Content-Type"), "text/x-custom");
    EXPECT_EQ(lastRequest().header("X-Str"), "s");
    EXPECT_FALSE(lastRequest().hasHeader("X-Num"));

    call("post", {{"url", server_.url("/echo")}, {"body", "a=1&b=2"}});
    EXPECT_EQ(lastRequest().body, "a=1&b=2");
    EXPECT_NE(lastRequest().header("Content-Type"), "application/json");

    call("get", {{"url", server_.url("/echo")}, {"body", "dropped"}, {"headers", "not an object"}});
    EXPECT_EQ(lastRequest().body, "");
}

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

TEST_F(Forwarding, UpstreamAnswerAndFailures) {
    server_.route("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    const ServiceResponse missing = call("get", {{"url", server_.url("/missing")}});
    EXPECT_FALSE(missing.transport_error);
    EXPECT_EQ(missing.http_status, 404);
    EXPECT_EQ(missing.body, json({{"raw", "gone"}}));

    RefusingLoopbackPort closed;
    const ServiceResponse down = call("get", {{"url", closed.url("/")}});
    EXPECT_TRUE(down.transport_error);
    EXPECT_EQ(down.http_status, 0);
    EXPECT_EQ(down.body, json({{"error", "Couldn't connect to server"}, {"url", closed.url("/")}}));

    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x";
    const ServiceResponse other = call("get", {{"url", ftp}});
    EXPECT_TRUE(other.transport_error);
    EXPECT_EQ(other.body, json({{"error", "Unsupported protocol"}, {"url", ftp}}));

    server_.route("/to-closed", [&closed](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(closed.url("/"), 302);
    });
    const ServiceResponse lostHop = call("get", {{"url", server_.url("/to-closed")}});
    EXPECT_TRUE(lostHop.transport_error);
    EXPECT_EQ(lostHop.http_status, 302);  // the last response that arrived

    server_.route("/huge",
                  [](const httplib::Request&, httplib::Response& res) { setFillerBody(res, 1024 * 1024 + 1); });
    service_.setMaxBodyBytes(1024 * 1024);
    const ServiceResponse huge = call("get", {{"url", server_.url("/huge")}});
    EXPECT_TRUE(huge.transport_error);
    EXPECT_EQ(huge.http_status, 200);
    EXPECT_EQ(huge.body,
              json({{"error", "response body too large: more than 1048576 bytes"}, {"url", server_.url("/huge")}}));
    EXPECT_EQ(huge.raw_body, "");
}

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

}  // namespace
