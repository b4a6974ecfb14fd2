#include "platform/kept_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// However the stream arrives in pieces, the first and last bytes are kept and the rest counted.
TEST(OutputKeeper, KeepsBeginningAndEndOfAnyStream) {
    const std::string stream = "abcdefghijklmnopqrstuvwxyz";
    const struct {
        std::size_t keep;
        std::vector<std::size_t> pieces;  // sizes in which the stream arrives
        std::string text;
        std::string end;
    } cases[] = {
        {5, {26}, "abcde", "vwxyz"},
        {5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "abcde", "vwxyz"},
        {5, {3, 4, 2, 9, 1, 7}, "abcde", "vwxyz"},
        {5, {5, 5, 3}, "abcde", "ijklm"},   // the ring wraps inside a piece
        {7, {10, 3}, "abcdefghijklm", ""},  // nothing dropped: all of it in text
        {13, {26}, "abcdefghijklmnopqrstuvwxyz", ""},
        {30, {26}, "abcdefghijklmnopqrstuvwxyz", ""},
        {0, {4, 22}, "", ""},
    };
    for (const auto& c : cases) {
        OutputKeeper keeper(c.keep);
        std::size_t at = 0;
        for (const std::size_t piece : c.pieces) {
            keeper.append(std::string_view(stream).substr(at, piece));
            at += piece;
        }
        const KeptOutput kept = keeper.take();
        const std::string label = "keep " + std::to_string(c.keep) + ", " + std::to_string(c.pieces.size()) + " pieces";
        EXPECT_EQ(kept.text, c.text) << label;
        EXPECT_EQ(kept.end, c.end) << label;
        EXPECT_EQ(kept.totalBytes(), at) << label;
    }
}
