// The plug-in's exports. The host never overlaps calls into the library, so one result buffer
// serves every call; each call overwrites it.

#include <exception>
#include <string>

#include <curl/curl.h>

#include "plugins/web_browser/web_browser_tool.h"
#include "tools_and_memory/plugin_api.h"

namespace {

constexpr const char* kDescription =
    "web_browser —— 访问网页并获取文字内容。通过 HTTP GET 请求获取指定 URL 的网页内容，移除 HTML "
    "标签后返回纯文本。适用于获取网页信息、阅读文章、查询在线数据等场景。参数：url（必需，网页 "
    "URL），timeout（可选，超时秒数），max_length（可选，最大返回长度）。";

constexpr const char* kParameters =
    R"({"type":"object","properties":{"url":{"type":"string","description":"网页 URL"},)"
    R"("timeout":{"type":"integer","description":"超时秒数","default":15},)"
    R"("max_length":{"type":"integer","description":"最大返回内容长度","default":5000},)"
    R"("user_agent":{"type":"string","description":"User-Agent 字符串"}},"required":["url"]})";

std::string resultBuffer;

}  // namespace

extern "C" {

const char* get_plugin_name(void) { return "WebBrowser"; }

const char* get_tool_name(void) { return "web_browser"; }

const char* get_tool_description(void) { return kDescription; }

const char* get_tool_parameters(void) { return kParameters; }

// No exception may cross into the host; when even the result cannot be stored, no result comes.
const char* execute_tool(const char* args_json) {
    try {
        resultBuffer = browse(args_json);
        return resultBuffer.c_str();
    } catch (const std::exception&) {
        resultBuffer.clear();
        return nullptr;
    }
}

void cleanup_tool(void) {
    resultBuffer.clear();
    curl_global_cleanup();  // ends libcurl for the whole process; the host never calls this
}

}  // extern "C"
