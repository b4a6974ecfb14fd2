#include "platform/utf8_text.h"

#include "platform/text_encoding.h"

std::string toValidUtf8(const std::string& text) {
    if (isValidUtf8(text)) return text;
    return decodeLegacyText(text);
}

std::string truncateOutput(const std::string& text, std::size_t maxBytes, std::string_view marker) {
    if (text.size() <= maxBytes) return text;
    const auto isContinuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0 && isContinuation(cut); ++back) --cut;
    std::string result = text.substr(0, cut);
    result += marker;
    return result;
}

std::size_t lengthWithoutCutCharacter(std::string_view text) {
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? text.size() - back : text.size();
    }
    return text.size();
}
