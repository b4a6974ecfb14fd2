/*
 * Copies text byte by byte, replacing C0 controls other than line feed and tab, DEL, and UTF-8 C1
 * controls by hex escapes; consoleText then converts the result for the console.
 */
#include "platform/control_escape.h"

#include <cstdio>

#include "platform/text_encoding.h"

namespace {

void appendHex(std::string& out, const char* prefix, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02x", value);
    out += prefix;
    out += buffer;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Example: byte 0x1b becomes the four characters \x1b, and 0x7f becomes \x7f.
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
            appendHex(out, "\\x", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F in UTF-8; U+009B alone starts a control sequence on many terminals.
            appendHex(out, "\\u00", static_cast<unsigned char>(text[++i]));
        } else {
            // Everything else is copied unchanged, including a 0xc2 at the end or one not followed
            // by 0x80..0x9f.
            out += text[i];
        }
    }
    return out;
}

std::string consoleText(std::string_view text) { return utf8ToConsole(escapeControlCharacters(text)); }
