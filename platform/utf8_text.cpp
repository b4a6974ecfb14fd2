/*
 * Turns arbitrary bytes into strict UTF-8 by keeping well-formed characters and decoding the rest
 * as legacy text. Built on the same rule, it measures and cuts text to byte limits without
 * splitting a character, and moves positions to character boundaries. showPath and pathFromShown
 * form a round trip: each byte outside a character becomes a NUL escape with two hex digits, and
 * only that exact form is accepted back.
 */
#include "platform/utf8_text.h"

#include "platform/text_encoding.h"

std::string toValidUtf8(const std::string& text) {
    if (isValidUtf8(text)) return text;
    // Text that is mostly UTF-8 often carries a stray byte (a cut character, one word in another
    // encoding): only the bytes that belong to no character are read as legacy text.
    const std::string_view bytes = text;
    std::string repaired;
    repaired.reserve(text.size() + text.size() / 2);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = utf8SequenceLength(bytes.substr(i));
        if (length > 0) {
            repaired.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        // Gathers the whole run of bytes that start no sequence; for "ab\xFF\xFEc" the run is FF
        // FE (i = 2, end = 4). decodeLegacyText maps byte by byte, so decoding the run at once
        // gives the same result as decoding each byte.
        std::size_t end = i + 1;
        while (end < bytes.size() && utf8SequenceLength(bytes.substr(end)) == 0) ++end;
        repaired += decodeLegacyText(text.substr(i, end - i));
        i = end;
    }
    return repaired;
}

ShownCharacter firstShownCharacter(std::string_view text) {
    const std::size_t sequence = utf8SequenceLength(text);
    if (sequence > 0) return {sequence, std::string(text.substr(0, sequence))};
    // Needs non-empty text: text[0] is read unchecked.
    return {1, decodeLegacyText(std::string(1, text[0]))};
}

std::size_t prefixFittingAsUtf8(std::string_view text, std::size_t maxBytes) {
    std::size_t length = 0;
    std::size_t repairedLength = 0;
    while (length < text.size()) {
        const ShownCharacter character = firstShownCharacter(text.substr(length));
        // The budget counts the size as shown, so a stray byte costs its decoded length, not one
        // byte. The loop stops before the first character that would overflow.
        if (repairedLength + character.shown.size() > maxBytes) break;
        length += character.bytes;
        repairedLength += character.shown.size();
    }
    return length;
}

std::string truncateOutput(const std::string& text, std::size_t maxBytes, std::string_view marker) {
    if (text.size() <= maxBytes) return text;
    const auto isContinuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t cut = maxBytes;
    // cut is the first byte dropped. Stepping back over up to three continuation bytes reaches the
    // lead byte, so the kept part ends before that character. For example, with "abcd" then C3 A9
    // and maxBytes 5, text[5] is A9, so cut becomes 4.
    for (int back = 0; back < 3 && cut > 0 && isContinuation(cut); ++back) --cut;
    std::string result = text.substr(0, cut);
    result += marker;
    return result;
}

namespace {

// The well-formed character that starts before at and ends after it: its start, or npos.
std::size_t startOfCharacterAcross(std::string_view text, std::size_t at) {
    if (at == 0 || at >= text.size()) return std::string_view::npos;
    // Tries starts one to three bytes back; a sequence there longer than its distance covers at.
    // The break at 0 keeps the unsigned start from wrapping. For example, in "a" C3 A9 with at 2,
    // start 1 gives length 2 > 1, so 1 is returned.
    for (std::size_t start = at - 1, back = 1; back <= 3; --start, ++back) {
        if (utf8SequenceLength(text.substr(start)) > back) return start;
        if (start == 0) break;
    }
    return std::string_view::npos;
}

// Only capital digits, as kHex writes them; any other character gives -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::size_t characterEndAt(std::string_view text, std::size_t at) {
    const std::size_t start = startOfCharacterAcross(text, at);
    return start == std::string_view::npos ? at : start + utf8SequenceLength(text.substr(start));
}

std::size_t characterStartAt(std::string_view text, std::size_t at) {
    const std::size_t start = startOfCharacterAcross(text, at);
    return start == std::string_view::npos ? at : start;
}

std::string showPath(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes.substr(i));
        if (length > 0) {
            shown.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[i++]);
        // The NUL marks an escaped byte; no file name can contain one.
        shown += '\0';
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0xF];
    }
    return shown;
}

std::optional<std::string> pathFromShown(std::string_view shown) {
    std::string bytes;
    bytes.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\0') {
            bytes += shown[i];
            continue;
        }
        // Only the bytes that showPath writes this way: those that are no part of a character.
        if (i + 2 >= shown.size()) return std::nullopt;
        const int high = hexValue(shown[i + 1]);
        const int low = hexValue(shown[i + 2]);
        // Escaped bytes are always 0x80 or above, because any lower byte forms a one-byte
        // character in showPath. A high digit below 8, a lowercase digit or a non-hex character is
        // therefore refused. For example, NUL "E9" gives 14 * 16 + 9 = 0xE9.
        if (high < 8 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return bytes;
}
