// A tool round on the built program against a model server that, like OpenAI's, refuses tool
// messages that do not follow the assistant message holding their calls.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "e2e/e2e_workspace.h"
#include "support/fake_model_server.h"
#include "support/text_contains.h"

using nlohmann::json;

namespace {

TEST(ToolRoundProgram, CallsGoBackToAStrictServerAlsoAfterSaveAndLoad) {
    FakeModelServer server;
    server.refuseUnpairedToolMessages();
    E2eWorkspace workspace;
    workspace.writeConfig({{"llm", {{"base_url", server.baseUrl()}, {"model", "fake"}}}});
    workspace.writeFile("digits.txt", "0123456789");
    const json call = FakeModelServer::toolCall("call-1", "read_file", R"({"path":"digits.txt"})");
    server.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody("", {call})));
    server.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody("Read.")));
    server.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody("Again.")));

    const ProgramResult result =
        workspace.run({"--no-web"}, "read the digits\n/save s.json\n/new\n/load s.json\nonce more\nexit\n");

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "\nAI: Read.\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "\nAI: Again.\n")) << result.out;
    EXPECT_FALSE(contains(result.out, "HTTP 400")) << result.out;
    const json saved = json::parse(workspace.readFile("s.json"));
    EXPECT_EQ(saved["messages"][1]["tool_calls"], json::array({call}));
    // The last request holds the loaded round, the call ahead of its result.
    const json messages = json::parse(server.requests().at(2).body)["messages"];
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[2]["tool_calls"], json::array({call}));
    EXPECT_EQ(messages[3]["tool_call_id"], "call-1");
}

}  // namespace
