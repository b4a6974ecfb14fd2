/*
 * Moves text between the program's UTF-8 and the locale's character set. iconv does the console
 * conversions, a strict UTF-8 scanner (utf8SequenceLength) decides validity and where each
 * character ends, and 256-entry byte tables decode legacy single-byte text. localeCharset caches
 * the charset on its first call, so initLocale must run setlocale before anything here reads it.
 * Under a UTF-8 or ASCII charset the console functions only repair UTF-8 and never call iconv.
 * decodeLegacyText builds the locale's table once and otherwise falls back to a fixed Windows-1252
 * table.
 */
#include "platform/text_encoding.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <optional>

#include <iconv.h>
#include <langinfo.h>

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

using ByteTable = std::array<std::string, 256>;  // UTF-8 text of each byte

// Owns one iconv descriptor. iconv_open reports failure as (iconv_t)-1, which valid() tests, and
// only a valid descriptor is closed. Copying is deleted so the descriptor is closed exactly once.
class IconvHandle {
public:
    IconvHandle(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~IconvHandle() {
        if (valid()) iconv_close(cd_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Continuation bytes have 10 as their top two bits, so they are 0x80..0xBF.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Picks the 1- to 4-byte form by range and spreads the bits six at a time. For example, 0xE9 is
// below 0x800, so it becomes 0xC0|(0xE9>>6) = C3, then 0x80|(0xE9&0x3F) = A9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Keeps well-formed sequences and replaces every other byte by U+FFFD.
std::string repairUtf8(const std::string& text) {
    // Valid text comes back unchanged. Otherwise each byte at which no well-formed sequence starts
    // yields one U+FFFD: "a\xC3" has no continuation after C3, so it becomes "a" followed by
    // U+FFFD.
    if (isValidUtf8(text)) return text;
    std::string out;
    out.reserve(text.size() + 8);
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t length = utf8SequenceLength(rest);
        if (length == 0) {
            out += kReplacementChar;
            rest.remove_prefix(1);
        } else {
            out.append(rest.substr(0, length));
            rest.remove_prefix(length);
        }
    }
    return out;
}

// Rather than replace every non-ASCII byte under an ASCII locale, the console treats it as UTF-8.
bool consoleSpeaksUtf8(std::string_view charset) { return isUtf8Charset(charset) || isAsciiCharset(charset); }

// Converts with iconv; a unit that cannot be converted is dropped and `replacement` written in
// its place. skipLength says how many input bytes that unit spans (at least one).
template <typename SkipLength>
std::string convert(const IconvHandle& cd, const std::string& text, std::string_view replacement,
                    SkipLength skipLength) {
    std::string out;
    out.reserve(text.size() + 16);
    std::array<char, 4096> buffer;
    char* in = const_cast<char*>(text.data());  // iconv's signature; it does not write
    size_t inLeft = text.size();
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        // iconv advances in, inLeft and outPtr past what it converted. Whatever it wrote is
        // appended before its return value is examined, so no output is lost on an error.
        const size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
        // A non-error return means all input was consumed and the loop ends. E2BIG only means the
        // buffer filled, so it is drained and iconv is called again. Any other error leaves in at
        // a unit that cannot be converted.
        if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
        // The skip is clamped to at least 1, so the loop always progresses, and to at most inLeft,
        // so it never runs past the end. For example, a skipLength of 0 for a malformed byte still
        // skips one byte.
        const size_t skip = std::min(inLeft, std::max<size_t>(1, skipLength(std::string_view(in, inLeft))));
        in += skip;
        inLeft -= skip;
        out += replacement;
    }
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    // A call with null input writes the reset sequence a stateful target needs at the end.
    iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);  // close any shift state
    out.append(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
    return out;
}

// Each byte is looked up on its own, so the result does not depend on how the text is split into
// calls.
std::string decodeWithTable(const std::string& text, const ByteTable& table) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (unsigned char b : text) out += table[b];
    return out;
}

// Built once on first use; static initialisation makes that first build happen only once even
// across threads. Bytes outside 0x80..0x9F map to the code point of the same number.
const ByteTable& windows1252Table() {
    // 0x80..0x9F; the rest of the set equals Latin-1. Undefined bytes keep their own number.
    static constexpr std::array<char16_t, 32> kHighControls = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    static const ByteTable table = [] {
        ByteTable t;
        for (char32_t b = 0; b < 256; ++b) {
            const bool high = b >= 0x80 && b <= 0x9F;
            appendUtf8(t[b], high ? kHighControls[b - 0x80] : b);
        }
        return t;
    }();
    return table;
}

// The byte table of a single-byte character set, or nothing when the set is multi-byte,
// unknown to iconv, or has no characters above ASCII. Bytes the set leaves undefined keep their
// own number as code point, as Windows-1252's do.
std::optional<ByteTable> singleByteTable(const std::string& charset) {
    // UTF-8's high bytes are parts of sequences, not characters, so it cannot have a byte table.
    if (isUtf8Charset(charset)) return std::nullopt;
    const IconvHandle cd("UTF-8", charset);
    if (!cd.valid()) return std::nullopt;
    ByteTable table;
    bool definesHighBytes = false;
    for (int b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        char* in = &byte;
        size_t inLeft = 1;
        std::array<char, 16> buffer;
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        // Resets the conversion state before every byte, so each byte is decoded alone and not as
        // the continuation of the one before.
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        const size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        const std::string_view decoded(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
        // The byte is accepted only when it converts on its own into non-empty, valid UTF-8.
        if (rc != static_cast<size_t>(-1) && !decoded.empty() && isValidUtf8(decoded)) {
            table[b].assign(decoded);
            if (b >= 0x80) definesHighBytes = true;
        } else if (rc == static_cast<size_t>(-1) && errno == EILSEQ) {
            // EILSEQ marks a byte the set leaves undefined; it keeps its own number as its code
            // point.
            appendUtf8(table[b], static_cast<char32_t>(b));
        } else {
            return std::nullopt;  // a byte that starts a longer sequence
        }
    }
    // A set in which every high byte is undefined, such as ASCII, gives nothing, so callers use
    // Windows-1252.
    if (!definesHighBytes) return std::nullopt;
    return table;
}

}  // namespace

std::string initLocale() {
    // An empty locale name takes LC_CTYPE from the environment; nl_langinfo(CODESET) then names
    // its charset.
    std::setlocale(LC_CTYPE, "");
    return localeCharset();
}

const std::string& localeCharset() {
    // Read once; a later setlocale does not change the cached name. A null name becomes "".
    static const std::string charset = [] {
        const char* name = nl_langinfo(CODESET);
        return std::string(name ? name : "");
    }();
    return charset;
}

// Ignores '-' and '_' and upper-cases ASCII letters, so "utf-8", "UTF_8" and "utf8" all reduce to
// "UTF8".
bool isUtf8Charset(std::string_view charset) {
    std::string letters;
    for (char c : charset) {
        if (c == '-' || c == '_') continue;
        letters += static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    }
    return letters == "UTF8";
}

bool isAsciiCharset(std::string_view charset) {
    // Only these exact, case-sensitive spellings count.
    return charset == "ANSI_X3.4-1968" || charset == "ASCII" || charset == "US-ASCII";
}

size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char secondMin = 0x80, secondMax = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, and F5..FF could only start code points
    // above U+10FFFF, so they fall through to the final else and return 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondMin = 0xA0;  // overlong
        if (lead == 0xED) secondMax = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondMin = 0x90;  // overlong
        if (lead == 0xF4) secondMax = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as malformed.
    if (text.size() < length) return 0;
    // Only the second byte has a narrowed range. For example, E0 80 80 fails because 0x80 is below
    // 0xA0 (an overlong form), and ED A0 80 fails because 0xA0 is above 0x9F (a surrogate).
    if (at(1) < secondMin || at(1) > secondMax) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(at(i))) return 0;
    }
    return length;
}

// Empty text is valid; any position where no sequence starts makes the whole text invalid.
bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const size_t length = utf8SequenceLength(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string consoleToUtf8(const std::string& text) { return consoleToUtf8(text, localeCharset()); }

std::string consoleToUtf8(const std::string& text, const std::string& charset) {
    if (consoleSpeaksUtf8(charset)) return repairUtf8(text);
    const IconvHandle cd("UTF-8", charset);
    // When iconv does not know the charset, the input is still treated as UTF-8 and repaired.
    if (!cd.valid()) return repairUtf8(text);
    // On the input side every failure drops one byte and writes one U+FFFD.
    return convert(cd, text, kReplacementChar, [](std::string_view) { return size_t{1}; });
}

std::string utf8ToConsole(const std::string& text) { return utf8ToConsole(text, localeCharset()); }

std::string utf8ToConsole(const std::string& text, const std::string& charset) {
    if (consoleSpeaksUtf8(charset)) return repairUtf8(text);
    const IconvHandle cd(charset, "UTF-8");
    // Unlike input, output under an unknown charset passes through unchanged, without repair.
    if (!cd.valid()) return text;
    // A character the target lacks is skipped whole and written as one '?'; a malformed byte gives
    // 0, which the clamp raises to 1.
    return convert(cd, text, "?", utf8SequenceLength);
}

std::string decodeLegacyText(const std::string& text) {
    // Built once, from the charset localeCharset held at the first call.
    static const std::optional<ByteTable> localeTable = singleByteTable(localeCharset());
    return decodeWithTable(text, localeTable ? *localeTable : windows1252Table());
}

std::string decodeLegacyText(const std::string& text, const std::string& charset) {
    // Opens iconv and converts 256 single bytes on every call, so this variant costs more than the
    // one-argument one.
    const std::optional<ByteTable> table = singleByteTable(charset);
    return decodeWithTable(text, table ? *table : windows1252Table());
}
