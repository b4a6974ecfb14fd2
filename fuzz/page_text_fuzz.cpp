// A fetched page as the web_browser plug-in reads it: its bytes in pieces of any size through the
// UTF-16 decoder and the text builder, then cut to a length. The pieces may not change the text,
// no NUL may reach it (the host reads the result as a C string), and a page that is UTF-16 by
// its mark, or valid UTF-8, must give valid UTF-8 however it is cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text_encoding.h"
#include "plugins/web_browser/page_encoding.h"
#include "plugins/web_browser/page_text.h"

namespace {

std::string textOf(std::string_view page, std::size_t pieceBytes) {
    PageDecoder decoder;
    PageTextBuilder text;
    for (std::size_t at = 0; at < page.size(); at += pieceBytes) text.add(decoder.add(page.substr(at, pieceBytes)));
    text.add(decoder.finish());
    return text.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t pieceBytes = 1 + data[0] % 7;
    const std::int32_t maxLength = data[1];
    const std::string_view page(reinterpret_cast<const char*>(data + 2), size - 2);

    const std::string whole = textOf(page, page.size() + 1);
    if (textOf(page, pieceBytes) != whole) std::abort();
    if (whole.find('\0') != std::string::npos) std::abort();
    const bool utf16 = page.starts_with("\xFF\xFE") || page.starts_with("\xFE\xFF");
    if (utf16 || isValidUtf8(page)) {
        if (!isValidUtf8(whole) || !isValidUtf8(cutToLength(whole, maxLength))) std::abort();
    }
    return 0;
}
