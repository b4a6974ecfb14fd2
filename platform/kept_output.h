#pragma once
// Keeping a stream of output of any length in bounded memory: its beginning and its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a stream printed: all of it, or its first and last bytes with the count of those
// dropped between them.
struct KeptOutput {
    std::string text;                // everything, or the first bytes when some were dropped
    std::uint64_t droppedBytes = 0;  // bytes left out after text
    std::string end;                 // the last bytes, after the dropped ones; empty when none were

    std::uint64_t totalBytes() const { return text.size() + droppedBytes + end.size(); }
};

// Collects a stream, keeping its first keepBytes bytes and, in a ring, its last keepBytes bytes.
class OutputKeeper {
public:
    explicit OutputKeeper(std::size_t keepBytes) : keep_bytes_(keepBytes) {}

    void append(std::string_view bytes);
    // What was kept; the keeper is left empty.
    KeptOutput take();

private:
    std::size_t keep_bytes_;
    KeptOutput kept_;
    std::string ring_;            // the bytes after text; circular once it holds keep_bytes_
    std::size_t ring_start_ = 0;  // where its oldest byte is, once it is full
};
