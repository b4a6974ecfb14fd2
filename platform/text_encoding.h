#pragma once
// Text encoding between the program (UTF-8 inside) and the console and tools, which speak the
// locale's character set.

#include <cstddef>
#include <string>
#include <string_view>

// Adopts the user's locale for character handling (setlocale(LC_CTYPE, "")) and returns its
// character set. Call once at start-up, before any other thread runs and before anything else
// here, because localeCharset() reads the set once and keeps it.
std::string initLocale();

// The locale's character set as nl_langinfo(CODESET) names it ("UTF-8", "ISO-8859-1", ...),
// read on the first call.
const std::string& localeCharset();

// True for the names of UTF-8 ("UTF-8", "utf8", ...).
bool isUtf8Charset(std::string_view charset);
// True for the names of 7-bit ASCII, the set of the C and POSIX locales. A terminal in such an
// environment nearly always speaks UTF-8, so the console reads and writes it as UTF-8.
bool isAsciiCharset(std::string_view charset);

// Strict check: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);
// The length of the well-formed UTF-8 sequence at the start of text (1 for ASCII), by the same
// rules; 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text);

// Console input in the given character set (or the locale's) to UTF-8. Identity for valid
// UTF-8 under a UTF-8 locale; whatever cannot be converted becomes U+FFFD.
std::string consoleToUtf8(const std::string& text);
std::string consoleToUtf8(const std::string& text, const std::string& charset);

// UTF-8 to console output in the given character set (or the locale's). Identity for valid
// UTF-8 under a UTF-8 locale; characters the set lacks become '?'.
std::string utf8ToConsole(const std::string& text);
std::string utf8ToConsole(const std::string& text, const std::string& charset);

// Decodes text that is not UTF-8: from the given (or the locale's) character set when that is a
// legacy single-byte one, otherwise as Windows-1252 (whose five undefined bytes map to the
// code point of equal number). Every byte maps, so the result is always valid UTF-8.
std::string decodeLegacyText(const std::string& text);
std::string decodeLegacyText(const std::string& text, const std::string& charset);
