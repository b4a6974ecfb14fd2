#include "agent_core/token_estimate.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "agent_core/chat_message_json.h"

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The end of the run of bytes below 0x80 that starts at i: eight bytes at a time, the first
// byte with its high bit set found from the mask.
std::size_t asciiRunEnd(const unsigned char* bytes, std::size_t i, std::size_t size) {
    while (size - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        const std::uint64_t high = word & kHighBits;
        if (high != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
            } else {
                return i + static_cast<std::size_t>(std::countl_zero(high)) / 8;
            }
        }
        i += 8;
    }
    while (i < size && bytes[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::uint64_t estimateTokens(std::string_view text) {
    if (text.empty()) {
        return 1;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::uint64_t tokens = 0;
    std::size_t i = 0;
    while (i < size) {
        if (bytes[i] < 0x80) {
            const std::size_t end = asciiRunEnd(bytes, i, size);
            tokens += (end - i + 3) / 4;
            i = end;
        }
        // Byte classes as in the walk: a lead byte skips the bytes it announces without looking
        // at them, and a skip that passes the end ends the walk. Runs of one class keep the
        // branches predictable.
        while (i < size) {
            const unsigned byte = bytes[i];
            if (byte < 0x80) {
                break;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                tokens += 1;
                i += 3;
            } else if (byte >= 0xC0 && byte <= 0xDF) {
                tokens += 1;
                i += 2;
            } else if (byte >= 0xF0 && byte <= 0xF7) {
                tokens += 2;
                i += 4;
            } else {
                tokens += 1;  // stray continuation byte or invalid lead byte
                i += 1;
            }
        }
    }
    return tokens < 1 ? 1 : tokens;
}

std::uint64_t estimateTokens(const ChatMessage& message) {
    std::uint64_t tokens = 0;
    if (message.role == "tool") {
        tokens = estimateTokens(message.content) + 8;
        if (message.name) {
            tokens += estimateTokens(*message.name);
        }
    } else {
        tokens = estimateTokens(message.content) + 4;
    }
    // The calls go back to the model with every request, so they take room like any text.
    for (const ToolCall& call : message.tool_calls) {
        tokens += estimateTokens(call.id) + estimateTokens(call.name) + estimateTokens(toolCallArgumentsText(call));
    }
    return tokens;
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
