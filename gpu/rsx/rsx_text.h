// Bounded text building for the shader translators: appends never pass the buffer's capacity (one
// byte is kept for the terminator), and the first append that does not fit marks the text failed
// and drops it and every later append. Numbers are formatted without the C locale, so a shader's
// text is the same under any locale.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct RsxText {
    char *buf = nullptr;
    size_t cap = 0;  // bytes available, terminator included
    size_t len = 0;
    bool failed = false;
};

inline void rsx_text_init(RsxText *t, char *buf, size_t cap) {
    t->buf = buf;
    t->cap = cap;
    t->len = 0;
    t->failed = cap == 0 || buf == nullptr;
    if (!t->failed) buf[0] = '\0';
}

inline void rsx_text_append(RsxText *t, const char *s, size_t n) {
    if (t->failed) return;
    if (n >= t->cap - t->len) {
        t->failed = true;
        return;
    }
    std::memcpy(t->buf + t->len, s, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

inline void rsx_text_append(RsxText *t, std::string_view s) { rsx_text_append(t, s.data(), s.size()); }

inline void rsx_text_char(RsxText *t, char c) { rsx_text_append(t, &c, 1); }

inline void rsx_text_u32(RsxText *t, uint32_t v) {
    char tmp[16];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    rsx_text_append(t, tmp, static_cast<size_t>(r.ptr - tmp));
}

inline void rsx_text_i32(RsxText *t, int32_t v) {
    char tmp[16];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    rsx_text_append(t, tmp, static_cast<size_t>(r.ptr - tmp));
}

// Upper-case hexadecimal with at least `digits` digits (printf's %0*X).
inline void rsx_text_hex(RsxText *t, uint64_t v, int digits) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
    const int n = static_cast<int>(r.ptr - tmp);
    for (int i = n; i < digits; ++i) rsx_text_char(t, '0');
    for (int i = 0; i < n; ++i) rsx_text_char(t, tmp[i] >= 'a' ? static_cast<char>(tmp[i] - 'a' + 'A') : tmp[i]);
}

// printf's %.*g of a float, in the C locale's form whatever the process locale is.
inline size_t rsx_format_g(char *out, size_t cap, float v, int precision) {
    auto r = std::to_chars(out, out + cap, static_cast<double>(v), std::chars_format::general, precision);
    if (r.ec != std::errc()) return 0;
    return static_cast<size_t>(r.ptr - out);
}

inline void rsx_text_g(RsxText *t, float v, int precision) {
    char tmp[48];
    rsx_text_append(t, tmp, rsx_format_g(tmp, sizeof tmp, v, precision));
}
