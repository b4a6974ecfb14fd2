#include "platform/json_int.h"

#include <cmath>
#include <cstdint>
#include <limits>

using nlohmann::json;

namespace {

constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

}  // namespace

std::optional<std::int64_t> truncatedInt64(const json& value) {
    // get<int>() reads a boolean as 0 or 1, get<std::int64_t>() refuses it: both read it so.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned first: the library counts unsigned numbers as integers too.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // 2^63 is the first double past the range; NaN fails both tests.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return value.get<std::int64_t>();
}

std::optional<int> truncatedInt(const json& value) {
    const std::optional<std::int64_t> number = truncatedInt64(value);
    if (!number || *number < kIntMin || *number > kIntMax) return std::nullopt;
    return static_cast<int>(*number);
}

int clampedInt(const json& value) {
    if (const std::optional<int> number = truncatedInt(value)) return *number;
    const double outside = value.get<double>();  // only numbers get here
    if (std::isnan(outside)) return 0;
    return outside < 0 ? kIntMin : kIntMax;
}
