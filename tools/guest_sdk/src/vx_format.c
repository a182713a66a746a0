/* The shared formatter. Everything here must compute the same bytes on the guest (big-endian ppc64)
 * and natively (x86-64): integer code uses only fixed-width types, and %f uses only IEEE double
 * additions, multiplications, divisions and conversions of in-range values, all of which round the
 * same way on both machines when contraction is off (-ffp-contract=off on both builds). */
#include "vx_format.h"
#include "vx_string.h"
#include "vx_syscall.h"

enum {
    FL_LEFT = 1,
    FL_ZERO = 2,
    FL_PLUS = 4,
    FL_SPACE = 8,
};

/* An output sink: a bounded buffer, and optionally a flush that empties it into the console. */
typedef struct VxSink {
    char *buf;
    size_t cap;     /* bytes the buffer may hold (a snprintf sink keeps one for the terminator) */
    size_t used;    /* bytes in the buffer */
    size_t total;   /* characters produced so far */
    int to_console; /* flush to the console when full instead of dropping */
} VxSink;

static void sink_flush(VxSink *s) {
    if (s->to_console && s->used != 0) vx_write(s->buf, s->used);
    s->used = 0;
}

static void sink_put(VxSink *s, char c) {
    if (s->used == s->cap && s->to_console) sink_flush(s);
    if (s->used < s->cap) s->buf[s->used++] = c;
    s->total++;
}

static void sink_repeat(VxSink *s, char c, int n) {
    for (int i = 0; i < n; ++i) sink_put(s, c);
}

/* Emits prefix (sign or 0x), zero padding to reach the precision, the digits, with the field
 * padding the flags ask for. */
static void emit_field(VxSink *s, const char *prefix, int prefix_len, const char *digits,
                       int ndigits, int min_digits, int width, int flags) {
    int zeros = min_digits > ndigits ? min_digits - ndigits : 0;
    int body = prefix_len + zeros + ndigits;
    int pad = width > body ? width - body : 0;
    if (!(flags & FL_LEFT) && !(flags & FL_ZERO)) sink_repeat(s, ' ', pad);
    for (int i = 0; i < prefix_len; ++i) sink_put(s, prefix[i]);
    if (!(flags & FL_LEFT) && (flags & FL_ZERO)) sink_repeat(s, '0', pad);
    sink_repeat(s, '0', zeros);
    for (int i = 0; i < ndigits; ++i) sink_put(s, digits[i]);
    if (flags & FL_LEFT) sink_repeat(s, ' ', pad);
}

/* Digits of v in the base, most significant first, into out (at least 24 bytes); returns count. */
static int utoa_digits(uint64_t v, unsigned base, int upper, char *out) {
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char rev[24];
    int n = 0;
    do {
        rev[n++] = set[v % base];
        v /= base;
    } while (v != 0);
    for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
    return n;
}

static void emit_integer(VxSink *s, uint64_t mag, int negative, unsigned base, int upper,
                         int alt_prefix, int precision, int width, int flags) {
    char digits[24];
    int n = utoa_digits(mag, base, upper, digits);
    if (precision == 0 && mag == 0) n = 0; /* "%.0d" of 0 prints no digits */
    char prefix[2];
    int plen = 0;
    if (negative) {
        prefix[plen++] = '-';
    } else if (flags & FL_PLUS) {
        prefix[plen++] = '+';
    } else if (flags & FL_SPACE) {
        prefix[plen++] = ' ';
    }
    if (alt_prefix) {
        prefix[0] = '0';
        prefix[1] = upper ? 'X' : 'x';
        plen = 2;
    }
    if (precision >= 0) flags &= ~FL_ZERO;
    emit_field(s, prefix, plen, digits, n, precision < 0 ? 1 : precision, width, flags);
}

static uint64_t double_bits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

static double bits_double(uint64_t b) {
    double d;
    memcpy(&d, &b, sizeof d);
    return d;
}

static void emit_double(VxSink *s, double v, int precision, int width, int flags) {
    uint64_t bits = double_bits(v);
    int negative = (int)(bits >> 63);
    char prefix[1];
    int plen = 0;
    if (negative) {
        prefix[plen++] = '-';
    } else if (flags & FL_PLUS) {
        prefix[plen++] = '+';
    } else if (flags & FL_SPACE) {
        prefix[plen++] = ' ';
    }
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        const char *word = (bits & 0xFFFFFFFFFFFFFull) != 0 ? "nan" : "inf";
        emit_field(s, prefix, plen, word, 3, 0, width, flags & ~FL_ZERO);
        return;
    }
    if (precision < 0) precision = 6;
    if (precision > 9) precision = 9;

    double a = bits_double(bits & 0x7FFFFFFFFFFFFFFFull);
    /* Above 1e18 the integer part no longer fits the exact path: scale down by ten, remembering
     * how many zeros to print after the leading digits. */
    int tens = 0;
    while (a >= 1e18) {
        a = a / 10.0;
        ++tens;
    }
    uint64_t scale = 1;
    for (int i = 0; i < precision; ++i) scale *= 10;
    uint64_t ip = (uint64_t)(int64_t)a;
    uint64_t fi = 0;
    if (tens == 0) {
        double frac = a - (double)(int64_t)ip; /* exact: ip is a's integer part */
        double scaled = frac * (double)scale + 0.5;
        fi = (uint64_t)(int64_t)scaled;
        if (fi >= scale) {
            fi -= scale;
            ip += 1;
        }
    }

    char digits[24 + 320 + 12];
    int n = utoa_digits(ip, 10, 0, digits);
    for (int i = 0; i < tens; ++i) digits[n++] = '0';
    if (precision > 0) {
        digits[n++] = '.';
        char frac_digits[24];
        int fn = utoa_digits(fi, 10, 0, frac_digits);
        for (int i = fn; i < precision; ++i) digits[n++] = '0';
        for (int i = 0; i < fn; ++i) digits[n++] = frac_digits[i];
    }
    emit_field(s, prefix, plen, digits, n, 0, width, flags);
}

static void format(VxSink *s, const char *fmt, va_list ap) {
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            sink_put(s, *p);
            continue;
        }
        ++p;
        int flags = 0;
        for (;; ++p) {
            if (*p == '-') {
                flags |= FL_LEFT;
            } else if (*p == '0') {
                flags |= FL_ZERO;
            } else if (*p == '+') {
                flags |= FL_PLUS;
            } else if (*p == ' ') {
                flags |= FL_SPACE;
            } else {
                break;
            }
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                flags |= FL_LEFT;
                width = width == -2147483647 - 1 ? 0 : -width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                if (precision < 0) precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        /* 0: int, 1: char, 2: short, 3: long / long long / size_t / intmax_t / ptrdiff_t */
        int length = 0;
        if (*p == 'h') {
            length = 2;
            if (*++p == 'h') {
                length = 1;
                ++p;
            }
        } else if (*p == 'l') {
            length = 3;
            if (*++p == 'l') ++p;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            length = 3;
            ++p;
        }
        switch (*p) {
            case 'd':
            case 'i': {
                int64_t v;
                if (length == 3) {
                    v = va_arg(ap, long long);
                } else {
                    v = va_arg(ap, int);
                    if (length == 1) v = (signed char)v;
                    if (length == 2) v = (short)v;
                }
                uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
                emit_integer(s, mag, v < 0, 10, 0, 0, precision, width, flags);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                uint64_t v;
                if (length == 3) {
                    v = va_arg(ap, unsigned long long);
                } else {
                    v = va_arg(ap, unsigned int);
                    if (length == 1) v = (unsigned char)v;
                    if (length == 2) v = (unsigned short)v;
                }
                unsigned base = *p == 'o' ? 8 : (*p == 'u' ? 10 : 16);
                emit_integer(s, v, 0, base, *p == 'X', 0, precision, width,
                             flags & ~(FL_PLUS | FL_SPACE));
                break;
            }
            case 'p': {
                uint64_t v = (uint64_t)(uintptr_t)va_arg(ap, void *);
                emit_integer(s, v, 0, 16, 0, 1, precision, width, flags & ~(FL_PLUS | FL_SPACE));
                break;
            }
            case 'c': {
                char c = (char)va_arg(ap, int);
                emit_field(s, "", 0, &c, 1, 0, width, flags & ~FL_ZERO);
                break;
            }
            case 's': {
                const char *str = va_arg(ap, const char *);
                if (str == NULL) str = "(null)";
                int n = 0;
                while (str[n] != '\0' && (precision < 0 || n < precision)) ++n;
                emit_field(s, "", 0, str, n, 0, width, flags & ~FL_ZERO);
                break;
            }
            case 'f':
            case 'F':
                emit_double(s, va_arg(ap, double), precision, width, flags);
                break;
            case '%':
                sink_put(s, '%');
                break;
            case '\0':
                return; /* a lone '%' at the end */
            default:
                /* Unknown conversion: shown as written, so a mistake is visible in the output. */
                sink_put(s, '%');
                sink_put(s, *p);
                break;
        }
    }
}

int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    VxSink s = {buf, size == 0 ? 0 : size - 1, 0, 0, 0};
    format(&s, fmt, ap);
    if (size != 0) buf[s.used] = '\0';
    return (int)s.total;
}

int vx_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vx_vprintf(const char *fmt, va_list ap) {
    char buf[512];
    VxSink s = {buf, sizeof buf, 0, 0, 1};
    format(&s, fmt, ap);
    sink_flush(&s);
    return (int)s.total;
}

int vx_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int vx_puts(const char *s) {
    return vx_printf("%s\n", s);
}

void vx_write(const void *buf, size_t len) {
    const char *p = (const char *)buf;
    while (len != 0) {
        uint32_t chunk = len > 0x4000 ? 0x4000 : (uint32_t)len;
        uint32_t written = 0;
        if (sys_tty_write(0, p, chunk, &written) != 0 || written == 0) return;
        if (written > chunk) written = chunk;
        p += written;
        len -= written;
    }
}

size_t vx_strlen(const char *s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}
