/*
 * Repairs byte strings into valid UTF-8 by copying each well-formed sequence and replacing each
 * byte that starts none, and compares strings with ASCII case ignored. The repair loop asks a
 * local validator for the sequence length at each position.
 */
#include "host/savedata_ui/savedata_text.h"

#include <cstring>

namespace {

// The length of the well-formed sequence at s (n bytes available), 0 when there is none.
size_t utf8_sequence(const unsigned char *s, size_t n) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t len = 0;
    uint32_t lo = 0x80;
    uint32_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (n < len) return 0;
    // Only the second byte has a narrowed range: E0 80 80 fails here because 80 is below A0. The
    // length check before it keeps s[1] inside the text.
    if (s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < len; i++)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return len;
}

}  // namespace

std::string narrow_to_wide(const char *text, size_t max_bytes) {
    std::string out;
    if (text == nullptr) return out;
    size_t n = 0;
    while (n < max_bytes && text[n] != '\0') n++;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        size_t len = utf8_sequence(s + i, n - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so a good character after a broken lead survives: E2 41 becomes
            // U+FFFD and then "A".
            i++;
            continue;
        }
        out.append(text + i, len);
        i += len;
    }
    return out;
}

bool savedata_text_equal_fold(const std::string &a, const char *b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        // Bytes outside A to Z compare exactly, so accented letters that differ in case stay
        // different.
        auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}
