#include "web_service/server/request_parser.h"

#include <strings.h>

#include <algorithm>

#include <llhttp.h>

namespace quorvel {

namespace {

std::string trimmed(const std::string& value) {
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
    while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
    return value.substr(begin, end - begin);
}

bool sameName(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

}  // namespace

struct RequestParser::Callbacks {
    static RequestParser& of(llhttp_t* p) { return *static_cast<RequestParser*>(p->data); }

    static int onUrl(llhttp_t* p, const char* at, std::size_t n) {
        of(p).head_.target.append(at, n);
        return HPE_OK;
    }
    // Trailer lines of a chunked body are counted, not kept.
    static int onField(llhttp_t* p, const char* at, std::size_t n) {
        if (!of(p).head_done_) of(p).field_.append(at, n);
        return HPE_OK;
    }
    static int onValue(llhttp_t* p, const char* at, std::size_t n) {
        if (!of(p).head_done_) of(p).value_.append(at, n);
        return HPE_OK;
    }
    static int onValueComplete(llhttp_t* p) {
        RequestParser& self = of(p);
        if (++self.header_lines_ > self.limits_.max_header_lines) {
            self.too_large_ = true;
            return HPE_USER;
        }
        if (self.head_done_) return HPE_OK;
        self.head_.headers.emplace_back(std::move(self.field_), trimmed(self.value_));
        self.field_.clear();
        self.value_.clear();
        return HPE_OK;
    }
    static int onHeadersComplete(llhttp_t* p) {
        of(p).head_done_ = true;
        return HPE_PAUSED;
    }
    // Each pauses, so that parseBody knows where the bounded lines begin and end.
    static int onChunkHeader(llhttp_t* p) {
        // The last chunk, of size 0, is followed by the trailer section.
        RequestParser& self = of(p);
        self.chunk_part_ = p->content_length == 0 ? ChunkPart::Trailer : ChunkPart::Data;
        // The trailer section begins right after the last chunk's line end.
        self.after_line_end_ = true;
        self.after_cr_ = false;
        return HPE_PAUSED;
    }
    static int onChunkComplete(llhttp_t* p) {
        RequestParser& self = of(p);
        // After the trailer section the message ends at once; its own pause follows.
        if (self.chunk_part_ == ChunkPart::Trailer) return HPE_OK;
        self.chunk_part_ = ChunkPart::SizeLine;
        self.chunk_line_bytes_ = 0;
        return HPE_PAUSED;
    }
    static int onBody(llhttp_t* p, const char* at, std::size_t n) {
        RequestParser& self = of(p);
        if (self.content_ != nullptr) self.content_->append(at, n);
        return HPE_OK;
    }
    static int onMessageComplete(llhttp_t* p) {
        of(p).message_done_ = true;
        return HPE_PAUSED;
    }

    static const llhttp_settings_t& settings() {
        static const llhttp_settings_t kSettings = [] {
            llhttp_settings_t s;
            llhttp_settings_init(&s);
            s.on_url = onUrl;
            s.on_header_field = onField;
            s.on_header_value = onValue;
            s.on_header_value_complete = onValueComplete;
            s.on_headers_complete = onHeadersComplete;
            s.on_chunk_header = onChunkHeader;
            s.on_chunk_complete = onChunkComplete;
            s.on_body = onBody;
            s.on_message_complete = onMessageComplete;
            return s;
        }();
        return kSettings;
    }
};

RequestParser::RequestParser(Limits limits) : limits_(limits), parser_(std::make_unique<llhttp_t>()) { reset(); }

RequestParser::~RequestParser() = default;

void RequestParser::reset() {
    llhttp_init(parser_.get(), HTTP_REQUEST, &Callbacks::settings());
    parser_->data = this;
    head_ = RequestHead();
    field_.clear();
    value_.clear();
    head_bytes_ = 0;
    header_lines_ = 0;
    after_line_end_ = false;
    after_cr_ = false;
    too_large_ = false;
    head_done_ = false;
    message_done_ = false;
    chunk_part_ = ChunkPart::Data;
    chunk_line_bytes_ = 0;
    content_ = nullptr;
}

RequestParser::Status RequestParser::parseHead(const char* data, std::size_t size, std::size_t& consumed) {
    consumed = 0;
    const std::size_t room = limits_.max_head_bytes - head_bytes_;
    const std::size_t take = size < room ? size : room;
    const llhttp_errno_t err = llhttp_execute(parser_.get(), data, take);
    if (err == HPE_OK) {
        consumed = take;
    } else if (err == HPE_PAUSED && head_done_) {
        consumed = static_cast<std::size_t>(llhttp_get_error_pos(parser_.get()) - data);
        llhttp_resume(parser_.get());
    } else if (too_large_) {
        return Status::TooLarge;
    } else {
        return Status::Invalid;
    }
    if (!lineEndsHold(data, consumed)) return Status::Invalid;
    head_bytes_ += consumed;
    if (!head_done_) return head_bytes_ >= limits_.max_head_bytes ? Status::TooLarge : Status::NeedMore;
    return checkHead();
}

RequestParser::Status RequestParser::checkHead() {
    const llhttp_t& p = *parser_;
    if (p.http_major != 1 || p.http_minor > 1) return Status::Invalid;  // unsupported HTTP version
    head_.minor_version = p.http_minor;
    head_.method = llhttp_method_name(static_cast<llhttp_method_t>(p.method));
    head_.upgrade = p.upgrade != 0;

    int hosts = 0;
    int codings = 0;
    for (const auto& [name, value] : head_.headers) {
        if (name.empty()) return Status::Invalid;  // empty header name
        if (sameName(name, "Host")) ++hosts;
        if (sameName(name, "Transfer-Encoding")) {
            ++codings;
            if (!sameName(value, "chunked")) return Status::Invalid;  // transfer coding other than chunked
        }
        if (sameName(name, "Expect") && sameName(value, "100-continue") && p.http_minor == 1) {
            head_.expect_continue = true;
        }
    }
    // An HTTP/1.1 request needs one Host header.
    if (hosts > 1 || (hosts == 0 && p.http_minor == 1)) return Status::Invalid;
    // RFC 9112 3.2.2: a server must accept an absolute-form target, and its host is the one asked for.
    const bool originForm = !head_.target.empty() && head_.target[0] == '/';
    if (!originForm && head_.target != "*" && head_.method != "CONNECT" && !takeAbsoluteTarget()) {
        return Status::Invalid;  // request target is not an http URL
    }
    head_.keep_alive =
        (p.flags & F_CONNECTION_CLOSE) == 0 && (p.http_minor == 1 || (p.flags & F_CONNECTION_KEEP_ALIVE) != 0);
    if (codings > 0) {
        // An HTTP/1.0 peer cannot be relied on to frame chunks as this server reads them.
        if (codings > 1 || p.http_minor == 0) return Status::Invalid;  // Transfer-Encoding not readable here
        head_.body = RequestHead::Body::Chunked;
        chunk_part_ = ChunkPart::SizeLine;
    } else if ((p.flags & F_CONTENT_LENGTH) != 0 && p.content_length > 0) {
        head_.body = RequestHead::Body::Length;
        head_.content_length = p.content_length;
    }
    return Status::Complete;
}

bool RequestParser::takeAbsoluteTarget() {
    const std::string& target = head_.target;
    const std::size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string::npos) return false;
    const std::string scheme = target.substr(0, schemeEnd);
    if (!sameName(scheme, "http") && !sameName(scheme, "https")) return false;
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = target.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = target.size();
    std::string authority = target.substr(authorityStart, authorityEnd - authorityStart);
    // An http URL names a host; user information in it is refused (RFC 9110 4.2.4).
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string path = target.substr(authorityEnd);
    if (path.empty() || path[0] == '?') path.insert(0, "/");
    head_.target = std::move(path);
    auto host = std::find_if(head_.headers.begin(), head_.headers.end(),
                             [](const auto& header) { return sameName(header.first, "Host"); });
    if (host != head_.headers.end()) {
        host->second = std::move(authority);
    } else {
        head_.headers.emplace_back("Host", std::move(authority));
    }
    return true;
}

bool RequestParser::lineEndsHold(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        // RFC 9112 lets a server refuse a folded line, which other readers would unfold, and a
        // line ended by a bare LF, where others may see no end.
        if (after_line_end_ && (c == ' ' || c == '\t')) {
            return false;
        }
        if (c == '\n' && !after_cr_) {
            return false;
        }
        after_line_end_ = c == '\n';
        after_cr_ = c == '\r';
    }
    return true;
}

std::size_t RequestParser::roomInPart() const {
    switch (chunk_part_) {
        case ChunkPart::SizeLine: return limits_.max_chunk_line_bytes - chunk_line_bytes_;
        case ChunkPart::Trailer: return limits_.max_head_bytes - head_bytes_;
        case ChunkPart::Data: break;
    }
    return static_cast<std::size_t>(-1);
}

RequestParser::Status RequestParser::parseBody(const char* data, std::size_t size, std::size_t& consumed,
                                               std::string& content) {
    consumed = 0;
    if (message_done_) return Status::Complete;
    content_ = &content;
    Status status = Status::NeedMore;
    while (consumed < size) {
        // Every change of part pauses the parser, so all bytes of one run belong to one part.
        const ChunkPart part = chunk_part_;
        const std::size_t room = roomInPart();
        const std::size_t take = std::min(size - consumed, room);
        const char* at = data + consumed;
        const llhttp_errno_t err = llhttp_execute(parser_.get(), at, take);
        const bool paused = err == HPE_PAUSED || err == HPE_PAUSED_UPGRADE;
        if (!paused && err != HPE_OK) {
            status = too_large_ ? Status::TooLarge : Status::Invalid;
            break;
        }
        const std::size_t used = paused ? static_cast<std::size_t>(llhttp_get_error_pos(parser_.get()) - at) : take;
        consumed += used;
        if (part == ChunkPart::SizeLine) chunk_line_bytes_ += used;
        if (part == ChunkPart::Trailer) {
            head_bytes_ += used;
            // Trailer lines are header lines: the head's rules hold for them.
            if (!lineEndsHold(at, used)) {
                status = Status::Invalid;
                break;
            }
        }
        if (message_done_) {
            status = Status::Complete;
            break;
        }
        if (paused) {
            llhttp_resume(parser_.get());
        } else if (used == room) {  // the line goes on past its bound
            status = part == ChunkPart::Trailer ? Status::TooLarge : Status::Invalid;  // chunk size line too long
            break;
        }
    }
    content_ = nullptr;
    return status;
}

}  // namespace quorvel
