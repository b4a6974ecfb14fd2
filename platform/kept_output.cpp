/*
 * Fills the head text up to keepBytes, then the ring up to keepBytes, then overwrites the ring's
 * oldest bytes. take rotates the ring into order and either appends it to the text or returns it
 * as the end.
 */
#include "platform/kept_output.h"

#include <algorithm>

void OutputKeeper::append(std::string_view bytes) {
    const std::size_t intoText = std::min(bytes.size(), keep_bytes_ - kept_.text.size());
    kept_.text.append(bytes.substr(0, intoText));
    bytes.remove_prefix(intoText);
    const std::size_t intoRing = std::min(bytes.size(), keep_bytes_ - ring_.size());
    ring_.append(bytes.substr(0, intoRing));
    bytes.remove_prefix(intoRing);
    if (bytes.empty()) return;

    // The ring is full: each new byte takes the place of the oldest.
    kept_.droppedBytes += bytes.size();
    // This also covers keepBytes of zero, where the modulo below would divide by zero.
    if (bytes.size() >= ring_.size()) {
        ring_.assign(bytes.substr(bytes.size() - ring_.size()));
        ring_start_ = 0;
        return;
    }
    // With ring "abcd", start 3 and "xy": x goes to index 3, y to index 0, start becomes 1, and
    // the ring reads "bcxy".
    const std::size_t first = std::min(bytes.size(), ring_.size() - ring_start_);
    ring_.replace(ring_start_, first, bytes.substr(0, first));
    ring_.replace(0, bytes.size() - first, bytes.substr(first));
    ring_start_ = (ring_start_ + bytes.size()) % ring_.size();
}

KeptOutput OutputKeeper::take() {
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_start_), ring_.end());
    KeptOutput kept = std::move(kept_);
    // When nothing was dropped, text and ring are contiguous.
    if (kept.droppedBytes == 0) {
        kept.text += ring_;
    } else {
        kept.end = std::move(ring_);
    }
    kept_ = KeptOutput();
    ring_.clear();
    ring_start_ = 0;
    return kept;
}
