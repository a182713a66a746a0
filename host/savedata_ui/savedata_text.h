// Texts of the picker: the game's bytes made valid UTF-8 (the form every text takes inside the
// picker and the form pango draws), and the comparisons the entry views use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// text (up to its NUL or max_bytes, whichever comes first) as valid UTF-8: every byte that does not
// start a well-formed sequence becomes U+FFFD. Null gives "".
std::string narrow_to_wide(const char *text, size_t max_bytes = SIZE_MAX);
// Equal when they differ at most in the case of ASCII letters.
bool savedata_text_equal_fold(const std::string &a, const char *b);
