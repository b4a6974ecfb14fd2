#include "platform/json_int.h"

#include <cmath>
#include <cstdint>
#include <limits>

using nlohmann::json;

namespace {

constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

}  // namespace

std::optional<int> truncatedInt(const json& value) {
    // Unsigned first: the library counts unsigned numbers as integers too.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(kIntMax)) return std::nullopt;
        return static_cast<int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < kIntMin || number > kIntMax) return std::nullopt;
        return static_cast<int>(number);
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (!(number >= kIntMin && number <= kIntMax)) return std::nullopt;  // NaN fails both
        return static_cast<int>(number);
    }
    return value.get<int>();
}

int clampedInt(const json& value) {
    if (const std::optional<int> number = truncatedInt(value)) return *number;
    const double outside = value.get<double>();  // only numbers get here
    if (std::isnan(outside)) return 0;
    return outside < 0 ? kIntMin : kIntMax;
}
