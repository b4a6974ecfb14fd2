#include "agent_core/stream_chunk.h"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/json_int.h"
#include "platform/text_encoding.h"

using nlohmann::json;

namespace {

// A fragment's "index": negative for one that must be skipped (negative, or beyond 32 bits).
// Types that are no number throw the library's type error.
std::int64_t fragmentIndex(const json& index) { return truncatedInt(index).value_or(-1); }

std::optional<std::string> stringMember(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// What the client reports of a server's "error" value: its message, else the value itself (a
// bare string as it is, anything else as compact JSON).
std::string errorText(const json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object()) {
        if (std::optional<std::string> message = stringMember(error, "message")) return *message;
    }
    return error.dump();
}

// "content" when it is a string (even an empty one), else "reasoning_content".
std::string deltaText(const std::optional<std::string>& content, const std::optional<std::string>& reasoning) {
    if (content) return *content;
    return reasoning ? *reasoning : std::string();
}

// Reads a fragment; throws the JSON library's type error for one that cannot be read (not an
// object, or an "index" that is no number).
ToolCallFragment readToolCallFragment(const json& fragment) {
    if (!fragment.is_object()) {
        throw json::type_error::create(302, "tool call fragment is not an object", &fragment);
    }
    ToolCallFragment read;
    const auto index = fragment.find("index");
    if (index != fragment.end()) read.index = fragmentIndex(*index);
    read.id = stringMember(fragment, "id");
    const auto function = fragment.find("function");
    if (function == fragment.end() || !function->is_object()) return read;
    read.has_function = true;
    read.name = stringMember(*function, "name");
    read.arguments = stringMember(*function, "arguments");
    return read;
}

// Reads JSON text the way the library's strict parser does, but only as far as the common
// shapes of a chunk go. Every method gives false both for text that is not JSON and for text
// it leaves to the full parse; the caller then falls back to that parse, so the two cases need
// not be told apart.
class ChunkScanner {
public:
    explicit ChunkScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<StreamChunk> scan() {
        StreamChunk chunk;
        bool seenChoices = false;
        const bool read = object(0, [&](std::string_view name, int depth) {
            if (is(name, "error")) return false;  // rare, and read by the full parse
            if (!is(name, "choices")) return skipValue(depth);
            return once(seenChoices) && choices(depth, chunk);
        });
        skipSpace();
        if (!read || p_ != end_) return std::nullopt;
        return chunk;
    }

private:
    // Deeper text is rare in a chunk and left to the full parse with its own bound.
    static constexpr int kMaxDepth = 32;
    // Numbers with at most this many characters and no exponent are always finite doubles.
    static constexpr std::ptrdiff_t kMaxNumberLength = 100;

    // Compares with a literal of known length, which the compiler turns into a few loads.
    template <std::size_t N>
    static bool is(std::string_view name, const char (&word)[N]) {
        return name.size() == N - 1 && std::memcmp(name.data(), word, N - 1) == 0;
    }

    // A member met a second time would replace the first; the full parse handles that.
    static bool once(bool& seen) { return !std::exchange(seen, true); }

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool next(char c) {
        skipSpace();
        return p_ < end_ && *p_ == c;
    }
    bool consume(char c) {
        if (!next(c)) return false;
        ++p_;
        return true;
    }

    template <typename Member>
    bool object(int depth, Member&& member) {
        if (depth >= kMaxDepth || !consume('{')) return false;
        if (consume('}')) return true;
        for (;;) {
            std::string_view name;
            if (!next('"') || !key(name) || !consume(':')) return false;
            skipSpace();
            if (!member(name, depth + 1)) return false;
            if (consume(',')) continue;
            return consume('}');
        }
    }

    template <typename Element>
    bool array(int depth, Element&& element) {
        if (depth >= kMaxDepth || !consume('[')) return false;
        if (consume(']')) return true;
        for (std::size_t position = 0;; ++position) {
            skipSpace();
            if (!element(position, depth + 1)) return false;
            if (consume(',')) continue;
            return consume(']');
        }
    }

    bool skipValue(int depth) {
        skipSpace();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth, [this](std::string_view, int inner) { return skipValue(inner); });
            case '[': return array(depth, [this](std::size_t, int inner) { return skipValue(inner); });
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number(nullptr);
        }
    }

    template <std::size_t N>
    bool literal(const char (&word)[N]) {
        if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, word, N - 1) != 0) return false;
        p_ += N - 1;
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)? ; an exponent is left to the full parse. `integer` gets the value
    // of a number without a fraction that fits comfortably in 64 bits, else stays empty.
    bool number(std::optional<std::int64_t>* integer) {
        const char* start = p_;
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        const char* digitsEnd = p_;
        bool fraction = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            fraction = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
        if (p_ - start > kMaxNumberLength) return false;
        if (integer != nullptr && !fraction && digitsEnd - digits <= 18) {
            std::int64_t value = 0;
            for (const char* d = digits; d < digitsEnd; ++d) value = value * 10 + (*d - '0');
            *integer = negative ? -value : value;
        }
        return true;
    }

    // Moves p_ over the bytes that stand for themselves in a string: no quote, backslash,
    // control character or non-ASCII byte. Eight at a time while it can.
    void skipPlainRun() {
        constexpr std::uint64_t kOnes = 0x0101010101010101;
        constexpr std::uint64_t kHigh = 0x8080808080808080;
        while (end_ - p_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p_, sizeof word);
            const std::uint64_t quote = word ^ (kOnes * '"');
            const std::uint64_t backslash = word ^ (kOnes * '\\');
            // A byte below 0x20, equal to zero after the xor, or with its high bit set.
            const std::uint64_t special = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                          ((backslash - kOnes) & ~backslash) | word;
            const std::uint64_t flagged = special & kHigh;
            if (flagged == 0) {
                p_ += 8;
                continue;
            }
            // Borrows only ever flag bytes after a truly special one, so the first flag is exact.
            if constexpr (std::endian::native == std::endian::little) p_ += std::countr_zero(flagged) / 8;
            break;
        }
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++p_;
        }
    }

    // A key without escapes, as its raw bytes (which then equal the decoded key).
    bool key(std::string_view& name) {
        const char* start = ++p_;
        for (;;) {
            skipPlainRun();
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\' || c < 0x20 || !utf8Sequence(nullptr)) return false;
        }
        name = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    // A string value at p_ (at its opening quote), decoded into `out` unless that is null.
    bool string(std::string* out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            skipPlainRun();
            if (out != nullptr) out->append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;  // control characters must be escaped
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (!utf8Sequence(out)) {
                return false;
            }
        }
    }

    // One well-formed UTF-8 sequence at p_ (lead byte 0x80 or above): no overlong forms, no
    // surrogates, nothing above U+10FFFF, as the library's reader checks.
    bool utf8Sequence(std::string* out) {
        const std::size_t length = utf8SequenceLength(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (length == 0) return false;
        if (out != nullptr) out->append(p_, length);
        p_ += length;
        return true;
    }

    bool escape(std::string* out) {
        if (end_ - p_ < 2) return false;
        const char kind = p_[1];
        p_ += 2;
        char plain = 0;
        switch (kind) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': return unicodeEscape(out);
            default: return false;
        }
        if (out != nullptr) out->push_back(plain);
        return true;
    }

    // Four hex digits at p_, or -1.
    int hexQuad() {
        if (end_ - p_ < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p_[i];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return -1;
            }
            value = value * 16 + digit;
        }
        p_ += 4;
        return value;
    }

    // After "\u": a code point, a surrogate pair written as two escapes, never a lone surrogate.
    bool unicodeEscape(std::string* out) {
        int first = hexQuad();
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
        long codePoint = first;
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int second = hexQuad();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            codePoint = 0x10000 + ((static_cast<long>(first) - 0xD800) << 10) + (second - 0xDC00);
        }
        if (out == nullptr) return true;
        if (codePoint < 0x80) {
            out->push_back(static_cast<char>(codePoint));
        } else if (codePoint < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else if (codePoint < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
        return true;
    }

    // A string member's value when it is a string; any other value is checked and left unset.
    bool optionalString(int depth, std::optional<std::string>& value) {
        if (!next('"')) return skipValue(depth);
        value.emplace();
        return string(&*value);
    }

    // Only the first choice counts; one that is not an object carries nothing.
    bool choices(int depth, StreamChunk& chunk) {
        if (!next('[')) return skipValue(depth);
        return array(depth, [&](std::size_t position, int inner) {
            if (position == 0 && next('{')) return choice(inner, chunk);
            return skipValue(inner);
        });
    }

    bool choice(int depth, StreamChunk& chunk) {
        bool seenDelta = false;
        bool seenFinish = false;
        return object(depth, [&](std::string_view name, int inner) {
            if (is(name, "delta")) return once(seenDelta) && delta(inner, chunk);
            if (is(name, "finish_reason")) {
                if (!once(seenFinish)) return false;
                chunk.finished = !next('n');
                return chunk.finished ? skipValue(inner) : literal("null");
            }
            return skipValue(inner);
        });
    }

    // A delta that is not an object carries nothing.
    bool delta(int depth, StreamChunk& chunk) {
        if (!next('{')) return skipValue(depth);
        std::optional<std::string> content;
        std::optional<std::string> reasoning;
        bool seenContent = false;
        bool seenReasoning = false;
        bool seenToolCalls = false;
        const bool read = object(depth, [&](std::string_view name, int inner) {
            if (is(name, "content")) return once(seenContent) && optionalString(inner, content);
            if (is(name, "reasoning_content")) return once(seenReasoning) && optionalString(inner, reasoning);
            if (is(name, "tool_calls")) {
                if (!once(seenToolCalls)) return false;
                if (!next('[')) return skipValue(inner);
                return array(inner, [&](std::size_t, int element) { return fragment(element, chunk.fragments); });
            }
            return skipValue(inner);
        });
        chunk.text = deltaText(content, reasoning);
        return read;
    }

    // A fragment that is not an object, or whose index is not a plain integer, abandons the rest
    // of its data or reads as a fraction: both are left to the full parse.
    bool fragment(int depth, std::vector<ToolCallFragment>& fragments) {
        if (!next('{')) return false;
        ToolCallFragment read;
        bool seenIndex = false;
        bool seenId = false;
        bool seenFunction = false;
        const bool whole = object(depth, [&](std::string_view name, int inner) {
            if (is(name, "index")) {
                std::optional<std::int64_t> value;
                if (!once(seenIndex) || !(next('-') || (p_ < end_ && *p_ >= '0' && *p_ <= '9')) || !number(&value) ||
                    !value) {
                    return false;
                }
                constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
                constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
                read.index = *value < kMin || *value > kMax ? -1 : *value;
                return true;
            }
            if (is(name, "id")) return once(seenId) && optionalString(inner, read.id);
            if (is(name, "function")) {
                if (!once(seenFunction)) return false;
                if (!next('{')) return skipValue(inner);
                read.has_function = true;
                bool seenName = false;
                bool seenArguments = false;
                return object(inner, [&](std::string_view field, int value) {
                    if (is(field, "name")) return once(seenName) && optionalString(value, read.name);
                    if (is(field, "arguments")) return once(seenArguments) && optionalString(value, read.arguments);
                    return skipValue(value);
                });
            }
            return skipValue(inner);
        });
        if (!whole) return false;
        fragments.push_back(std::move(read));
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

StreamChunk readStreamChunk(const json& value) {
    StreamChunk chunk;
    if (!value.is_object()) return chunk;
    const auto error = value.find("error");
    if (error != value.end() && !error->is_null()) {
        chunk.error = errorText(*error);
        return chunk;
    }
    const auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->empty()) return chunk;
    const json& choice = choices->front();
    if (!choice.is_object()) return chunk;

    const auto delta = choice.find("delta");
    if (delta != choice.end() && delta->is_object()) {
        const auto fragments = delta->find("tool_calls");
        if (fragments != delta->end() && fragments->is_array()) {
            for (const json& fragment : *fragments) {
                try {
                    chunk.fragments.push_back(readToolCallFragment(fragment));
                } catch (const json::exception&) {
                    return chunk;  // the rest of the data is abandoned
                }
            }
        }
        chunk.text = deltaText(stringMember(*delta, "content"), stringMember(*delta, "reasoning_content"));
    }
    const auto finish = choice.find("finish_reason");
    chunk.finished = finish != choice.end() && !finish->is_null();
    return chunk;
}

std::optional<StreamChunk> scanStreamChunk(std::string_view text) { return ChunkScanner(text).scan(); }
