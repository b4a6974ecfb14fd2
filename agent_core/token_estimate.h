#pragma once
// A cheap character-class estimate of how many tokens a text, a message or a conversation takes.
// It decides when the history is compressed; it walks each text once and allocates only for the
// arguments text of a tool call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/conversation_types.h"

// One token per four ASCII characters (or part of four), one per 2- or 3-byte UTF-8 character,
// two per 4-byte character; at least 1, also for an empty text.
std::uint64_t estimateTokens(std::string_view text);

// The content plus 4; a "tool" message counts its content plus 8 plus its name when set. Each
// tool call of the message adds the counts of its id, its name and its arguments text.
std::uint64_t estimateTokens(const ChatMessage& message);

// Sum of the message counts.
std::uint64_t estimateTokens(const std::vector<ChatMessage>& messages);

// What a request built from this prompt and history takes: the prompt plus 4 (nothing for an
// empty prompt), plus every message.
std::uint64_t estimateTokens(const std::string& systemPrompt, const std::vector<ChatMessage>& messages);
