// Measures the token estimate over a few MB of mixed ASCII and CJK text against a plain loop
// that only counts the bytes of the same buffer, and prints both speeds and their ratio.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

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
std::uint64_t countAsciiBytes(const std::string& text) {
    std::uint64_t count = 0;
    for (unsigned char byte : text) {
        count += byte < 0x80 ? 1 : 0;
    }
    return count;
}

template <typename F>
double bytesPerSecond(const std::string& text, int rounds, F&& walk, std::uint64_t& sink) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        sink += walk(text);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(text.size()) * rounds / elapsed.count();
}

}  // namespace

int main() {
    const std::string text = makeText(4 * 1024 * 1024);
    const int rounds = 50;
    std::uint64_t sink = 0;

    const double estimate = bytesPerSecond(
        text, rounds, [](const std::string& t) { return estimateTokens(t); }, sink);
    const double plain = bytesPerSecond(text, rounds, countAsciiBytes, sink);

    std::printf("buffer: %zu bytes, %d rounds (checksum %llu)\n", text.size(), rounds,
                static_cast<unsigned long long>(sink));
    std::printf("estimateTokens:   %8.1f MB/s\n", estimate / 1e6);
    std::printf("byte-count loop:  %8.1f MB/s\n", plain / 1e6);
    std::printf("ratio (estimate / byte count): %.2f\n", estimate / plain);
    return 0;
}
