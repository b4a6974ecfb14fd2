#pragma once
// Making text safe to keep as UTF-8: repairing what is not valid UTF-8, and cutting text to a
// size without splitting a character.

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr const char* kTruncationMarker = "\n... (truncated)";

// Text that is not strictly valid UTF-8 is decoded as a whole as legacy text (the locale's
// single-byte set, else Windows-1252), so the result is always strictly valid UTF-8.
std::string toValidUtf8(const std::string& text);

// Cuts text to at most maxBytes bytes, moved back so no character is split, and appends the
// marker; shorter text is returned unchanged.
std::string truncateOutput(const std::string& text, std::size_t maxBytes, std::string_view marker = kTruncationMarker);

// The length of text that was already cut somewhere unknown, without the character the cut left
// incomplete at its end (judged by that character's lead byte); text.size() when none was.
std::size_t lengthWithoutCutCharacter(std::string_view text);
