#include "tools_and_memory/command_result.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/text_encoding.h"
#include "platform/utf8_text.h"

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The size of UTF-8 text inside a JSON string as the JSON library writes it: quotation marks,
// backslashes and control characters are escaped, everything else stands as it is.
std::size_t jsonStringSize(std::string_view text) {
    std::size_t size = 0;
    for (const char c : text) {
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\f':
            case '\n':
            case '\r':
            case '\t': size += 2; break;
            default: size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;  // \u00XX
        }
    }
    return size;
}

// The JSON size of the next character of raw output as it is shown.
std::size_t nextCharacter(std::string_view raw, std::size_t& bytes) {
    const ShownCharacter character = firstShownCharacter(raw);
    bytes = character.bytes;
    return jsonStringSize(character.shown);
}

std::size_t shownJsonSize(std::string_view raw) {
    // Valid UTF-8, the usual output, shows as it stands: no walk by characters.
    if (isValidUtf8(raw)) return jsonStringSize(raw);
    std::size_t size = 0;
    for (std::size_t at = 0, bytes = 0; at < raw.size(); at += bytes) size += nextCharacter(raw.substr(at), bytes);
    return size;
}

// The length of the longest start of raw whose shown text takes at most room; used gets its size.
std::size_t startFitting(std::string_view raw, std::size_t room, std::size_t& used) {
    std::size_t at = 0;
    used = 0;
    while (at < raw.size()) {
        std::size_t bytes = 0;
        const std::size_t size = nextCharacter(raw.substr(at), bytes);
        if (used + size > room) break;
        used += size;
        at += bytes;
    }
    return at;
}

// Where the longest end of raw begins whose shown text takes at most room; size is what all of
// raw takes (shownJsonSize).
std::size_t endFitting(std::string_view raw, std::size_t size, std::size_t room) {
    std::size_t left = size;
    std::size_t at = 0;
    while (left > room) {
        std::size_t bytes = 0;
        left -= nextCharacter(raw.substr(at), bytes);
        at += bytes;
    }
    return at;
}

// It brings its own line end before it, so that what stands before it is exactly the output's
// beginning.
std::string leftOutLine(std::uint64_t bytes) { return "\n... (" + std::to_string(bytes) + " bytes left out) ...\n"; }

std::string shown(std::string_view raw) { return toValidUtf8(std::string(raw)); }

// What a stream needs to show whole; unbounded once bytes of it were dropped.
std::size_t need(const KeptOutput& kept) { return kept.droppedBytes > 0 ? kUnbounded : shownJsonSize(kept.text); }

// A stream's beginning and end within room, around the line that counts what lies between.
// needed: what it needs to show whole (need), the size of its end when nothing was dropped.
std::string excerpt(const KeptOutput& kept, std::size_t needed, std::size_t room) {
    const bool dropped = kept.droppedBytes > 0;
    const std::string_view first = kept.text;
    const std::string_view last = dropped ? std::string_view(kept.end) : first;
    const std::size_t lastSize = dropped ? shownJsonSize(last) : needed;
    const std::uint64_t total = kept.totalBytes();
    // The line with the largest count it can give.
    const std::size_t lineRoom = jsonStringSize(leftOutLine(total));
    const std::size_t textRoom = room > lineRoom ? room - lineRoom : 0;
    std::size_t used = 0;
    const std::size_t startBytes = startFitting(first, textRoom / 2, used);
    const std::size_t endAt = endFitting(last, lastSize, textRoom - used);
    std::string text = shown(first.substr(0, startBytes));
    text += leftOutLine(total - startBytes - (last.size() - endAt));
    text += shown(last.substr(endAt));
    return text;
}

// The room of each of two streams that need a and b: both whole when they fit; else one that
// needs less than half keeps what it needs, and the other takes the rest.
std::pair<std::size_t, std::size_t> shares(std::size_t room, std::size_t a, std::size_t b) {
    if (a <= room && b <= room - a) return {a, b};
    const std::size_t half = room / 2;
    if (a <= half) return {a, room - a};
    if (b <= half) return {room - b, b};
    return {room - half, half};
}

std::string shownWithin(const KeptOutput& kept, std::size_t needed, std::size_t room) {
    return needed <= room ? shown(kept.text) : excerpt(kept, needed, room);
}

}  // namespace

nlohmann::json fittedCommandResult(const KeptOutput& out, const KeptOutput& err, int exitCode,
                                   const std::string& notice, std::size_t maxJsonBytes) {
    nlohmann::json result = {{"stdout", ""}, {"stderr", ""}, {"exit_code", exitCode}};
    // The notice may need a line end before it.
    const std::size_t fixed = result.dump().size() + (notice.empty() ? 0 : 2 + jsonStringSize(notice));
    const std::size_t room = maxJsonBytes > fixed ? maxJsonBytes - fixed : 0;
    const std::size_t outNeed = need(out);
    const std::size_t errNeed = need(err);
    const auto [outRoom, errRoom] = shares(room, outNeed, errNeed);

    std::string stdoutText = shownWithin(out, outNeed, outRoom);
    if (!notice.empty()) {
        if (!stdoutText.empty() && stdoutText.back() != '\n') stdoutText += '\n';
        stdoutText += notice;
    }
    result["stdout"] = std::move(stdoutText);
    result["stderr"] = shownWithin(err, errNeed, errRoom);
    return result;
}
