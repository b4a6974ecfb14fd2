#pragma once
// One call of the web_browser tool: fetch the page named in the arguments and return its text.

#include <string>

// The result text: "URL: " + url + "\n\n" + the page's text, or an "Error: " text. Uses libcurl's
// process-wide state as the host set it up; never initialises it.
std::string browse(const char* argsJson);
