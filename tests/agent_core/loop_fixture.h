#pragma once
// What a conversation loop needs, over a scripted model server: a test registers its tools in
// the fixture's toolset, then calls makeLoop.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/chat_message_json.h"
#include "agent_core/config.h"
#include "agent_core/conversation_loop.h"
#include "agent_core/llm_client.h"
#include "support/fake_model_server.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

class LoopFixture : public ::testing::Test {
protected:
    explicit LoopFixture(std::string toolset) : toolset_(std::move(toolset)) {
        client_.setSleepFunction([](int) {});
        server_.refuseUnpairedToolMessages();  // as OpenAI-compatible servers do
    }

    // A loop over only the fixture's toolset, with a window large enough not to compress.
    ConversationLoop& makeLoop(const nlohmann::json& overrides = nlohmann::json::object()) {
        nlohmann::json settings = {{"tools", {{"enabled_toolsets", {toolset_}}}},
                                   {"llm", {{"sliding_window_tokens", 100000}}}};
        settings.merge_patch(overrides);
        config_ = std::make_unique<Config>(settings);
        loop_ = std::make_unique<ConversationLoop>(&client_, &executor_, config_.get(), &registry_);
        return *loop_;
    }

    nlohmann::json historyJson() const { return chatMessagesToJson(loop_->getHistory()); }

    FakeModelServer server_;  // first: outlives the client that calls it
    LLMClient client_{server_.baseUrl(), "test-model"};
    ToolRegistry registry_;
    ToolExecutor executor_{registry_};
    std::unique_ptr<Config> config_;
    std::unique_ptr<ConversationLoop> loop_;

private:
    std::string toolset_;
};
