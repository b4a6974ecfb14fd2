/*
 * Checks the default state of StreamEvent, LLMError, LLMResponse and ToolCall, pins the integer
 * values of the error and event enums, and shows that a ChatMessage optional holding an empty
 * string stays distinct from one holding nothing.
 */
#include "agent_core/conversation_types.h"

#include <gtest/gtest.h>

TEST(ConversationTypes, DefaultsAreEmptyAndNoError) {
    StreamEvent event;
    EXPECT_EQ(event.type, StreamEventType::Delta);
    EXPECT_TRUE(event.content.empty());
    EXPECT_TRUE(event.tool_args.is_null());
    EXPECT_FALSE(event.is_error);

    LLMError error;
    EXPECT_EQ(error.type, LLMErrorType::None);
    EXPECT_TRUE(error.message.empty());
    EXPECT_EQ(error.http_status, 0);

    LLMResponse response;
    EXPECT_FALSE(response.has_tool_calls);
    EXPECT_TRUE(ToolCall{}.arguments.is_null());
}

TEST(ConversationTypes, ErrorKindsKeepTheirNumbers) {
    // These casts fix each enumerator's position, so inserting or reordering members of
    // LLMErrorType or StreamEventType fails here before anything that relies on their numbers sees
    // a change.
    EXPECT_EQ(static_cast<int>(LLMErrorType::NetworkError), 0);
    EXPECT_EQ(static_cast<int>(LLMErrorType::ContextOverflow), 6);
    EXPECT_EQ(static_cast<int>(LLMErrorType::None), 7);
    EXPECT_EQ(static_cast<int>(StreamEventType::ToolResult), 2);
}

TEST(ConversationTypes, EmptyOptionalDiffersFromAbsent) {
    ChatMessage absent{"tool", "x", std::nullopt, std::nullopt};
    ChatMessage empty{"tool", "x", std::string(), std::string()};
    EXPECT_FALSE(absent.tool_call_id.has_value());
    ASSERT_TRUE(empty.tool_call_id.has_value());
    EXPECT_TRUE(empty.tool_call_id->empty());
}
