#pragma once
// Splits a server-sent event stream into the data of its events as the blocks of the transfer
// arrive. Lines end at CR, LF or CRLF (also when a block ends between the CR and the LF); a
// "data" field adds its value, less one blank after the colon, to the event, several of them
// joined by a line feed; a blank line dispatches the event. Comments and other fields are
// ignored, and an event that the stream ends before its blank line is never dispatched.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class EventStreamReader {
public:
    // Receives the data of one event (valid during the call only); false stops the reading.
    using EventFunction = std::function<bool(std::string_view data)>;

    // Reads one block and hands every event it completes to onEvent. Gives false when onEvent
    // stopped the reading; the rest of the block is then dropped, and so is any unfinished line
    // or event (the caller reads no further). What onEvent throws leaves read the same way.
    bool read(std::string_view block, const EventFunction& onEvent);

    // Bytes kept from earlier blocks: an unfinished line and the data of an unfinished event.
    std::size_t pendingBytes() const { return line_.size() + data_.size(); }

private:
    // One complete line; false when onEvent stopped the reading.
    bool takeLine(std::string_view line, bool inBlock, const EventFunction& onEvent);
    void drop();

    std::string line_;  // the start of a line whose end has not arrived yet
    // The event's data: most events are one data line inside one block, read where it lies
    // (view_); data_ holds it once it spans lines or outlives its block.
    std::string data_;
    std::string_view view_;
    bool has_data_ = false;        // the event has a data field
    bool in_view_ = false;         // its data is view_, not data_
    bool skip_line_feed_ = false;  // the last block ended with a CR: a LF opening the next belongs to it
};
