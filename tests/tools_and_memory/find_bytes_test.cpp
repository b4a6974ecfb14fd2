/*
 * Checks findBytes against the C library's memmem on many random haystack and needle pairs drawn
 * from a fixed seed. It then checks a two-byte needle placed at the very end of haystacks of each
 * length from 2 to 63.
 */
#include "tools_and_memory/find_bytes.h"

#include <string.h>  // memmem

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// Haystacks and needles over tiny alphabets, so that near misses and overlapping matches are
// common, at every length around the sixteen-byte steps.
TEST(FindBytes, FindsWhatMemmemFinds) {
    // A fixed seed makes each run replay the same cases, so a reported haystack and needle can be
    // reproduced.
    std::uint64_t state = 88172645463325252ULL;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 200000; ++round) {
        // 1 + next() % 3 gives one, two or three letters; with one letter, any needle that fits
        // matches at offset 0.
        const char alphabet = static_cast<char>(1 + next() % 3);
        // Lengths run from 0 to 69 here and 0 to 19 below, so empty inputs and needles longer than
        // the haystack both occur.
        std::string haystack(next() % 70, 'a');
        std::string needle(next() % 20, 'a');
        for (char& c : haystack) c = static_cast<char>('a' + next() % alphabet);
        for (char& c : needle) c = static_cast<char>('a' + next() % alphabet);
        const void* expected = memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
        ASSERT_EQ(findBytes(haystack.data(), haystack.size(), needle.data(), needle.size()), expected)
            << "haystack " << haystack << ", needle " << needle;
    }
}

TEST(FindBytes, MatchAtTheVeryEndAndBytesAboveAscii) {
    for (std::size_t length = 2; length < 64; ++length) {
        std::string haystack(length, 'x');
        haystack[length - 2] = '\xc3';
        haystack[length - 1] = '\xa9';
        EXPECT_EQ(findBytes(haystack.data(), length, "\xc3\xa9", 2), haystack.data() + length - 2) << length;
        // Dropping the last byte leaves only half the needle, which must not count as a match.
        EXPECT_EQ(findBytes(haystack.data(), length - 1, "\xc3\xa9", 2), nullptr) << length;
    }
}

}  // namespace
