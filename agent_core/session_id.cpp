/*
 * Makes random version-4 UUID text and whole-second UTC timestamps. Each thread seeds its own
 * generator once, from wall-clock nanoseconds xored with one random_device draw.
 */
#include "agent_core/session_id.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

namespace quorvel {

namespace {

std::mt19937_64 makeThreadGenerator() {
    std::random_device device("default");
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::mt19937_64(static_cast<std::uint64_t>(nanoseconds) ^ static_cast<std::uint64_t>(device()));
}

}  // namespace

std::string newSessionId() {
    thread_local std::mt19937_64 generator = makeThreadGenerator();
    static std::atomic<std::uint64_t> counter{0};

    const std::uint64_t sequence = counter.fetch_add(1);
    const std::uint64_t a = generator() ^ (sequence * 0x9e3779b97f4a7c15ULL);
    const std::uint64_t b = generator();

    char text[37];
    // The 128 bits become 8-4-4-4-12 hex groups, 36 characters plus the terminator. The third
    // group is forced to start with a 4, and the fourth has its top two bits forced to binary 10.
    // So low bits 0xabc of a print as 4abc.
    std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(a >> 32),
                  static_cast<unsigned long long>((a >> 16) & 0xffffULL),
                  static_cast<unsigned long long>(0x4000ULL | (a & 0x0fffULL)),
                  static_cast<unsigned long long>(0x8000ULL | ((b >> 48) & 0x3fffULL)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

std::string nowIso8601() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace quorvel
