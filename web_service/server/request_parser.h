#pragma once
// Reads the framing of one request strictly, with llhttp: the head, then the body by its length
// or its chunks. Whatever could be read two ways (a length beside chunks, two lengths, a coding
// other than chunked, malformed chunks, a folded or broken header or trailer line, a line ended
// by a bare LF, a second Host) is refused, so that no other reader of the same bytes could find
// another request in them.
//
// Bytes are given as they arrive; each call says how many of them belonged to the request, so
// the bytes of the next one stay for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct llhttp__internal_s;  // llhttp's parser, kept out of this header

namespace quorvel {

struct RequestHead {
    enum class Body { None, Length, Chunked };

    std::string method;
    std::string target;  // an absolute-form target is given here as its path and query
    int minor_version = 1;                                     // HTTP/1.0 or HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, values without blanks at the ends
    Body body = Body::None;
    std::uint64_t content_length = 0;
    bool expect_continue = false;  // HTTP/1.1 with "Expect: 100-continue"
    bool upgrade = false;          // the client may speak another protocol after this request
    // The connection may carry a further request: HTTP/1.1 without the "close" option, HTTP/1.0
    // with "keep-alive" (options compared without regard to case).
    bool keep_alive = false;
};

class RequestParser {
public:
    enum class Status {
        NeedMore,  // every byte given was taken; the head or body goes on
        Complete,  // the head (or the body) ended after `consumed` bytes
        Invalid,   // malformed or ambiguous framing
        TooLarge,  // the head, with a chunked body's trailer section, passed the bound on its bytes or lines
    };
    struct Limits {
        // The head and the trailer section of a chunked body together.
        std::size_t max_head_bytes;
        std::size_t max_header_lines;
        // A chunk's size line with its extensions, line end included.
        std::size_t max_chunk_line_bytes;
    };

    explicit RequestParser(Limits limits);
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Starts over for the next request.
    void reset();
    // Takes bytes of the head; `consumed` tells how many belonged to it.
    Status parseHead(const char* data, std::size_t size, std::size_t& consumed);
    // After a complete head: the request as read.
    const RequestHead& head() const { return head_; }
    // Takes bytes of the body, appending its content (without chunk framing) to `content`. The
    // trailer section is read and dropped; it counts against the head's bounds (TooLarge).
    Status parseBody(const char* data, std::size_t size, std::size_t& consumed, std::string& content);

private:
    struct Callbacks;
    // The lines of a chunked body that are read under a bound, and the chunk data between them.
    enum class ChunkPart { Data, SizeLine, Trailer };
    // How many more bytes the part being read may take.
    std::size_t roomInPart() const;
    Status checkHead();
    // An absolute-form target ("http://host/path"): its path is served and its authority takes
    // the place of the Host header. False when the target is no such URL.
    bool takeAbsoluteTarget();
    // False when the bytes hold a folded line or a line ended by a bare LF;
    // the state carries over from the bytes given before.
    bool lineEndsHold(const char* data, std::size_t size);

    Limits limits_;
    std::unique_ptr<llhttp__internal_s> parser_;
    RequestHead head_;
    std::string field_;
    std::string value_;
    std::size_t head_bytes_ = 0;
    std::size_t header_lines_ = 0;
    bool after_line_end_ = false;  // the last head or trailer byte was a line feed
    bool after_cr_ = false;        // ... or a carriage return
    bool too_large_ = false;       // more header lines than the bound
    bool head_done_ = false;
    bool message_done_ = false;
    ChunkPart chunk_part_ = ChunkPart::Data;
    std::size_t chunk_line_bytes_ = 0;  // of the size line being read
    std::string* content_ = nullptr;  // where body content goes during parseBody
};

}  // namespace quorvel
