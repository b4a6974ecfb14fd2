#include "plugins/web_browser/page_text.h"

#include <utility>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void PageTextBuilder::add(std::string_view bytes) {
    for (const char c : bytes) {
        if (c == '\0') {
            continue;  // the host reads the result as a C string: a NUL would end it there
        } else if (c == '<') {
            in_tag_ = true;
        } else if (c == '>') {
            in_tag_ = false;  // also a stray '>' outside a tag is dropped
        } else if (in_tag_) {
            continue;
        } else if (isBlank(c)) {
            if (!text_.empty() && text_.back() != ' ') text_ += ' ';
        } else {
            text_ += c;
        }
    }
}

std::string PageTextBuilder::finish() {
    std::string text = std::move(text_);
    const std::size_t last = text.find_last_not_of(" \t\n\r");
    text.erase(last == std::string::npos ? 0 : last + 1);
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

std::string cutToLength(std::string text, std::int32_t maxLength) {
    if (maxLength < 0 || static_cast<std::size_t>(maxLength) >= text.size()) return text;
    // A cut inside a character would leave invalid UTF-8, and the host then reads the whole
    // result as legacy text: keep whole characters only.
    std::size_t cut = static_cast<std::size_t>(maxLength);
    for (int back = 0; back < 3 && cut > 0 && isContinuationByte(text[cut]); ++back) --cut;
    text.erase(cut);
    text += "\n...(content truncated, max_length: " + std::to_string(maxLength) + ")";
    return text;
}
