// Measures the token estimate over a few MB of mixed ASCII and CJK text against a plain loop
// that only counts the bytes of the same buffer, and against a straightforward walk that looks
// at one byte at a time and gives the same estimate, and prints the speeds and their ratios.
// Each figure is the best of many short rounds taken in turn, so a busy machine disturbs all of
// them alike.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent_core/token_estimate.h"

namespace {

std::string makeText(std::size_t targetBytes) {
    // Prose, code and Chinese in turn, as a conversation history holds them.
    const std::string pieces[] = {
        "The quick brown fox jumps over the lazy dog. ",
        "for (int i = 0; i < n; ++i) { sum += v[i]; }\n",
        "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82",  // 你好，世界。
        "\xE8\xAF\xB7\xE8\xAF\xBB\xE5\x8F\x96\xE6\x96\x87\xE4\xBB\xB6 config.json ",
    };
    std::string text;
    text.reserve(targetBytes + 64);
    for (std::size_t i = 0; text.size() < targetBytes; ++i) {
        text += pieces[i % 4];
    }
    return text;
}

// Counts bytes below 0x80 so the compiler cannot drop the walk.
std::uint64_t countAsciiBytes(std::string_view text) {
    std::uint64_t count = 0;
    for (unsigned char byte : text) {
        count += byte < 0x80 ? 1 : 0;
    }
    return count;
}

// The same estimate, walked one byte at a time; the run checks that both agree.
std::uint64_t byteByByteEstimate(std::string_view text) {
    if (text.empty()) return 1;
    std::uint64_t tokens = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const std::size_t start = i;
            while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
            tokens += (i - start + 3) / 4;
        } else if (byte >= 0xC0 && byte <= 0xDF) {
            tokens += 1;
            i += 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            tokens += 1;
            i += 3;
        } else if (byte >= 0xF0 && byte <= 0xF7) {
            tokens += 2;
            i += 4;
        } else {
            tokens += 1;
            i += 1;
        }
    }
    return std::max<std::uint64_t>(tokens, 1);
}

using Walk = std::uint64_t (*)(std::string_view);

std::uint64_t estimate(std::string_view text) { return estimateTokens(text); }

// Seconds of one pass, the best of the rounds; the sink keeps the results alive.
double bestSeconds(std::string_view text, Walk walk, std::uint64_t& sink) {
    const auto start = std::chrono::steady_clock::now();
    sink += walk(text);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

}  // namespace

int main() {
    const std::string text = makeText(1024 * 1024);
    const Walk walks[] = {estimate, byteByByteEstimate, countAsciiBytes};
    const char* names[] = {"estimateTokens", "byte-by-byte estimate", "byte-count loop"};
    double best[3] = {1e9, 1e9, 1e9};
    std::uint64_t sink = 0;
    const int rounds = 300;
    for (int r = 0; r < rounds; ++r) {
        for (int w = 0; w < 3; ++w) {
            best[w] = std::min(best[w], bestSeconds(text, walks[w], sink));
        }
    }
    if (estimateTokens(text) != byteByByteEstimate(text)) {
        std::printf("MISMATCH: the two estimates differ\n");
        return 1;
    }

    std::printf("buffer: %zu bytes, best of %d rounds (checksum %llu)\n", text.size(), rounds,
                static_cast<unsigned long long>(sink));
    for (int w = 0; w < 3; ++w) {
        std::printf("%-22s %8.1f MB/s\n", names[w], text.size() / best[w] / 1e6);
    }
    std::printf("ratio against the byte-count loop: before %.2f, after %.2f\n", best[2] / best[1], best[2] / best[0]);
    return 0;
}
