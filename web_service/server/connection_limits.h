#pragma once
// The bounds of the connection loop: how big a request head and body may be, how long a client
// may take to send a head or a body, how long replies may still be written once the server stops,
// how many connections one client address may hold and how many workers serve them. Tests
// shorten the times and make the sizes small.

#include <chrono>
#include <cstddef>

namespace quorvel {

struct ConnectionLimits {
    // The request line, the header lines and the blank line, and with them a chunked body's trailer section.
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_header_lines = 100;
    // A chunk's size line with its extensions.
    std::size_t max_chunk_line_bytes = 16 * 1024;
    // A body as the route sees it (inflated); a larger one is refused with 413.
    std::size_t max_body_bytes = 16777216;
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
    // The worker pool's cap: connections served at once.
    std::size_t max_workers = 512;
};

}  // namespace quorvel
