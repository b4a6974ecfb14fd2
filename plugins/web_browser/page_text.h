#pragma once
// Turns a fetched page into the plain text the tool returns.

#include <cstdint>
#include <string>
#include <string_view>

// The text of a page that arrives in pieces; only the text is kept, never the page. Drops every
// '<' and '>' and everything between them and every NUL, folds each run of blanks, tabs and line
// ends into one blank and trims both ends. Character references, script and style contents and
// the bytes' encoding are left as they are.
class PageTextBuilder {
public:
    void add(std::string_view bytes);
    // The text so far, before the trimming.
    std::size_t size() const { return text_.size(); }
    // The trimmed text; the builder is spent.
    std::string finish();

private:
    std::string text_;
    bool in_tag_ = false;
};

// A text longer than maxLength bytes keeps at most maxLength bytes, backed off to the start of a
// UTF-8 character it would split, followed by a marker naming maxLength.
std::string cutToLength(std::string text, std::int32_t maxLength);
