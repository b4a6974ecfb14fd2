#include "agent_core/event_stream_reader.h"

#include <cstring>

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Finds line ends in one block. The next LF is remembered, so a block of CR-ended lines is not
// searched to its end once per line.
class LineEnds {
public:
    explicit LineEnds(std::string_view block) : block_(block) {}

    // The position of the first CR or LF at or after `from`, or npos.
    std::size_t find(std::size_t from) {
        if (!lf_known_ || lf_ < from) {
            lf_ = block_.find('\n', from);
            lf_known_ = true;
        }
        const std::size_t limit = lf_ == npos ? block_.size() : lf_;
        if (from >= limit) return lf_;
        const void* cr = std::memchr(block_.data() + from, '\r', limit - from);
        return cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - block_.data()) : lf_;
    }

private:
    std::string_view block_;
    std::size_t lf_ = 0;
    bool lf_known_ = false;
};

}  // namespace

bool EventStreamReader::read(std::string_view block, const EventFunction& onEvent) {
    std::size_t pos = 0;
    if (skip_line_feed_ && !block.empty()) {
        skip_line_feed_ = false;
        if (block.front() == '\n') pos = 1;
    }
    LineEnds ends(block);
    // Past the line end at `end`; a CR that ends the block may be the first half of a CRLF.
    const auto after = [&](std::size_t end) {
        if (block[end] == '\n') return end + 1;
        if (end + 1 == block.size()) {
            skip_line_feed_ = true;
            return end + 1;
        }
        return block[end + 1] == '\n' ? end + 2 : end + 1;
    };
    try {
        if (!line_.empty()) {
            const std::size_t end = ends.find(pos);
            if (end == npos) {
                line_.append(block.substr(pos));
                return true;
            }
            line_.append(block.substr(pos, end - pos));
            pos = after(end);
            if (!takeLine(line_, false, onEvent)) return false;
            line_.clear();
        }
        for (std::size_t end = ends.find(pos); end != npos; end = ends.find(pos)) {
            const std::string_view line = block.substr(pos, end - pos);
            pos = after(end);
            if (!takeLine(line, true, onEvent)) return false;
        }
    } catch (...) {
        drop();
        throw;
    }
    if (in_view_) {  // the block goes away; the event's data must stay
        data_.assign(view_);
        in_view_ = false;
    }
    line_.assign(block.substr(pos));
    return true;
}

bool EventStreamReader::takeLine(std::string_view line, bool inBlock, const EventFunction& onEvent) {
    if (line.empty()) {
        if (!has_data_) return true;
        const bool goOn = onEvent(in_view_ ? view_ : std::string_view(data_));
        has_data_ = false;
        in_view_ = false;
        data_.clear();
        if (!goOn) drop();
        return goOn;
    }
    if (line.front() == ':') return true;  // a comment
    const std::size_t colon = line.find(':');
    if (line.substr(0, colon) != "data") return true;  // "event", "id", "retry" and others
    std::string_view value = colon == npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (!has_data_) {
        has_data_ = true;
        if (inBlock) {
            view_ = value;
            in_view_ = true;
        } else {
            data_.assign(value);
        }
        return true;
    }
    if (in_view_) {
        data_.assign(view_);
        in_view_ = false;
    }
    data_ += '\n';
    data_ += value;
    return true;
}

void EventStreamReader::drop() {
    line_.clear();
    data_.clear();
    has_data_ = false;
    in_view_ = false;
    skip_line_feed_ = false;
}
