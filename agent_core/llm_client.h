#pragma once
// Client of the chat-completions model server: builds the request, POSTs it with retries,
// classifies failures and reads the reply. Failures come back as values ("Error: ..." content
// plus getLastError()), never as exceptions, except for text that is not valid UTF-8 and a
// reply whose "error" member is not a string.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "agent_core/conversation_types.h"
#include "tools_and_memory/tool_definition.h"

class LLMClient {
public:
    // Sleeps for the given number of whole seconds between retries.
    using SleepFunction = std::function<void(int seconds)>;

    LLMClient(std::string base_url, std::string model);
    LLMClient(const LLMClient&) = delete;
    LLMClient& operator=(const LLMClient&) = delete;

    void setTimeout(std::int32_t seconds);
    void setStreamTimeout(std::int32_t seconds);
    // Replaces the real sleep of the retry schedule (tests record the delays instead).
    void setSleepFunction(SleepFunction sleep);

    LLMResponse chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools);
    LLMError getLastError() const;

    // Reads a parsed reply document into a response; public so the reply reading can be fuzzed.
    static LLMResponse parseResponse(const nlohmann::json& value);

private:
    nlohmann::json buildRequest(const std::vector<ChatMessage>& messages,
                                const std::vector<ToolDefinition>& tools, bool stream) const;
    std::string completionsUrl() const;
    static void setPostOptions(CURL* curl, const std::string& url, const std::string& body,
                               curl_slist* headers, curl_write_callback write, void* write_data,
                               std::int32_t timeout_seconds);
    static LLMError transferError(CURLcode code);
    static LLMError httpError(std::int32_t status, const std::string& body);

    nlohmann::json postRequest(const nlohmann::json& document);
    nlohmann::json postWithRetry(const nlohmann::json& document);
    static LLMErrorType classifyError(std::int32_t status, const std::string& body);
    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* response);

    std::string base_url;
    std::string model;
    LLMError last_error;
    std::int32_t retry_count = 0;
    std::int32_t timeout_seconds = 120;
    std::int32_t stream_timeout_seconds = 300;
    SleepFunction sleep_;
};
