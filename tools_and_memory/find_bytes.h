#pragma once
// Substring search for the content search: the first place of needle in the haystack, as
// memmem finds it, but sixteen candidate places at a time.

#include <cstddef>

// The first occurrence of needle within haystack[0, length), or null; an empty needle is found
// at the start.
const char* findBytes(const char* haystack, std::size_t length, const char* needle, std::size_t needleLength);
