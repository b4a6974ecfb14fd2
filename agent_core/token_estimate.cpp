#include "agent_core/token_estimate.h"

#include <cstddef>

std::uint64_t estimateTokens(std::string_view text) {
    if (text.empty()) {
        return 1;
    }
    std::uint64_t tokens = 0;
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const std::size_t start = i;
            while (i < size && static_cast<unsigned char>(text[i]) < 0x80) {
                ++i;
            }
            tokens += (i - start + 3) / 4;
        } else if (byte >= 0xC0 && byte <= 0xDF) {
            tokens += 1;
            i += 2;  // the continuation bytes a lead byte announces are not examined
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            tokens += 1;
            i += 3;
        } else if (byte >= 0xF0 && byte <= 0xF7) {
            tokens += 2;
            i += 4;
        } else {
            tokens += 1;  // stray continuation byte or invalid lead byte
            i += 1;
        }
    }
    return tokens < 1 ? 1 : tokens;
}

std::uint64_t estimateTokens(const ChatMessage& message) {
    if (message.role == "tool") {
        std::uint64_t tokens = estimateTokens(message.content) + 8;
        if (message.name) {
            tokens += estimateTokens(*message.name);
        }
        return tokens;
    }
    return estimateTokens(message.content) + 4;
}

std::uint64_t estimateTokens(const std::vector<ChatMessage>& messages) {
    std::uint64_t tokens = 0;
    for (const ChatMessage& message : messages) {
        tokens += estimateTokens(message);
    }
    return tokens;
}

std::uint64_t estimateTokens(const std::string& systemPrompt, const std::vector<ChatMessage>& messages) {
    const std::uint64_t prompt = systemPrompt.empty() ? 0 : estimateTokens(std::string_view(systemPrompt)) + 4;
    return prompt + estimateTokens(messages);
}
