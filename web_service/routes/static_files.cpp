#include "web_service/routes/static_files.h"

#include <array>
#include <string_view>
#include <utility>

#include "platform/regular_file.h"

namespace quorvel {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kPlain = "text/plain";
constexpr std::string_view kStaticPrefix = "/static/";

struct ContentType {
    std::string_view ending;
    const char* type;
};

// First match wins, so ".json" must not be read as ".js" (it is not: endings are whole suffixes).
constexpr std::array<ContentType, 7> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
}};

const char* contentTypeFor(std::string_view path) {
    for (const ContentType& entry : kContentTypes) {
        if (path.ends_with(entry.ending)) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

// The rest of the path must stay below the static directory: no absolute or backslash start,
// and no "..", wherever it appears. Nor a NUL: the file name would end there while the type
// comes from the whole text.
bool isSafeStaticPath(std::string_view rest) {
    return !rest.empty() && rest.front() != '/' && rest.front() != '\\' && rest.find("..") == std::string_view::npos &&
           rest.find('\0') == std::string_view::npos;
}

// The whole file as raw bytes; "" when it is not a readable regular file (an empty file reads
// the same), so that a FIFO or a device at the path never holds the request.
std::string fileContent(const std::string& path) {
    std::string content;
    std::string cause;
    return readRegularFile(path, content, cause) ? content : std::string();
}

}  // namespace

httplib::Server::Handler serveIndex(std::string templatesDir) {
    return [templatesDir = std::move(templatesDir)](const httplib::Request&, httplib::Response& res) {
        const std::string path = templatesDir + "/index.html";
        const std::string content = fileContent(path);
        if (content.empty()) {
            res.status = 500;
            res.set_content("<h1>QuorvelAI</h1><p>index.html not found at " + path + "</p>", kHtml);
            return;
        }
        res.status = 200;
        res.set_content(content, kHtml);
    };
}

httplib::Server::Handler serveStatic(std::string staticDir) {
    return [staticDir = std::move(staticDir)](const httplib::Request& req, httplib::Response& res) {
        const std::string_view path = req.path;
        const std::string_view rest = path.size() > kStaticPrefix.size() ? path.substr(kStaticPrefix.size()) : "";
        if (!isSafeStaticPath(rest)) {
            res.status = 400;
            res.set_content("bad path", kPlain);
            return;
        }
        const std::string full = staticDir + "/" + std::string(rest);
        const std::string content = fileContent(full);
        if (content.empty()) {
            res.status = 404;
            res.set_content("not found", kPlain);
            return;
        }
        res.status = 200;
        res.set_content(content, contentTypeFor(full));
    };
}

}  // namespace quorvel
