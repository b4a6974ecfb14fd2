#pragma once
// Model text shown on a terminal: control characters would let a reply clear the screen, hide
// text, set the window title or write the clipboard, so they are shown in a visible form.

#include <string>
#include <string_view>

// Replaces every C0 control character but line feed and tab, DEL, and the C1 controls
// U+0080..U+009F by a visible escape ("\x1b", "\x7f", "\u009b"). Other text, invalid UTF-8
// included, is left as it is.
std::string escapeControlCharacters(std::string_view text);
