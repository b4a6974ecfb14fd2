/*
 * Decodes a streamed page into UTF-8. form_ stays Unknown until two bytes have arrived. A FF FE or
 * FE FF mark selects UTF-16 in little- or big-endian order; any other start switches to AsIs,
 * where the input passes through untouched. Across calls, pending_ carries an odd byte and
 * high_surrogate_ carries half a pair. Each call reuses text_ for its result. finish must come
 * last, to flush what is left.
 */
#include "plugins/web_browser/page_encoding.h"

#include <cstdint>
#include <utility>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf8(std::string& text, char32_t code) {
    const auto byte = [&text](std::uint32_t value) { text += static_cast<char>(value); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | (code >> 6));
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | (code >> 12));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | (code >> 18));
        byte(0x80 | ((code >> 12) & 0x3F));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string_view PageDecoder::add(std::string_view bytes) {
    // Returns the caller's own bytes, with no copy.
    if (form_ == Form::AsIs) return bytes;
    text_.clear();
    if (form_ == Form::Unknown) {
        pending_.append(bytes);
        // A one-byte first piece waits; once two bytes are buffered, pending_ may hold the whole
        // of the later piece.
        if (pending_.size() < 2) return {};
        const std::string start = std::exchange(pending_, {});
        const std::string_view mark(start.data(), 2);
        if (mark == "\xFF\xFE") {
            form_ = Form::Utf16LittleEndian;
        } else if (mark == "\xFE\xFF") {
            form_ = Form::Utf16BigEndian;
        } else {
            form_ = Form::AsIs;
            // Without a mark the buffered bytes are the page's text, first two included.
            text_ = start;
            return text_;
        }
        // The two mark bytes are dropped.
        decodeUtf16(std::string_view(start).substr(2));
        return text_;
    }
    decodeUtf16(bytes);
    return text_;
}

std::string_view PageDecoder::finish() {
    text_.clear();
    if (form_ == Form::Unknown) {
        form_ = Form::AsIs;
        text_ = std::exchange(pending_, {});  // a page of one byte
        return text_;
    }
    // A leftover odd byte or an unpaired high surrogate ends the page as one U+FFFD.
    if (high_surrogate_ != 0 || !pending_.empty()) appendUtf8(text_, kReplacement);
    high_surrogate_ = 0;
    pending_.clear();
    return text_;
}

void PageDecoder::decodeUtf16(std::string_view bytes) {
    const bool littleEndian = form_ == Form::Utf16LittleEndian;
    const auto unitOf = [littleEndian](unsigned char first, unsigned char second) {
        // In little-endian order the first byte is the low half; for example, 41 00 gives 0x0041.
        return static_cast<char16_t>(littleEndian ? first | second << 8 : first << 8 | second);
    };
    std::size_t at = 0;
    // A byte held from the previous piece pairs with the first new byte.
    if (!pending_.empty() && !bytes.empty()) {
        appendUnit(unitOf(static_cast<unsigned char>(pending_[0]), static_cast<unsigned char>(bytes[0])));
        pending_.clear();
        at = 1;
    }
    for (; at + 1 < bytes.size(); at += 2) {
        appendUnit(unitOf(static_cast<unsigned char>(bytes[at]), static_cast<unsigned char>(bytes[at + 1])));
    }
    // An odd trailing byte waits for the next piece.
    if (at < bytes.size()) pending_.assign(1, bytes[at]);
}

// A surrogate without its other half is no character: it becomes U+FFFD, so the text stays
// valid UTF-8.
void PageDecoder::appendUnit(char16_t unit) {
    if (high_surrogate_ != 0) {
        const char16_t high = std::exchange(high_surrogate_, 0);
        if (isLowSurrogate(unit)) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            appendUtf8(text_, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (unit - 0xDC00));
            return;
        }
        // A high surrogate not followed by a low one becomes U+FFFD, and the current unit is then
        // handled on its own.
        appendUtf8(text_, kReplacement);
    }
    if (isHighSurrogate(unit)) {
        high_surrogate_ = unit;
    } else {
        // A low surrogate without a preceding high one also becomes U+FFFD.
        appendUtf8(text_, isLowSurrogate(unit) ? kReplacement : unit);
    }
}
