/*
 * Tests `truncatedInt` and `clampedInt` on integers, booleans and doubles, and on non-numeric
 * JSON. Fractions are cut toward zero before the range check. Out of int range, `truncatedInt`
 * gives nullopt and `clampedInt` saturates. NaN clamps to 0, and non-numbers throw.
 */
#include "platform/json_int.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

constexpr int kMin = std::numeric_limits<int>::min();
constexpr int kMax = std::numeric_limits<int>::max();

// For example, 2147483647.9 cuts to kMax and passes, while 2147483648.0 is one past it, so it is
// refused or clamped to kMax.
TEST(JsonIntTest, TruncatedRefusesAndClampedHoldsWhatLiesOutsideTheIntRange) {
    const struct {
        json value;
        std::optional<int> truncated;
        int clamped;
    } cases[] = {
        {7, 7, 7},
        {-7, -7, -7},
        {true, 1, 1},
        {false, 0, 0},
        {2.9, 2, 2},  // fractions cut toward zero
        {-2.9, -2, -2},
        {kMax, kMax, kMax},
        {kMin, kMin, kMin},
        {std::int64_t{kMax} + 1, std::nullopt, kMax},
        {std::int64_t{kMin} - 1, std::nullopt, kMin},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt, kMax},
        {2147483647.9, kMax, kMax},  // cut first, then in range
        {-2147483648.9, kMin, kMin},
        {2147483648.0, std::nullopt, kMax},
        {-2147483649.0, std::nullopt, kMin},
        {1e300, std::nullopt, kMax},
        {-1e300, std::nullopt, kMin},
        {std::numeric_limits<double>::infinity(), std::nullopt, kMax},
        {std::nan(""), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncatedInt(c.value), c.truncated) << c.value;
        EXPECT_EQ(clampedInt(c.value), c.clamped) << c.value;
    }
}

TEST(JsonIntTest, OtherTypesThrowTheLibrarysTypeError) {
    // "5" throws like the others, even though its text is numeric.
    for (const json& value : {json(nullptr), json("5"), json::array({1}), json::object()}) {
        EXPECT_THROW(truncatedInt(value), json::type_error) << value;
        EXPECT_THROW(clampedInt(value), json::type_error) << value;
    }
}

}  // namespace
