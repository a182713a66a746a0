// Text helpers of the settings store. Numbers are read and written in the C locale's grammar on
// purpose: player.ini is shared with Windows and must not change with the player's locale (a
// comma-decimal locale would otherwise write "0,150000").
#include "settings/settings.h"
#include "settings/settings_internal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

// Converts between UTF-16, UTF-8 and numbers; the only state kept between calls is one locale
// object made on first use. Parsing reports failure through its return value: the float path
// narrows the text to bytes for the C library, while the integer path walks the units itself.
// Formatting writes ASCII into a stack buffer and widens it unit by unit. The two Unicode
// converters replace malformed input with U+FFFD instead of reporting failure.
std::u16string ascii_u16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

std::u16string u16_lower(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t &c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// Folds both sides in place of building two u16_lower copies, with the same answer. The length
// test comes first so that the loop can index b by a's size.
bool u16_iequal(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// The six blanks of isspace in the C locale; a no-break space (U+00A0) is not one, so a number
// behind it is not read.
static bool is_c_space(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Narrows an ASCII number text; any other unit becomes a byte no number grammar accepts.
static std::string narrow_for_number(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '\x01');
    return out;
}

// The "C" locale object, made once and never changed; strtof on it reads the same grammar whatever
// locale the process has set.
static locale_t c_locale() {
    // A local static is initialised once even when threads race to it. A failed newlocale stays 0,
    // and float parsing then returns false.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

bool settings_parse_float(std::u16string_view text, float *out) {
    locale_t loc = c_locale();
    if (loc == static_cast<locale_t>(0)) return false;
    std::string s = narrow_for_number(text);
    const char *begin = s.c_str();
    char *end = nullptr;
    // A result too small for a float is still a number (0 or the nearest subnormal, with ERANGE),
    // so errno is not looked at; a result too large is infinite and fails the finiteness test.
    float value = strtof_l(begin, &end, loc);
    // Comparing with the full size, not with a NUL, refuses a text that has a zero unit in the
    // middle. Trailing blanks are refused too: "1.5 " fails.
    if (end == begin || end != begin + s.size()) return false;
    // Also refuses "inf" and "nan", which strtof accepts. *out is written only after this test, so
    // it keeps its value on failure.
    if (!std::isfinite(value)) return false;
    *out = value;
    return true;
}

bool settings_parse_long(std::u16string_view text, int32_t *out, bool *consumed_all) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        i++;
    }
    size_t digits_start = i;
    int64_t magnitude = 0;
    // The magnitude of INT32_MIN, one more than INT32_MAX, so "-2147483648" is read exactly.
    const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        // Digits past the limit are consumed but no longer added. The magnitude never exceeds
        // 2147483648 * 10 + 9, which int64_t holds easily: "99999999999" stops at 9999999999 and
        // is then saturated to 2147483647.
        if (magnitude <= limit) magnitude = magnitude * 10 + (text[i] - u'0');
        i++;
    }
    if (i == digits_start) {
        // wcstol reads nothing and leaves the whole text.
        *out = 0;
        // Only an empty text counts as consumed; "-" or blanks alone give false.
        if (consumed_all) *consumed_all = text.empty();
        return false;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
    *out = static_cast<int32_t>(value);
    if (consumed_all) *consumed_all = i == text.size();
    return true;
}

std::u16string settings_format_float(float value) {
    char buf[512];
    // to_chars ignores the locale: 0.15f gives "0.150000". The largest float has 39 digits before
    // the point, so the buffer is ample.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value),
                                   std::chars_format::fixed, 6);
    if (ec != std::errc()) return u"0.000000";
    return ascii_u16(std::string_view(buf, static_cast<size_t>(ptr - buf)));
}

std::u16string settings_format_int(int64_t value) {
    char buf[32];
    // The longest int64_t takes 20 characters with its sign, so this cannot run out of room.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return ascii_u16(std::string_view(buf, static_cast<size_t>(ptr - buf)));
}

std::string settings_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t cp = text[i];
        // The bound is tested before the next unit is read. D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600, written below as F0 9F 98 80.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form; the next unit is then read on its
            // own.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string settings_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        // Tested before the loop so that a sequence cut off by the end of the text is not read
        // past it.
        bool ok = i + len <= text.size();
        for (size_t k = 1; ok && k < len; k++) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point allowed for each length, indexed by len. It refuses overlong
        // forms: C0 80 decodes to 0, below 0x80.
        static const uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Skips only the lead byte, so a valid character right after a broken one is still
            // found. A cut-off E2 82 gives two U+FFFD.
            i++;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}
