#pragma once
// A page's bytes as UTF-8 text. A page that begins with a UTF-16 byte-order mark is read as
// UTF-16 in that byte order, without the mark; every other page passes as it is.

#include <string>
#include <string_view>

// Takes the page in the pieces it arrives in; a character split between two pieces is decoded
// once its last byte has come.
class PageDecoder {
public:
    // The text of the next bytes of the page; valid until the next call.
    std::string_view add(std::string_view bytes);
    // The rest at the end of the page: an incomplete UTF-16 character becomes U+FFFD.
    std::string_view finish();

private:
    enum class Form { Unknown, AsIs, Utf16LittleEndian, Utf16BigEndian };

    void decodeUtf16(std::string_view bytes);
    void appendUnit(char16_t unit);

    Form form_ = Form::Unknown;
    std::string pending_;          // the page's first byte while its form is unknown, or half a UTF-16 unit
    char16_t high_surrogate_ = 0;  // the first half of a pair, waiting for the second
    std::string text_;
};
