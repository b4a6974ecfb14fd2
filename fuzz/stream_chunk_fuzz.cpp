// Reads arbitrary text as the data of a stream event both ways: whenever the direct scan
// gives a chunk, it must equal the chunk read from the parsed value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_core/stream_chunk.h"
#include "platform/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto scanned = scanStreamChunk(text);
    if (scanned && !(*scanned == readStreamChunk(parseJsonOrDiscarded(text)))) std::abort();
    return 0;
}
