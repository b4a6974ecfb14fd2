#pragma once
// Reads values out of the tool's argument text by plain text search, without parsing it as JSON.

#include <cstdint>
#include <string>
#include <string_view>

// The bytes between the first two double quotes after the first ':' that follows the first
// occurrence of "key" (in quotes) anywhere in the text; "" when any of these is missing. Escape
// sequences are not decoded, so an escaped quote ends the value.
std::string extractJsonString(std::string_view args, std::string_view key);

// The decimal digits found first after the ':' that follows "key", read up to the first
// non-digit; fallback when the key, the ':' or a digit is missing or the number exceeds 32 bits.
// A sign is never seen, so the result is never negative.
std::int32_t extractJsonInt(std::string_view args, std::string_view key, std::int32_t fallback);
