#pragma once
// Making text safe to keep as UTF-8: repairing what is not valid UTF-8, and cutting text to a
// size without splitting a character.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kTruncationMarker = "\n... (truncated)";

// Text that is not strictly valid UTF-8 keeps every well-formed character; each byte that is
// part of none is decoded as legacy text (the locale's single-byte set, else Windows-1252), so
// the result is always strictly valid UTF-8. Text wholly in a legacy set reads as if decoded
// as a whole, unless some of its bytes happen to form a UTF-8 character.
std::string toValidUtf8(const std::string& text);

// The first character of non-empty text as toValidUtf8 shows it: a well-formed character as it
// stands, or one byte that is part of none, decoded. Text shows as its characters one by one.
struct ShownCharacter {
    std::size_t bytes;  // how many bytes of text it spans
    std::string shown;
};
ShownCharacter firstShownCharacter(std::string_view text);

// The length of the longest start of text that toValidUtf8 turns into at most maxBytes bytes,
// ending before a character or a byte that is part of none.
std::size_t prefixFittingAsUtf8(std::string_view text, std::size_t maxBytes);

// Cuts text to at most maxBytes bytes, moved back so no character is split, and appends the
// marker; shorter text is returned unchanged.
std::string truncateOutput(const std::string& text, std::size_t maxBytes, std::string_view marker = kTruncationMarker);

// Moving a byte position of UTF-8 text to a character boundary. A position inside a well-formed
// character moves to that character's end (characterEndAt) or start (characterStartAt); any
// other position, also one in bytes that are not UTF-8, stays. The text must hold the bytes
// around the position (up to three either side) for the character to be seen whole.
std::size_t characterEndAt(std::string_view text, std::size_t at);
std::size_t characterStartAt(std::string_view text, std::size_t at);

// File names are bytes; what the tools show must be UTF-8. A path shown by showPath keeps every
// well-formed UTF-8 character and writes each other byte as a NUL character followed by two
// capital hex digits (caf\xE9 shows as "caf" NUL "E9"). No file name holds a NUL, so the form
// never names another file; pathFromShown turns it back into the bytes, and nullopt for any
// other NUL (which would otherwise end the path early).
std::string showPath(std::string_view bytes);
std::optional<std::string> pathFromShown(std::string_view shown);
