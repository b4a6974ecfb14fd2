/*
 * Lowers ASCII capitals byte by byte and compares prefixes under that folding; every other byte,
 * UTF-8 included, passes unchanged.
 */
#include "platform/ascii_lower.h"

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = lowerAscii(c);
    return lowered;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    // A prefix longer than the text never matches.
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
    }
    return true;
}
