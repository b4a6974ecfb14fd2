#pragma once
// Text from outside the program shown on a terminal (replies, a server's error body, names read
// from files): control characters would let it clear the screen, hide text, set the window
// title or write the clipboard, so they are shown in a visible form.

#include <string>
#include <string_view>

// Replaces every C0 control character but line feed and tab, DEL, and the C1 controls
// U+0080..U+009F by a visible escape ("\x1b", "\x7f", "\u009b"). Other text, invalid UTF-8
// included, is left as it is.
std::string escapeControlCharacters(std::string_view text);

// What the console shows of such text: escaped as above, then in the console's character set.
std::string consoleText(std::string_view text);
