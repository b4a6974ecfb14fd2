#pragma once
// The bounds of the connection loop: how big a request head may be, how long a client may take
// to send a head or a body, how long replies may still be written once the server stops, and how
// many connections one client address may hold. Tests shorten the times.

#include <chrono>
#include <cstddef>

namespace quorvel {

struct ConnectionLimits {
    // The request line, the header lines and the blank line, and with them a chunked body's trailer section.
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_header_lines = 100;
    // A chunk's size line with its extensions.
    std::size_t max_chunk_line_bytes = 16 * 1024;
    // From the first byte of a request to the end of its head.
    std::chrono::milliseconds head_time{10000};
    // A body may take this long whatever its rate; after that it must have come at least at
    // `body_min_bytes_per_second` on average since its head, or it is refused with 408.
    std::chrono::milliseconds body_grace{10000};
    std::size_t body_min_bytes_per_second = 1024;
    // Once the server stops, a reply still being written gets this long before it is cut.
    std::chrono::milliseconds stop_write_grace{1000};
    // One client address may hold this many connections; further ones are answered 503.
    std::size_t connections_per_peer = 128;
};

}  // namespace quorvel
