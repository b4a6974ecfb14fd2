#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/json_parse.h"
#include "plugins/web_browser/web_browser_tool.h"
#include "support/loopback_http_server.h"
#include "support/reuse_address_only.h"
#include "support/scratch_dir.h"
#include "support/sigpipe_block.h"
#include "tools_and_memory/plugin_loader.h"
#include "tools_and_memory/tool_registry.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kPluginPath = QUORVEL_WEB_BROWSER_PLUGIN;

const std::string kDescription =
    "web_browser —— 访问网页并获取文字内容。通过 HTTP GET 请求获取指定 URL 的网页内容，移除 HTML 标签后返回纯文本。"
    "适用于获取网页信息、阅读文章、查询在线数据等场景。参数：url（必需，网页 URL），timeout（可选，超时秒数），"
    "max_length（可选，最大返回长度）。";

const std::string kParameters =
    R"({"type":"object","properties":{"url":{"type":"string","description":"网页 URL"},"timeout":{"type":"integer",)"
    R"("description":"超时秒数","default":15},"max_length":{"type":"integer","description":"最大返回内容长度",)"
    R"("default":5000},"user_agent":{"type":"string","description":"User-Agent 字符串"}},"required":["url"]})";

// The page bound the tests set in place of kMaxPageBytes, so that the pages beyond it stay small.
constexpr std::size_t kSmallPageBound = 64 * 1024;

std::string curlError(CURLcode code) {
    return std::string("Error: curl request failed (") + curl_easy_strerror(code) + ")";
}

// Pages on a free loopback port; each test suite sets its routes up once.
class PageServer {
public:
    explicit PageServer(const std::function<void(httplib::Server&)>& routes) {
        useReuseAddressOnly(server_);
        routes(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("page server: cannot bind a loopback port");
        listener_ = std::thread([this] {
            blockSigpipeOnThisThread();  // the workers start from this thread
            server_.listen_after_bind();
        });
        // A stop() before listening has begun would be lost.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageServer() {
        server_.stop();
        listener_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    httplib::Server server_;
    std::thread listener_;
    int port_ = -1;
};

// A UTF-16 page with its byte-order mark.
std::string utf16Page(const std::u16string& text, bool littleEndian) {
    std::string bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        bytes += littleEndian ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
}

void routes(httplib::Server& server) {
    const auto page = [&server](const std::string& path, std::string body) {
        server.Get(path,
                   [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
    };
    page("/hello", "<p>Hello</p>\n\n<p>World</p>");
    page("/lone-lt", "keep<drop all of this");
    page("/stray-gt", "a > b");
    page("/tags-only", "<html><br/><img src=\"x.png\"></html>");
    page("/blanks", " \r\n\t<div>\tone \r\n two\t</div> \n");
    page("/as-is", "<script>var a = 1;</script>&amp;<style>p{}</style>");
    page("/cjk", "你好");
    page("/long", std::string(6000, 'x'));
    page("/nul", std::string("before NUL\0after NUL", 20));
    const std::u16string greeting = u"<p>Gr\u00FC\u00DFe \U0001F600</p>";
    page("/utf16le", utf16Page(greeting, true));
    page("/utf16be", utf16Page(greeting, false));
    // A lone second half, a first half without its second, and half a unit at the end.
    page("/utf16-broken", utf16Page({u'a', 0xDC00, u'b', 0xD800, u'c'}, true) + "d");
    // Sent a byte at a time, so that units and the pair of halves arrive split.
    server.Get("/utf16-bytewise", [page = utf16Page(greeting, true)](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/html", [page](std::size_t offset, httplib::DataSink& sink) {
            if (offset < page.size()) {
                sink.write(page.data() + offset, 1);
            } else {
                sink.done();
            }
            return true;
        });
    });
    // Compressed though the client never asked for it (a content type that the server would not
    // compress once more).
    server.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29\xb0\x2b\x48\x4c\xce\x4e\x4d"
                                    "\x51\x28\x48\x4c\x4f\xb5\xd1\x2f\xb0\x03\x00\x65\xca\x20\x99\x12\x00\x00\x00",
                                    38),
                        "application/octet-stream");
    });
    server.Get("/at-bound", [](const httplib::Request&, httplib::Response& res) {
        setFillerBody(res, kSmallPageBound, "text/html");
    });
    server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        setFillerBody(res, 2 * kSmallPageBound, "text/html");
    });
    server.Get("/one-beyond", [](const httplib::Request&, httplib::Response& res) {
        setFillerBody(res, kSmallPageBound + 1, "text/html");
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("<p>body</p>", "text/html");
    });
    server.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content("<p>end</p>", "text/html");
        } else {
            res.set_redirect("/redirect/" + std::to_string(left - 1));
        }
    });
    server.Get("/to-file", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect("file://" + req.get_param_value("path"));
    });
    server.Get("/user-agent", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well past a one-second limit
        res.set_content("<p>slow</p>", "text/html");
    });
}

// The built library, loaded once through the program's own loader into a registry of its own.
class WebBrowserPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registry_ = std::make_unique<ToolRegistry>();
        loader_ = std::make_unique<PluginLoader>(*registry_);
        testing::internal::CaptureStdout();
        loader_->loadPlugins(fs::path(kPluginPath).parent_path().string(), "plugin", true);
        load_output_ = testing::internal::GetCapturedStdout();
        server_ = std::make_unique<PageServer>(routes);
    }
    static void TearDownTestSuite() {
        server_.reset();
        loader_.reset();
        registry_.reset();
    }

    void SetUp() override { ASSERT_NE(plugin(), nullptr) << load_output_; }

    static const LoadedPlugin* plugin() {
        for (const LoadedPlugin& p : loader_->plugins()) {
            if (p.tool_name == "web_browser") return &p;
        }
        return nullptr;
    }

    // A call as the program makes it: the arguments go out as compact JSON with sorted keys.
    static std::string call(const json& args) { return registry_->executeTool("web_browser", args); }

    // The argument text exactly as given.
    static std::string callRaw(const char* args) {
        const char* result = plugin()->execute_tool(args);
        return result ? result : "(null)";
    }

    static std::string page(const std::string& path) { return server_->url(path); }
    static std::string fetched(const std::string& url, const std::string& text) {
        return "URL: " + url + "\n\n" + text;
    }

    static inline std::unique_ptr<ToolRegistry> registry_;
    static inline std::unique_ptr<PluginLoader> loader_;
    static inline std::unique_ptr<PageServer> server_;
    static inline std::string load_output_;
};

TEST_F(WebBrowserPluginTest, LoadsAsAPluginToolNeedingApproval) {
    EXPECT_NE(load_output_.find("[PluginLoader] Plugin loaded successfully: WebBrowser (Tool: web_browser)\n"),
              std::string::npos)
        << load_output_;
    const LoadedPlugin* loaded = plugin();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->plugin_name, "WebBrowser");
    EXPECT_EQ(loaded->description, kDescription);
    EXPECT_EQ(loaded->description.size(), 349u);
    EXPECT_EQ(loaded->parameters, kParameters);
    EXPECT_EQ(loaded->parameters.size(), 329u);
    EXPECT_NE(loaded->cleanup_tool, nullptr);

    const std::vector<ToolDefinition> tools = registry_->getToolsByToolset("plugin");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, "web_browser");
    EXPECT_TRUE(tools[0].requires_approval);
    EXPECT_EQ(tools[0].description, kDescription);
    EXPECT_EQ(tools[0].parameters, parseJson(kParameters));
}

// The library exports the plug-in functions only, and leaves libcurl's global set-up to the host.
TEST_F(WebBrowserPluginTest, ExportsOnlyThePluginFunctions) {
    const auto symbols = [](const std::string& which) {
        std::set<std::string> names;
        const std::string command = "nm -D " + which + " '" + kPluginPath + "'";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe) return names;
        char line[512];
        while (fgets(line, sizeof line, pipe.get()) != nullptr) {
            std::istringstream fields(line);
            std::string field, last;
            while (fields >> field) last = field;
            names.insert(last.substr(0, last.find('@')));  // without the symbol version
        }
        return names;
    };
    EXPECT_EQ(symbols("--defined-only"),
              (std::set<std::string>{"get_plugin_name", "get_tool_name", "get_tool_description", "get_tool_parameters",
                                     "execute_tool", "cleanup_tool"}));
    const std::set<std::string> used = symbols("--undefined-only");
    EXPECT_TRUE(used.contains("curl_easy_perform"));  // the listing worked
    EXPECT_FALSE(used.contains("curl_global_init"));
}

TEST_F(WebBrowserPluginTest, MissingArgumentsAreRefused) {
    EXPECT_EQ(plugin()->execute_tool(nullptr), std::string("Error: arguments is empty"));
    EXPECT_EQ(callRaw(""), "Error: arguments is empty");
    EXPECT_EQ(call(json::object()), "Error: 'url' parameter is required");
    EXPECT_EQ(call({{"url", ""}}), "Error: 'url' parameter is required");
    EXPECT_EQ(call({{"url", 42}}), "Error: 'url' parameter is required");
    EXPECT_EQ(call({{"url", nullptr}}), "Error: 'url' parameter is required");
    for (const char* args : {"[]", "\"http://a.example/\"", "{\"url\":", "not json"}) {
        EXPECT_EQ(callRaw(args), "Error: arguments is not a JSON object") << args;
    }
}

TEST_F(WebBrowserPluginTest, PageTextWithoutTagsAndWithFoldedBlanks) {
    const struct {
        const char* path;
        std::string text;
        // clang-format off
    } cases[] = {
        {"/hello", "Hello World"},
        {"/lone-lt", "keep"},
        {"/stray-gt", "a b"},
        {"/tags-only", ""},
        {"/blanks", "one two"},
        {"/as-is", "var a = 1;&amp;p{}"},
        {"/cjk", "你好"},
        {"/nul", "before NULafter NUL"},
        {"/gzip", "packed page"},
        {"/utf16le", "Grüße 😀"},
        {"/utf16be", "Grüße 😀"},
        {"/utf16-bytewise", "Grüße 😀"},
        {"/utf16-broken", "a\uFFFDb\uFFFDc\uFFFD"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(call({{"url", page(c.path)}}), fetched(page(c.path), c.text)) << c.path;
    }
}

// A max_length that is missing, null or no count of bytes (negative, beyond 32 bits, not a number)
// is the default; a fraction is cut toward zero.
TEST_F(WebBrowserPluginTest, MaxLengthCutsWithAMarker) {
    const auto marker = [](const std::string& n) { return "\n...(content truncated, max_length: " + n + ")"; };
    const json notGiven(json::value_t::discarded);
    const struct {
        const char* path;
        json maxLength;
        std::string text;
        // clang-format off
    } cases[] = {
        {"/hello", 0, marker("0")},
        {"/hello", 5, "Hello" + marker("5")},
        {"/hello", 11, "Hello World"},
        {"/tags-only", 0, ""},                                     // no text, nothing to cut
        {"/long", notGiven, std::string(5000, 'x') + marker("5000")},
        // Not the digits of 127.0.0.1 in the URL that follows it.
        {"/long", nullptr, std::string(5000, 'x') + marker("5000")},
        {"/long", true, std::string(5000, 'x') + marker("5000")},
        {"/long", 99999999999LL, std::string(5000, 'x') + marker("5000")},
        {"/long", -7000, std::string(5000, 'x') + marker("5000")},
        {"/hello", "3", "Hello World"},
        {"/hello", 5.9, "Hello" + marker("5")},
        // A cut never splits a character: the bytes before it stay valid UTF-8.
        {"/cjk", 4, "你" + marker("4")},
        {"/cjk", 3, "你" + marker("3")},
    };
    // clang-format on
    for (const auto& c : cases) {
        json args = {{"url", page(c.path)}};
        if (!c.maxLength.is_discarded()) args["max_length"] = c.maxLength;
        EXPECT_EQ(call(args), fetched(page(c.path), c.text)) << args.dump();
    }
}

TEST_F(WebBrowserPluginTest, StatusOtherThan200AndRedirects) {
    for (int status : {201, 204, 404, 500}) {
        EXPECT_EQ(call({{"url", page("/status/" + std::to_string(status))}}),
                  "Error: HTTP " + std::to_string(status) + " response");
    }
    EXPECT_EQ(call({{"url", page("/redirect/5")}}), fetched(page("/redirect/5"), "end"));
    EXPECT_EQ(call({{"url", page("/redirect/6")}}), curlError(CURLE_TOO_MANY_REDIRECTS));
    EXPECT_EQ(call({{"url", "http://127.0.0.1:1/"}}), curlError(CURLE_COULDNT_CONNECT));
}

// Only the web is fetched, also after a redirect: local files and other protocols are refused.
TEST_F(WebBrowserPluginTest, OnlyHttpAndHttpsAreFetched) {
    ScratchDir dir;
    const std::string secret = dir / "secret.txt";
    writeBytes(secret, "top secret");
    const std::string urls[] = {
        "file://" + secret,
        "dict://127.0.0.1:" + std::to_string(server_->port()) + "/d:word",
        page("/to-file?path=" + secret),
    };
    for (const std::string& url : urls) {
        const std::string result = call({{"url", url}});
        EXPECT_EQ(result, curlError(CURLE_UNSUPPORTED_PROTOCOL)) << url;
        EXPECT_EQ(result.find("top secret"), std::string::npos) << url;
    }
}

// The time limit is whole seconds, a fraction rounded up; a timeout that is null or no count of
// seconds is the default. 0, which would mean none, and anything above the maximum give the
// maximum, so that no call holds the host's lock for ever.
TEST_F(WebBrowserPluginTest, TimeoutInSeconds) {
    for (const json& timeout : {json(1), json(0.5)}) {
        EXPECT_EQ(call({{"url", page("/slow")}, {"timeout", timeout}}), curlError(CURLE_OPERATION_TIMEDOUT)) << timeout;
    }
    EXPECT_EQ(call({{"url", page("/slow")}, {"timeout", 0}}), fetched(page("/slow"), "slow"));
    // The URL's first digit, the "1" before the at sign, is no time limit of one second.
    const std::string slow = "http://1@127.0.0.1:" + std::to_string(server_->port()) + "/slow";
    for (const json& timeout : {json(nullptr), json(-1)}) {
        EXPECT_EQ(call({{"url", slow}, {"timeout", timeout}}), fetched(slow, "slow")) << timeout;
    }
    // Numbers beyond 32 bits, and beyond every integer type, are read without overflow; the table
    // below gives their limit.
    for (const json& timeout : {json(2147483648LL), json(1e300), parseJson("1" + std::string(30, '0'))}) {
        EXPECT_EQ(call({{"url", page("/hello")}, {"timeout", timeout}}), fetched(page("/hello"), "Hello World"))
            << timeout;
    }
    const struct {
        double requested;
        std::int32_t limit;
        // clang-format off
    } cases[] = {
        {1, 1}, {15, 15}, {300, 300},
        {0.5, 1}, {0.001, 1}, {1.2, 2}, {299.5, 300},
        {0, 300}, {300.5, 300}, {301, 300}, {2147483647, 300}, {2147483648.0, 300}, {1e300, 300},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(callTimeLimitSeconds(c.requested), c.limit) << c.requested;
}

// A page is read up to a bound far above any real one; its text is made from what was read. The
// tool's code is called directly for a small bound.
TEST_F(WebBrowserPluginTest, PageBeyondTheBoundIsCutWhereReadingStopped) {
    const std::string marker = "\n...(page truncated: only its first 65536 bytes were read)";
    const auto browseSmall = [](const json& args) { return browse(args.dump().c_str(), kSmallPageBound); };
    const std::string huge = page("/huge");
    EXPECT_EQ(browseSmall({{"url", huge}}),
              fetched(huge, std::string(5000, 'x') + "\n...(content truncated, max_length: 5000)"));
    for (const char* path : {"/huge", "/one-beyond"}) {
        const std::string whole = browseSmall({{"url", page(path)}, {"max_length", 99999999}});
        EXPECT_EQ(whole.size(), fetched(page(path), "").size() + kSmallPageBound + marker.size()) << path;
        EXPECT_TRUE(whole.ends_with(std::string(10, 'x') + marker)) << whole.substr(whole.size() - 100);
    }

    const std::string atBound = browseSmall({{"url", page("/at-bound")}, {"max_length", 99999999}});
    EXPECT_EQ(atBound, fetched(page("/at-bound"), std::string(kSmallPageBound, 'x')));
    // Through the plug-in, the bound is the default's: the small bound's page is read whole.
    EXPECT_EQ(call({{"url", huge}, {"max_length", 99999999}}), fetched(huge, std::string(2 * kSmallPageBound, 'x')));
}

TEST_F(WebBrowserPluginTest, UserAgent) {
    const std::string url = page("/user-agent");
    EXPECT_EQ(call({{"url", url}}), fetched(url, "QuorvelAI/1.0 (Plugin/WebBrowser)"));
    EXPECT_EQ(call({{"url", url}, {"user_agent", ""}}), fetched(url, "QuorvelAI/1.0 (Plugin/WebBrowser)"));
    EXPECT_EQ(call({{"url", url}, {"user_agent", "TestAgent/2"}}), fetched(url, "TestAgent/2"));
    EXPECT_EQ(call({{"url", url}, {"user_agent", "say \"hi\""}}), fetched(url, "say \"hi\""));
    EXPECT_EQ(call({{"url", url}, {"user_agent", 7}}), fetched(url, "QuorvelAI/1.0 (Plugin/WebBrowser)"));
}

// A user agent with a line break would put headers, or a whole second request, of the caller's
// choosing on the wire; a NUL would cut it, or the URL, short. Such a value is refused before
// anything is sent; libcurl itself refuses a URL with a line break.
TEST_F(WebBrowserPluginTest, ArgumentsThatWouldChangeTheRequestSendNothing) {
    LoopbackHttpServer host;
    host.route("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/plain"); });
    const std::string url = host.url("/");
    const std::string refused[] = {
        "x\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "UA\nX-Injected: 1",
        "UA\rX-Injected: 1",
        std::string("UA\0X", 4),
    };
    for (const std::string& agent : refused) {
        EXPECT_EQ(call({{"url", url}, {"user_agent", agent}}), "Error: 'user_agent' holds CR, LF or NUL") << agent;
    }
    EXPECT_EQ(call({{"url", url + std::string("other\0", 6)}}), "Error: 'url' holds NUL");
    EXPECT_EQ(call({{"url", url + " HTTP/1.1\r\nX-Injected: 1\r\n"}}), curlError(CURLE_URL_MALFORMAT));
    EXPECT_TRUE(host.requests().empty());
    EXPECT_EQ(call({{"url", url}, {"user_agent", "UA X-Injected: 1"}}), fetched(url, "page"));
    const std::vector<LoopbackHttpServer::Request> sent = host.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("User-Agent"), "UA X-Injected: 1");
    EXPECT_FALSE(sent[0].hasHeader("X-Injected"));
}

// The arguments are JSON: a key's name inside another value is no key, and escapes are decoded.
TEST_F(WebBrowserPluginTest, ArgumentsAreReadAsJson) {
    const std::string hello = page("/hello");
    const std::string args = R"({"a":"url","b":")" + hello + R"(","url":")" + page("/status/404") + R"("})";
    EXPECT_EQ(callRaw(args.c_str()), "Error: HTTP 404 response");
    const std::string quoted = hello + "?q=a\"b";
    EXPECT_EQ(call({{"url", quoted}}), fetched(quoted, "Hello World"));
    const std::string spaced = "{ \"url\" :\n \"" + hello + "\" , \"max_length\" : 5 }";
    EXPECT_EQ(callRaw(spaced.c_str()), fetched(hello, "Hello\n...(content truncated, max_length: 5)"));
}

TEST_F(WebBrowserPluginTest, EachCallReturnsItsOwnText) {
    const std::string first = callRaw(("{\"url\":\"" + page("/hello") + "\"}").c_str());
    const std::string second = callRaw(("{\"url\":\"" + page("/stray-gt") + "\"}").c_str());
    const std::string third = callRaw("{}");
    EXPECT_EQ(first, fetched(page("/hello"), "Hello World"));
    EXPECT_EQ(second, fetched(page("/stray-gt"), "a b"));
    EXPECT_EQ(third, "Error: 'url' parameter is required");
}

}  // namespace
