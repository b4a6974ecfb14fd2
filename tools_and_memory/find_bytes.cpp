#include "tools_and_memory/find_bytes.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <string.h>  // memmem

namespace {

using Bytes = unsigned char __attribute__((vector_size(16)));

Bytes load(const char* at) {
    Bytes bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
}

}  // namespace

// Compares the needle's first and last byte at sixteen places at once; only where both agree
// are the bytes between compared. Far fewer candidates survive than with a first-byte scan.
const char* findBytes(const char* haystack, std::size_t length, const char* needle, std::size_t needleLength) {
    if (needleLength == 0) return haystack;
    if (needleLength == 1) return static_cast<const char*>(std::memchr(haystack, needle[0], length));
    if (needleLength > length) return nullptr;
    if constexpr (std::endian::native == std::endian::little) {
        const std::size_t last = needleLength - 1;
        const Bytes first = Bytes{} + static_cast<unsigned char>(needle[0]);
        const Bytes final = Bytes{} + static_cast<unsigned char>(needle[last]);
        std::size_t at = 0;
        for (; at + last + sizeof(Bytes) <= length; at += sizeof(Bytes)) {
            const auto agree = reinterpret_cast<Bytes>(load(haystack + at) == first) &
                               reinterpret_cast<Bytes>(load(haystack + at + last) == final);
            std::uint64_t halves[2];
            std::memcpy(halves, &agree, sizeof halves);
            for (int half = 0; half < 2; ++half) {
                // Each agreeing place is a byte of all ones; take them in order.
                for (std::uint64_t lanes = halves[half]; lanes != 0;) {
                    const int lane = std::countr_zero(lanes) / 8;
                    const std::size_t place = at + static_cast<std::size_t>(half * 8 + lane);
                    if (std::memcmp(haystack + place + 1, needle + 1, last - 1) == 0) return haystack + place;
                    lanes &= ~(std::uint64_t{0xFF} << (lane * 8));
                }
            }
        }
        haystack += at;
        length -= at;
    }
    return static_cast<const char*>(::memmem(haystack, length, needle, needleLength));
}
