#pragma once
// What a conversation loop needs, over a scripted model server: a test registers its tools in
// the fixture's toolset, then calls makeLoop.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "agent_core/conversation_loop.h"
#include "agent_core/llm_client.h"
#include "support/fake_model_server.h"
#include "support/history_json.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

class LoopFixture : public ::testing::Test {
protected:
    explicit LoopFixture(std::string toolset) : toolset_(std::move(toolset)) {
        client.setSleepFunction([](int) {});
    }

    // A loop over only the fixture's toolset, with a window large enough not to compress.
    ConversationLoop& makeLoop(const nlohmann::json& overrides = nlohmann::json::object()) {
        nlohmann::json settings = {{"tools", {{"enabled_toolsets", {toolset_}}}},
                                   {"llm", {{"sliding_window_tokens", 100000}}}};
        settings.merge_patch(overrides);
        config = std::make_unique<Config>(settings);
        loop = std::make_unique<ConversationLoop>(&client, &executor, config.get(), &registry);
        return *loop;
    }

    nlohmann::json historyJson() const { return historyToJson(loop->getHistory()); }

    FakeModelServer server;  // first: outlives the client that calls it
    LLMClient client{server.baseUrl(), "test-model"};
    ToolRegistry registry;
    ToolExecutor executor{registry};
    std::unique_ptr<Config> config;
    std::unique_ptr<ConversationLoop> loop;

private:
    std::string toolset_;
};
