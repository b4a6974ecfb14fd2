#pragma once
// A JSON number read as an int. The library's own conversion wraps integers beyond the int
// range and is undefined for such floating values; these refuse or clamp them instead.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

// The number as an int, a floating value cut toward zero; nullopt when that lies outside the int
// range (NaN and the infinities too). A boolean reads as 0 or 1; any other type throws the
// library's type error, as get<int>() does.
std::optional<int> truncatedInt(const nlohmann::json& value);

// The same in 64 bits (offsets into large files).
std::optional<std::int64_t> truncatedInt64(const nlohmann::json& value);

// Like truncatedInt, but a number outside the int range is held at the nearer end, and NaN reads
// as 0.
int clampedInt(const nlohmann::json& value);
