#pragma once
// Lower-casing for protocol texts (host names, header names, path fragments): ASCII letters
// only, byte by byte, whatever the locale says about other bytes.

#include <string>
#include <string_view>

std::string asciiLower(std::string_view text);

// Whether text begins with prefix, ASCII letters compared as asciiLower folds them.
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);
